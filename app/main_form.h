#pragma once
// TMainForm: the program's one window. It holds the run settings, hosts Go
// and Stop (acquisition/run_control.h), shows the lines the program reports in
// LogMemo and the log queue's depth in DepthLabel, and halts a run by itself
// when the queue backs up.
//
// Threads: everything here runs on the main (GUI) thread except OnNotice,
// which the worker and the log writer reach through platform::PostNotice; it
// only turns the notice into a posted Qt event.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include <QAbstractNativeEventFilter>
#include <QString>
#include <QWidget>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"
#include "platform/notice.h"
#include "platform/sync.h"
#include "platform/time_text.h"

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

class TMainForm : public QWidget,
                  public acquisition::RunWindow,
                  public platform::NoticeReceiver,
                  public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  // Builds the window at its designed geometry and defaults, registers it as
  // a notice receiver (platform::SetMainWindow gets its handle), sets
  // MainForm, then runs FormCreate.
  explicit TMainForm(QWidget* parent = nullptr);
  // Unregisters the notice handle first, so that no sender reaches a dying
  // window; notices still queued for it are discarded with the strings they
  // own.
  ~TMainForm() override;

  // Fills DeviceCombo with the installed boards and selects the first one.
  void FormCreate();

  // The two notice handlers, reached through posted events.
  // depth: buffers waiting in the log queue. At 256 or more while StopButton
  // is enabled, appends the two halt lines and clicks StopButton, which runs
  // Stop inside this call.
  void WMQueueDepth(intptr_t depth);
  // Takes ownership of the string behind lparam (platform::TakeText), appends
  // it to LogMemo as a line and frees it.
  void WMLogText(intptr_t lparam);

  // platform::NoticeReceiver. Any thread; never blocks.
  void OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) override;

  // QAbstractNativeEventFilter, main thread: on X11, the window's own native
  // window destroyed by another client (the program would otherwise go on
  // without a window) closes the window as the user's close does, from the
  // event loop once this event has been handled. Filters nothing out.
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  // acquisition::RunWindow. Main thread. The enabled states are the controls'
  // own, independent of whether the window as a whole accepts input.
  int DeviceItemIndex() override;
  int RangeItemIndex() override;
  bool DifferentialTicked() override;
  std::string ChannelText() override;
  std::string RateText() override;
  int LogFormatItemIndex() override;
  platform::FormatSettings LocaleSettings() override;
  void EnableSettings(bool enable) override;
  void EnableStop(bool enable) override;
  bool StopEnabled() override;
  void AppendLine(const std::string& line) override;
  platform::WindowHandle Handle() override { return handle_; }
  void ProcessMessages() override;
  bool AskYesNo(const std::string& question) override;

  // True after a close that had to let go of a worker that would not finish
  // (see acquisition::StopForClose): the process must then end without
  // running static destructors.
  bool WorkerAbandoned() const { return close_gate_.Abandoned(); }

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
  // Closing while a run is active runs Stop first, so that every queued
  // buffer is written and the log file closed before the window goes; the
  // window stays open meanwhile, its backlog label counting down, for as long
  // as the log writer makes progress, and asks before it gives up on a run
  // that makes none. A close that arrives while Stop is under way is carried
  // out when Stop has ended.
  void closeEvent(QCloseEvent* e) override;
  // Shows the standard error box for an exception that left a click handler;
  // message is the box's text, already ended with "." where due. Modal.
  virtual void ShowError(const QString& message);
  // Asks a yes-or-no question in a modal box titled like the error box;
  // true for yes. The default button is No.
  virtual bool AskQuestion(const QString& question);

  // How long a close waits with no buffer written before it asks whether to
  // give up (acquisition::StopForClose).
  uint32_t close_stall_ms_ = acquisition::kCloseStallMs;

 private:
  void GoButtonClick();
  void StopButtonClick();
  void DifferentialCheckClick();
  // Runs a click handler; an exception that leaves it goes to the error box.
  template <typename Handler>
  void Guarded(Handler&& handler);
  // Places every control from the window's current client size.
  void LayOut();

  platform::WindowHandle handle_ = platform::kInvalidWindow;
  // Set by FormCreate: DeviceCombo and DifferentialCheck aligned to the top
  // of their parents instead of their designed places.
  bool top_aligned_ = false;
  acquisition::CloseGate close_gate_;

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
  // Below DepthLabel, in the panel's empty part: the run's progress
  // (acquisition::ProgressCaption), a few times a second during a run and
  // its final figures after it.
  QLabel* ProgressLabel = nullptr;

  // The backlog label shows the latest depth at most every
  // kDepthPaintInterval: a run posts two depth notices per buffer, and
  // painting each would cost more than logging it.
  void ShowDepthSoon();
  void ShowDepth();
  void ShowProgress();
  // Notices from other threads wait in notices_, in the order sent, until
  // the main thread delivers them (DeliverNotices); the first one into an
  // empty queue sets notices_ready_, which the event loop watches. The
  // sender takes only notices_mutex_ (priority-inheriting), never a lock of
  // Qt's: the worker, at real-time priority, must not wait for a main
  // thread that another thread has preempted.
  struct PendingNotice {
    uint32_t message = 0;
    intptr_t lparam = 0;  // WM_LOGTEXT: the string it owns
  };
  void DeliverNotices();
  platform::Mutex notices_mutex_;
  std::deque<PendingNotice> notices_;  // guarded by notices_mutex_
  platform::Event notices_ready_{/*manual_reset=*/false, /*initially_set=*/false};
  QSocketNotifier* notices_notifier_ = nullptr;
  std::chrono::steady_clock::time_point notices_delivered_at_{};

  intptr_t latest_depth_ = 0;
  intptr_t shown_depth_ = 0;  // the depth DepthLabel shows ("" is 0)
  std::chrono::steady_clock::time_point depth_shown_at_{};
  QTimer* depth_timer_ = nullptr;
  QTimer* progress_timer_ = nullptr;

 public:
  // For tests: how often the backlog label's text changed.
  uint64_t DepthLabelUpdates() const { return depth_label_updates_; }

 private:
  uint64_t depth_label_updates_ = 0;
};

// The one main window; set when it is created, before FormCreate runs, and
// cleared when it is destroyed. Main thread only.
extern TMainForm* MainForm;

}  // namespace app
