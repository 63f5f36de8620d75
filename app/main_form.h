#pragma once
// TMainForm: the program's one window on Qt, a view of the front end
// (app/front_end.h). It holds the designed controls (app/window_design.h),
// lays them out, takes the keys, and hands every event to its FrontEnd: the
// clicks of Go, Stop and Differential, the notices, the timers and the close.
// What those events do is FrontEnd's; how the window shows it is here.
//
// Threads: everything here runs on the main (GUI) thread; the worker and the
// log writer reach the window only through platform::PostNotice, into its
// notice queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <QAbstractNativeEventFilter>
#include <QString>
#include <QWidget>

#include "app/front_end.h"
#include "app/window_design.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace app {

class TMainForm : public QWidget, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Builds the window at its designed geometry and defaults, with its notice
  // queue (platform::SetMainWindow gets its handle), sets MainForm, then runs
  // FormCreate.
  explicit TMainForm(QWidget* parent = nullptr);
  // Ends the notice queue first, so that no sender reaches a dying window;
  // notices still queued for it are discarded with the strings they own.
  ~TMainForm() override;

  // Fills DeviceCombo with the installed boards and selects the first one.
  void FormCreate();

  // QAbstractNativeEventFilter, main thread: on X11, the window's own native
  // window destroyed by another client (the program would otherwise go on
  // without a window) closes the window as the user's close does, from the
  // event loop once this event has been handled. Filters nothing out.
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  // The window as run control and FrontEnd see it: its settings, enabled
  // states, message view, texts, timers and boxes. The enabled states are the
  // controls' own, independent of whether the window as a whole accepts
  // input. Lives as long as the window.
  FrontEndView& View();
  platform::WindowHandle Handle() const { return handle_; }

  // True after a close that had to let go of a worker that would not finish
  // (see acquisition::StopForClose): the process must then end without
  // running static destructors.
  bool WorkerAbandoned() const { return front_end_->WorkerAbandoned(); }
  // How long a close waits with no buffer written before it asks whether to
  // give up (acquisition::kCloseStallMs unless set).
  void SetCloseStallMs(uint32_t ms) { front_end_->SetCloseStallMs(ms); }

  // Title of the error box: the program's file name without its extension.
  static QString ErrorBoxTitle();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  // Enter clicks GoButton, Esc clicks StopButton, each only while enabled.
  // Keys get here only when the focused control does not want them: LogMemo
  // keeps Enter as a new line, a focused push button clicks itself on Enter.
  void keyPressEvent(QKeyEvent* e) override;
  // Swallows the access key of GoButton or StopButton (Alt+G, Alt+S) when it
  // reaches a control as a plain key press, which happens only while that
  // button is disabled: a disabled button's access key does nothing, and
  // must not type its letter into the focused edit.
  bool eventFilter(QObject* watched, QEvent* e) override;
  // FrontEnd::Close decides: the window goes (the event accepted) once the
  // run has ended or been given up on, and stays meanwhile, its backlog label
  // counting down.
  void closeEvent(QCloseEvent* e) override;
  // Shows the standard error box for an exception that left a click handler;
  // message is the box's text, already ended with "." where due. Modal.
  virtual void ShowError(const QString& message);
  // Asks a yes-or-no question in a modal box titled like the error box;
  // true for yes. The default button is No.
  virtual bool AskQuestion(const QString& question);

 private:
  class WindowView;  // main_form.cpp

  // Places every control from the window's current client size.
  void LayOut();
  QWidget* Widget(Control c) const { return widgets_[Index(c)]; }

  platform::WindowHandle handle_ = platform::kInvalidWindow;
  // Set by FormCreate: DeviceCombo and DifferentialCheck aligned to the top
  // of their parents instead of their designed places.
  bool top_aligned_ = false;

  // Controls; owned by Qt's parent tree. Named as the window's design names
  // them, which are also their objectName.
  QFrame* ControlPanel = nullptr;
  QPlainTextEdit* LogMemo = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QComboBox* DeviceCombo = nullptr;
  QGroupBox* RangeRadios = nullptr;
  QButtonGroup* range_group_ = nullptr;
  QFrame* Panel3 = nullptr;
  QCheckBox* DifferentialCheck = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* ChEdit = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* HzEdit = nullptr;
  QGroupBox* LogFormatRadios = nullptr;
  QButtonGroup* log_format_group_ = nullptr;
  QFrame* Panel2 = nullptr;
  QPushButton* GoButton = nullptr;
  QPushButton* StopButton = nullptr;
  QLabel* DepthLabel = nullptr;
  // Below DepthLabel, in the panel's empty part: the run's progress.
  QLabel* ProgressLabel = nullptr;
  // The same controls by their place in the design.
  QWidget* widgets_[kControlCount] = {};
  // FrontEnd's timers (FrontEndView::Timer).
  QTimer* depth_timer_ = nullptr;
  QTimer* progress_timer_ = nullptr;

  // Notices from other threads wait in notices_, in the order sent, until
  // the main thread delivers them (DeliverNotices); the event loop watches
  // the queue's ready handle. The sender takes only the queue's
  // priority-inheriting lock, never one of Qt's: the worker, at real-time
  // priority, must not wait for a main thread that another thread has
  // preempted.
  void DeliverNotices();
  std::unique_ptr<platform::NoticeQueue> notices_;
  QSocketNotifier* notices_notifier_ = nullptr;
  std::chrono::steady_clock::time_point notices_delivered_at_{};

  // The view before the logic that talks to it; both live as long as the
  // window.
  std::unique_ptr<WindowView> view_;
  std::unique_ptr<FrontEnd> front_end_;
};

// The one main window; set when it is created, before FormCreate runs, and
// cleared when it is destroyed. Main thread only.
extern TMainForm* MainForm;

}  // namespace app
