#pragma once
// logview's window: the file's name and layout, the Follow box, the legend
// (one button per channel in its colour; a click hides or shows the
// channel), the plot, the values under the cursor and a message line for
// what went wrong. Every message the window shows also goes, once, to the
// message sink (standard error in the program).
//
// Following: every kPollMs the window reads what the log gained; with Follow
// ticked the plot keeps the last seconds of the log in sight (the span shown,
// kTailSeconds at first), so new data appears within kPollMs plus the time
// to read it. A log whose record says its run has ended, or one without a
// record that has not grown for kStillMs, is then shown whole.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QWidget>

#include "logview/log_source.h"

class QCheckBox;
class QLabel;
class QTimer;
class QToolButton;

namespace logview {

class PlotView;

inline constexpr int kPollMs = 200;
inline constexpr double kTailSeconds = 5.0;
inline constexpr int kStillMs = 3000;

class ViewerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ViewerWindow(QWidget* parent = nullptr);
  ~ViewerWindow() override;

  // Where each new message line goes besides the window.
  void SetMessageSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  // Opens a log; on a refusal the window shows why and returns false.
  bool Open(const OpenOptions& options);

  void SetFollow(bool follow);
  bool Following() const;
  // One read of what the log gained (the poll timer's work).
  void Poll();

  PlotView* Plot() const { return plot_; }
  const LogSource* Source() const { return source_.get(); }
  // The message line and the cursor line as shown.
  QString MessageText() const;
  QString CursorText() const;
  // The values line for a time (what the cursor line shows there).
  QString ValuesAt(double seconds) const;

 private:
  void ShowMessages();
  void Say(const std::string& line);
  void BuildLegend();

  std::unique_ptr<LogSource> source_;
  std::function<void(const std::string&)> sink_;
  std::set<std::string> said_;
  QString messages_;
  QLabel* title_ = nullptr;
  QCheckBox* follow_ = nullptr;
  QWidget* legend_ = nullptr;
  PlotView* plot_ = nullptr;
  QLabel* cursor_ = nullptr;
  QLabel* message_ = nullptr;
  QTimer* poll_ = nullptr;
  int64_t still_since_ms_ = 0;
  bool shown_whole_at_end_ = false;
};

}  // namespace logview
