#pragma once
// logview's window: the file's name and layout, the Follow and Lanes boxes,
// the legend (one button per channel in its colour; a click hides or shows
// the channel, a double-click shows it alone, and on the channel shown
// alone all of them again), the plot, the values under the cursor (the
// keys' hint while the pointer is off the plot) and a message line for what
// went wrong. Every message the window shows also goes, once, to the
// message sink (standard error in the program). Keys: F Follow, L Lanes, 0
// to 7 that channel alone (the same key again: all), A all channels.
//
// Following: every kPollMs the window reads what the log gained; with Follow
// ticked the plot keeps the last seconds of the log in sight (the span shown,
// kTailSeconds at first), so new data appears within kPollMs plus the time
// to read it. A log whose record says its run has ended, or one without a
// record that has not grown for kStillMs, is then shown whole.
//
// Following the newest log of a folder (OpenOptions::newest_in): the window
// shows the newest log there (NewestLog), followed, and while Follow is
// ticked moves on to a newer one as soon as one appears (the next run, the
// next part of a split run). A newest log that cannot be opened yet (a Raw
// log whose record is not written yet) is tried again at every poll, and its
// refusal said once it has lasted kStillMs.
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
  void SetLanes(bool lanes);
  bool Lanes() const;
  // Shows channel alone; on the channel already shown alone, every channel.
  void Solo(uint32_t channel);
  void ShowAllChannels();
  // One read of what the log gained (the poll timer's work).
  void Poll();

  PlotView* Plot() const { return plot_; }
  const LogSource* Source() const { return source_.get(); }
  // The message line and the cursor line as shown.
  QString MessageText() const;
  QString CursorText() const;
  // The values line for a time (what the cursor line shows there).
  QString ValuesAt(double seconds) const;
  // What the cursor line shows while the pointer is off the plot.
  static QString KeysHint();

 protected:
  // A double-click on a legend button shows its channel alone.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // F, L, A and 0 to 7 (see above).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowMessages();
  void Say(const std::string& line);
  void BuildLegend();
  // Shows an opened log in the window.
  void Show(std::unique_ptr<LogSource> source, const OpenOptions& options);
  // Moves on to the newest log of newest_in_ when it is not the one shown;
  // false when the folder cannot be read.
  bool FollowNewest();
  // The legend's buttons checked as the plot's channels stand.
  void SyncLegend();

  std::unique_ptr<LogSource> source_;
  std::function<void(const std::string&)> sink_;
  std::set<std::string> said_;
  QString messages_;
  QLabel* title_ = nullptr;
  QCheckBox* follow_ = nullptr;
  QCheckBox* lanes_ = nullptr;
  QWidget* legend_ = nullptr;
  PlotView* plot_ = nullptr;
  QLabel* cursor_ = nullptr;
  QLabel* message_ = nullptr;
  QTimer* poll_ = nullptr;
  int64_t still_since_ms_ = 0;
  bool shown_whole_at_end_ = false;
  // Following the newest log of a folder: the folder, the options each log
  // is opened with, and a newest log that could not be opened yet (since
  // when).
  std::string newest_in_;
  OpenOptions newest_options_;
  std::string pending_;
  int64_t pending_since_ms_ = 0;
  // The channels shown when a legend button was last pressed, and when: a
  // double-click's first click has toggled its channel by the time the
  // double-click comes.
  uint32_t legend_press_mask_ = 0xFF;
  uint64_t legend_press_ms_ = 0;
};

}  // namespace logview
