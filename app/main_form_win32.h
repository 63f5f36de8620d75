#pragma once
// TMainForm on Windows: the program's one window, built from the system's
// standard controls (edit, combo box, button, static) on the Win32 API, a
// view of the front end (app/front_end.h). It holds the designed controls
// (app/window_design.h), lays them out, runs the keyboard navigation of a
// dialog, and hands every event to its FrontEnd: the clicks of Go, Stop and
// Differential, the notices, the timers and the closes. What those events do
// is FrontEnd's; how the window shows it is here.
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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/front_end.h"
#include "app/window_design.h"
#include "platform/notice.h"

namespace app {

class TMainForm {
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

  // The window as run control and FrontEnd see it: its settings, enabled
  // states, message view, texts, timers and boxes. Its ProcessMessages
  // removes and dispatches every message waiting for this thread
  // (PeekMessageW), keyboard navigation included; a WM_QUIT found is put
  // back for the message loop. Lives as long as the form.
  FrontEndView& View();
  platform::WindowHandle Handle() const { return hwnd_ != 0 ? hwnd_ : platform::kInvalidWindow; }

  // True after a close that had to let go of a worker that would not finish
  // (acquisition::StopForClose): the process must then end without running
  // static destructors.
  bool WorkerAbandoned() const { return front_end_->WorkerAbandoned(); }
  // How long a close waits with no buffer written before it asks whether to
  // give up (acquisition::kCloseStallMs unless set).
  void SetCloseStallMs(uint32_t ms) { front_end_->SetCloseStallMs(ms); }

  // Title of the error box: the program's file name without its extension
  // (UTF-8).
  static std::string ErrorBoxTitle();

  // A control by its design name ("GoButton", "RangeRadios", ...), a radio
  // item ("RangeRadios.1") or a group's frame ("RangeRadios.frame"): its
  // window handle, 0 for none. For tests and the screenshot script's checks.
  platform::WindowHandle Control(std::string_view name) const;

  // For tests: how many text notices were still queued (and freed) when the
  // window was destroyed.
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

  friend void EndIfRunAbandoned(TMainForm& form, int status);

 private:
  class WindowView;  // main_form_win32.cpp

  // The window handles in controls_: the design's controls at their
  // app::Control index (At), then the groups' frames, then the radio items.
  enum Slot : int {
    kGroupBox1Frame = static_cast<int>(app::kControlCount),
    kRangeFrame,
    kLogFormatFrame,
    kRangeItem0,
    kLogFormatItem0 = kRangeItem0 + 7,
    kSlotCount = kLogFormatItem0 + 5,
  };
  static constexpr int At(app::Control control) { return static_cast<int>(control); }
  // The slot of a group's frame, -1 for a control that is not a group.
  static int FrameOf(app::Control group);

  void CreateControls();
  void LayOut();
  // WM_DPICHANGED: the font made again for dpi and set on every control,
  // the window moved and sized to suggested (a RECT, in screen pixels), and
  // every control placed again for the new DPI.
  void OnDpiChanged(int dpi, const void* suggested);
  void Place(int id, const Rect& place);
  // The close (WM_CLOSE, and the session's end): FrontEnd's close, then the
  // window destroyed when it lets the window go.
  void OnClose();
  // WM_ENDSESSION of a session that ends: the close, done before the
  // message returns, since the process ends after it.
  void OnSessionEnd();
  // WM_DESTROY: a window destroyed without a close through OnClose (by
  // DestroyWindow from elsewhere in the process) runs FrontEnd's close
  // first, so the run ends as at a close; the window goes all the same.
  void OnDestroy();
  void OnDestroyed();
  // Dispatches one message, through the keyboard navigation of the window
  // (tab order, default and cancel buttons, access keys) when it is for it.
  void Route(void* msg);
  // Gives the focus to the next control in tab order when the control that
  // had it (before) has just been disabled.
  void KeepFocus(uintptr_t before);
  // Enables a control of the design; RangeRadios with its frame and items,
  // which show the state.
  void EnableControl(app::Control control, bool enable);
  int CheckedItem(int first, int count) const;
  int Scale(int pixels) const;
  std::string TextOf(int id) const;
  void SetTextOf(int id, const std::string& text);

  uintptr_t hwnd_ = 0;
  uintptr_t controls_[kSlotCount] = {};
  // The DPI the window is laid out for: its monitor's (WindowDpi).
  int dpi_ = 96;
  // The controls' font (an HFONT) for dpi_, owned by the form.
  uintptr_t font_ = 0;
  bool top_aligned_ = false;
  // Set once a close has let the window go (OnClose) or the destructor
  // destroys it: its WM_DESTROY needs no close of its own.
  bool destroy_expected_ = false;
  bool quit_on_destroy_ = false;
  // The control to give the focus to when the window gets it.
  uintptr_t focused_ = 0;
  size_t texts_freed_at_destroy_ = 0;

  // The view before the logic that talks to it; both live as long as the
  // form.
  std::unique_ptr<WindowView> view_;
  std::unique_ptr<FrontEnd> front_end_;
};

// The one main window; set when it is created, before FormCreate runs, and
// cleared when it is destroyed. Main thread only.
extern TMainForm* MainForm;

// After the message loop. When the close gave up on a run (WorkerAbandoned),
// writes one line on standard error and, as a GUI program has no console to
// show it, the same words in the form's error box (ShowError), and once
// the box is closed ends the process at once, with status (1 in place of
// 0), through TerminateProcess: neither static destructors nor DLL detach
// code run under the worker that still runs. Otherwise returns.
void EndIfRunAbandoned(TMainForm& form, int status);

}  // namespace app
