#pragma once
// TMainForm on Windows: the program's one window, built from the system's
// standard controls (edit, combo box, button, static) on the Win32 API. It
// holds the run settings, hosts Go and Stop (acquisition/run_control.h),
// shows the lines the program reports in LogMemo and the log queue's depth in
// DepthLabel, and halts a run by itself when the queue backs up.
//
// The notices are real window messages posted to the window's own handle
// (WM_QUEUEDEPTH, WM_LOGTEXT); the window's handle is what Handle() and
// platform::MainWindow() give. Text notices still queued when the window is
// destroyed are freed with it; a post that fails because the window is gone
// is freed by its sender (platform::PostText).
//
// Threads: every member runs on the thread that created the window (the
// main thread). No Windows type appears here; handles travel as
// platform::WindowHandle (an HWND's bits).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"
#include "platform/notice.h"
#include "platform/time_text.h"

namespace app {

class TMainForm : public acquisition::RunWindow {
 public:
  // Creates the window hidden, at its designed client size, with every
  // control at its designed place and default; sets MainForm and
  // platform::SetMainWindow, then runs FormCreate. Throws std::runtime_error
  // when the system refuses the window (no display).
  TMainForm();
  // Destroys the window when it still exists (without the close's Stop:
  // the owner that destroys the form has ended any run it cares about).
  virtual ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // ShowWindow with the given show command (SW_SHOW is 5).
  void Show(int show_command = 5);
  // The program's message loop: runs until the window has been destroyed,
  // then returns 0 (or the code of a WM_QUIT that came first).
  int RunMessageLoop();
  // Closes the window as the user's close does (WM_CLOSE, sent).
  void Close();
  // Whether the window still exists.
  bool Alive() const { return hwnd_ != 0; }

  // Fills DeviceCombo with the installed boards and selects the first one;
  // aligns DeviceCombo and DifferentialCheck to the top of their parents.
  void FormCreate();

  // The two notice handlers.
  // depth: buffers waiting in the log queue. At 256 or more while StopButton
  // is enabled, appends the two halt lines and clicks StopButton, which runs
  // Stop inside this call.
  void WMQueueDepth(intptr_t depth);
  // Takes ownership of the string behind lparam (platform::TakeText),
  // appends it to LogMemo as a line and frees it.
  void WMLogText(intptr_t lparam);

  // acquisition::RunWindow.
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
  platform::WindowHandle Handle() override;
  // Removes and dispatches every message waiting for this thread
  // (PeekMessageW), keyboard navigation included; a WM_QUIT found is put
  // back for the message loop. Re-entrant.
  void ProcessMessages() override;
  bool AskYesNo(const std::string& question) override;

  // True after a close that had to let go of a worker that would not finish
  // (acquisition::StopForClose): the process must then end without running
  // static destructors.
  bool WorkerAbandoned() const { return close_gate_.Abandoned(); }

  // Title of the error box: the program's file name without its extension
  // (UTF-8).
  static std::string ErrorBoxTitle();

  // A control by its design name ("GoButton", "RangeRadios", ...) or a radio
  // item ("RangeRadios.1"): its window handle, 0 for none. For tests and the
  // screenshot script's checks.
  platform::WindowHandle Control(std::string_view name) const;

  // For tests: how often the backlog label's text changed, and how many text
  // notices were still queued (and freed) when the window was destroyed.
  uint64_t DepthLabelUpdates() const { return depth_label_updates_; }
  size_t TextsFreedAtDestroy() const { return texts_freed_at_destroy_; }

  // The window procedure's entry (window messages of the main window and
  // the commands its panels forward). Not for other callers.
  intptr_t HandleMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);

 protected:
  // Shows the standard error box (MessageBoxW, error icon, OK) for an
  // exception that left a click handler; message is the box's text (UTF-8),
  // already ended with "." where due. Modal.
  virtual void ShowError(const std::string& message);
  // Asks a yes-or-no question in a modal box titled like the error box;
  // true for yes. The default button is No.
  virtual bool AskQuestion(const std::string& question);

  // How long a close waits with no buffer written before it asks whether to
  // give up (acquisition::StopForClose).
  uint32_t close_stall_ms_ = acquisition::kCloseStallMs;

 private:
  // The controls, in creation (and tab) order; radio items follow.
  enum Id : int {
    kControlPanel,
    kGroupBox1,
    kGroupBox1Frame,
    kDeviceCombo,
    kRangeRadios,
    kRangeFrame,
    kPanel3,
    kDifferentialCheck,
    kLabel3,
    kChEdit,
    kLabel1,
    kHzEdit,
    kLogFormatRadios,
    kLogFormatFrame,
    kPanel2,
    kGoButton,
    kStopButton,
    kDepthLabel,
    kProgressLabel,
    kLogMemo,
    kRangeItem0,
    kLogFormatItem0 = kRangeItem0 + 7,
    kControlCount = kLogFormatItem0 + 5,
  };

  void CreateControls();
  void LayOut();
  void Place(int id, int left, int top, int width, int height);
  void GoButtonClick();
  void StopButtonClick();
  void DifferentialCheckClick();
  // The close (WM_CLOSE, and the session's end): the close gate's close,
  // then the window destroyed when the gate lets it go.
  void OnClose();
  // WM_ENDSESSION of a session that ends: the close, done before the
  // message returns, since the process ends after it.
  void OnSessionEnd();
  // WM_DESTROY: a window destroyed without a close through OnClose (by
  // DestroyWindow from elsewhere in the process) runs the close gate's close
  // first, so the run ends as at a close; the window goes all the same.
  void OnDestroy();
  void OnDestroyed();
  template <typename Handler>
  void Guarded(Handler&& handler);
  void ShowDepthSoon();
  void ShowDepth();
  void ShowProgress();
  // Dispatches one message, through the keyboard navigation of the window
  // (tab order, default and cancel buttons, access keys) when it is for it.
  void Route(void* msg);
  // Gives the focus to the next control in tab order when the control that
  // had it (before) has just been disabled.
  void KeepFocus(uintptr_t before);
  int CheckedItem(int first, int count) const;
  int Scale(int pixels) const;
  std::string TextOf(int id) const;

  uintptr_t hwnd_ = 0;
  uintptr_t controls_[kControlCount] = {};
  int dpi_ = 96;
  bool top_aligned_ = false;
  acquisition::CloseGate close_gate_;
  // Set once a close has let the window go (OnClose) or the destructor
  // destroys it: its WM_DESTROY needs no close of its own.
  bool destroy_expected_ = false;
  bool quit_on_destroy_ = false;
  // The control to give the focus to when the window gets it.
  uintptr_t focused_ = 0;

  intptr_t latest_depth_ = 0;
  bool depth_timer_active_ = false;
  std::chrono::steady_clock::time_point depth_shown_at_{};
  intptr_t shown_depth_ = 0;  // the depth DepthLabel shows ("" is 0)
  std::string progress_text_;
  uint64_t depth_label_updates_ = 0;
  size_t texts_freed_at_destroy_ = 0;
};

// The one main window; set when it is created, before FormCreate runs, and
// cleared when it is destroyed. Main thread only.
extern TMainForm* MainForm;

// After the message loop. When the close gave up on a run (WorkerAbandoned),
// writes one line on standard error and ends the process at once, with
// status (1 in place of 0), through TerminateProcess: neither static
// destructors nor DLL detach code run under the worker that still runs.
// Otherwise returns.
void EndIfRunAbandoned(const TMainForm& form, int status);

}  // namespace app
