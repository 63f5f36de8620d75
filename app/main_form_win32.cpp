#include "app/main_form_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "acquisition/window_rules.h"
#include "platform/win32_text.h"

namespace app {

TMainForm* MainForm = nullptr;

namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

const wchar_t kFormClass[] = L"LoggerMainForm";
const wchar_t kPanelClass[] = L"LoggerPanel";
// The font of every control: "MS Sans Serif", 8 points (height -11 at 96 dpi).
const wchar_t kFontFace[] = L"MS Sans Serif";
constexpr int kFontPoints = 8;

// Timers of the main window.
constexpr UINT_PTR kDepthTimer = 1;
constexpr UINT_PTR kProgressTimer = 2;

// Control IDs: the design's index + kFirstId; Go and Stop carry IDOK and
// IDCANCEL, which the system's keyboard navigation sends for Enter and Esc.
constexpr int kFirstId = 100;

// Where a control's window comes from: class, styles and text (UTF-8).
struct ControlPlan {
  const char* name;
  const wchar_t* cls;
  DWORD style;
  DWORD ex_style;
  int parent;  // -1: the main window
};

HFONT WindowFont(int dpi) {
  static HFONT font = nullptr;
  if (font == nullptr) {
    font = CreateFontW(-MulDiv(kFontPoints, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
  }
  return font;
}

TMainForm* FormOf(HWND hwnd) { return reinterpret_cast<TMainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK FormProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  TMainForm* form = FormOf(hwnd);
  if (form != nullptr) {
    // -1: not handled here, the system's default applies.
    const intptr_t result = form->HandleMessage(message, static_cast<uintptr_t>(wparam), static_cast<intptr_t>(lparam));
    if (result != -1) return result;
  }
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A panel: a plain container in the button-face colour that hands its
// children's commands and colour requests on to its parent, so that the main
// window sees every control's notifications.
LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return SendMessageW(GetParent(hwnd), message, wparam, lparam);
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

void RegisterClasses() {
  static bool done = false;
  if (done) return;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = FormProc;
  form.hInstance = instance;
  form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  form.lpszClassName = kFormClass;
  RegisterClassExW(&form);
  WNDCLASSEXW panel{};
  panel.cbSize = sizeof panel;
  panel.lpfnWndProc = PanelProc;
  panel.hInstance = instance;
  panel.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  panel.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  panel.lpszClassName = kPanelClass;
  RegisterClassExW(&panel);
  done = true;
}

HWND H(uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

}  // namespace

TMainForm::TMainForm() {
  RegisterClasses();
  {
    const HDC screen = GetDC(nullptr);
    if (screen != nullptr) {
      dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
      ReleaseDC(nullptr, screen);
    }
    if (dpi_ <= 0) dpi_ = 96;
  }
  // Sizeable, with system menu, minimise and maximise buttons, its own
  // task-bar button; the system chooses where it opens.
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
  RECT frame{0, 0, Scale(acquisition::kClientWidth), Scale(acquisition::kClientHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const HWND hwnd = CreateWindowExW(ex_style, kFormClass, Widen(acquisition::kWindowCaption).c_str(), style,
                                    CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                                    nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    throw std::runtime_error("The main window could not be created (" +
                             platform::win32::SystemMessage(GetLastError()) + ")");
  }
  hwnd_ = reinterpret_cast<uintptr_t>(hwnd);
  CreateControls();
  // The client area the design wants, whatever the frame turned out to be
  // (a menu-less window's caption height is the system's).
  RECT client;
  GetClientRect(hwnd, &client);
  if (client.right != Scale(acquisition::kClientWidth) || client.bottom != Scale(acquisition::kClientHeight)) {
    RECT outer;
    GetWindowRect(hwnd, &outer);
    SetWindowPos(hwnd, nullptr, 0, 0,
                 outer.right - outer.left + Scale(acquisition::kClientWidth) - client.right,
                 outer.bottom - outer.top + Scale(acquisition::kClientHeight) - client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  LayOut();
  MainForm = this;
  platform::SetMainWindow(hwnd_);
  SetTimer(hwnd, kProgressTimer, acquisition::kProgressPeriodMs, nullptr);
  FormCreate();
}

TMainForm::~TMainForm() {
  destroy_expected_ = true;
  if (hwnd_ != 0) DestroyWindow(H(hwnd_));
  if (MainForm == this) MainForm = nullptr;
}

int TMainForm::Scale(int pixels) const { return MulDiv(pixels, dpi_, 96); }

void TMainForm::CreateControls() {
  using namespace acquisition;
  const DWORD child = WS_CHILD | WS_VISIBLE;
  const DWORD panel = child | WS_CLIPCHILDREN;
  // A group box frame is drawn over its container's background, which the
  // container must therefore paint beneath it.
  const DWORD group = child;
  const DWORD stop = WS_TABSTOP | WS_GROUP;
  // In creation order, which is the tab order: ControlPanel with its
  // children in their order, then LogMemo. A group's frame comes first in its
  // container and clips its siblings out, so it never paints over them.
  const ControlPlan plans[kLogMemo + 1] = {
      {"ControlPanel", kPanelClass, panel, WS_EX_CONTROLPARENT, -1},
      {"GroupBox1", kPanelClass, group, WS_EX_CONTROLPARENT, kControlPanel},
      {"GroupBox1.frame", L"BUTTON", child | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, kGroupBox1},
      {"DeviceCombo", L"COMBOBOX", child | stop | CBS_DROPDOWNLIST | WS_VSCROLL, 0, kGroupBox1},
      {"RangeRadios", kPanelClass, group, WS_EX_CONTROLPARENT, kControlPanel},
      {"RangeRadios.frame", L"BUTTON", child | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, kRangeRadios},
      {"Panel3", kPanelClass, panel, WS_EX_CONTROLPARENT, kControlPanel},
      {"DifferentialCheck", L"BUTTON", child | stop | BS_AUTOCHECKBOX, 0, kPanel3},
      {"Label3", L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, kPanel3},
      {"ChEdit", L"EDIT", child | stop | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kPanel3},
      {"Label1", L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, kPanel3},
      {"HzEdit", L"EDIT", child | stop | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kPanel3},
      {"LogFormatRadios", kPanelClass, group, WS_EX_CONTROLPARENT, kControlPanel},
      {"LogFormatRadios.frame", L"BUTTON", child | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, kLogFormatRadios},
      {"Panel2", kPanelClass, panel, WS_EX_CONTROLPARENT, kControlPanel},
      {"GoButton", L"BUTTON", child | stop | BS_DEFPUSHBUTTON, 0, kPanel2},
      {"StopButton", L"BUTTON", child | stop | BS_PUSHBUTTON | WS_DISABLED, 0, kPanel2},
      {"DepthLabel", L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, kControlPanel},
      {"ProgressLabel", L"STATIC", child | SS_CENTER | SS_NOPREFIX, 0, kControlPanel},
      {"LogMemo", L"EDIT",
       child | stop | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL, WS_EX_CLIENTEDGE, -1},
  };
  auto text_of = [](int id) -> std::string_view {
    switch (id) {
      case kGroupBox1:
      case kGroupBox1Frame: return kDeviceCaption;
      case kRangeRadios:
      case kRangeFrame: return kRangeCaption;
      case kDifferentialCheck: return kDifferentialCaption;
      case kLabel3: return kChannelsCaption;
      case kChEdit: return kChannelsDefault;
      case kLabel1: return kSpeedCaption;
      case kHzEdit: return kRateDefault;
      case kLogFormatRadios:
      case kLogFormatFrame: return kLogFormatCaption;
      case kGoButton: return kGoCaption;
      case kStopButton: return kStopCaption;
      default: return {};
    }
  };
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const HFONT font = WindowFont(dpi_);
  auto make = [&](int id, const wchar_t* cls, DWORD style, DWORD ex_style, HWND parent, std::string_view text) {
    const int control_id = id == kGoButton ? IDOK : id == kStopButton ? IDCANCEL : kFirstId + id;
    // A combo box's height is that of its open list; the closed box gets
    // its designed height from its item height below.
    const int height = id == kDeviceCombo ? Scale(200) : Scale(20);
    const HWND w = CreateWindowExW(ex_style, cls, Widen(text).c_str(), style, 0, 0, Scale(20), height, parent,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)), instance, nullptr);
    SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    controls_[id] = reinterpret_cast<uintptr_t>(w);
    return w;
  };
  for (int id = 0; id <= kLogMemo; ++id) {
    const ControlPlan& s = plans[id];
    const HWND parent = s.parent < 0 ? H(hwnd_) : H(controls_[s.parent]);
    make(id, s.cls, s.style, s.ex_style, parent, text_of(id));
    if (id == kRangeFrame || id == kLogFormatFrame) {
      // The group's items follow its frame: one column of radio buttons, the
      // first one starting the group. The checked one is the group's tab
      // stop: the system moves WS_TABSTOP with the check.
      const bool range = id == kRangeFrame;
      const int first = range ? kRangeItem0 : kLogFormatItem0;
      const int count = range ? static_cast<int>(std::size(kRangeItems)) : static_cast<int>(std::size(kLogFormatItems));
      for (int i = 0; i < count; ++i) {
        const DWORD style = child | BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP : 0);
        make(first + i, L"BUTTON", style, 0, parent, range ? kRangeItems[i] : kLogFormatItems[i]);
      }
      const int selected = range ? kRangeDefault : kLogFormatDefault;
      SendMessageW(H(controls_[first + selected]), BM_SETCHECK, BST_CHECKED, 0);
    }
  }
  SendMessageW(H(controls_[kDeviceCombo]), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), Scale(kComboHeight) - 6);
  // No limit of the memo's own below the system's.
  SendMessageW(H(controls_[kLogMemo]), EM_SETLIMITTEXT, 0, 0);
}

void TMainForm::Place(int id, int left, int top, int width, int height) {
  MoveWindow(H(controls_[id]), Scale(left), Scale(top), Scale(std::max(0, width)), Scale(std::max(0, height)), TRUE);
}

void TMainForm::LayOut() {
  using namespace acquisition;
  RECT client;
  GetClientRect(H(hwnd_), &client);
  // Designed pixels from here on: the client area at 96 dpi.
  const int width = MulDiv(client.right, 96, dpi_);
  const int height = MulDiv(client.bottom, 96, dpi_);
  // ControlPanel keeps its width at the right edge; LogMemo takes the rest.
  Place(kControlPanel, width - kControlPanelWidth, 0, kControlPanelWidth, height);
  Place(kLogMemo, 0, 0, width - kControlPanelWidth, height);

  const int panel_width = kControlPanelWidth;
  int top = 0;
  for (auto [id, h] : {std::pair<int, int>{kGroupBox1, kDeviceGroupHeight},
                       {kRangeRadios, kRangeHeight},
                       {kPanel3, kPanel3Height},
                       {kLogFormatRadios, kLogFormatHeight},
                       {kPanel2, kPanel2Height},
                       {kDepthLabel, kDepthLabelHeight},
                       {kProgressLabel, kProgressLabelHeight}}) {
    Place(id, 0, top, panel_width, h);
    top += h;
  }
  // A group's frame fills its container; its inner area lies inside the
  // etched line and below the caption.
  const int caption = [&] {
    TEXTMETRICW tm{};
    const HDC dc = GetDC(H(hwnd_));
    const HGDIOBJ old = SelectObject(dc, WindowFont(dpi_));
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(H(hwnd_), dc);
    return MulDiv(tm.tmHeight, 96, dpi_);
  }();
  auto inner = [&](int group_height) { return Rect{2, caption + 2, panel_width - 4, group_height - caption - 4}; };
  Place(kGroupBox1Frame, 0, 0, panel_width, kDeviceGroupHeight);
  Place(kRangeFrame, 0, 0, panel_width, kRangeHeight);
  Place(kLogFormatFrame, 0, 0, panel_width, kLogFormatHeight);
  if (top_aligned_) {
    const Rect in = inner(kDeviceGroupHeight);
    Place(kDeviceCombo, in.left, in.top, in.width, kComboHeight);
    const Rect diff = kDifferentialAligned.In(panel_width);
    Place(kDifferentialCheck, diff.left, diff.top, diff.width, diff.height);
  } else {
    Place(kDeviceCombo, kDeviceComboPlace.left, kDeviceComboPlace.top, kDeviceComboPlace.width, kComboHeight);
    Place(kDifferentialCheck, kDifferentialPlace.left, kDifferentialPlace.top, kDifferentialPlace.width,
          kDifferentialPlace.height);
  }
  for (auto [first, count, h] : {std::tuple<int, int, int>{kRangeItem0, 7, kRangeHeight},
                                 {kLogFormatItem0, 5, kLogFormatHeight}}) {
    for (int i = 0; i < count; ++i) {
      const Rect r = RadioItemPlace(inner(h), count, i);
      Place(first + i, r.left, r.top, r.width, r.height);
    }
  }
  for (auto [id, anchored] : {std::pair<int, Anchored>{kLabel3, kLabel3Place},
                              {kChEdit, kChEditPlace},
                              {kLabel1, kLabel1Place},
                              {kHzEdit, kHzEditPlace}}) {
    const Rect r = anchored.In(panel_width);
    Place(id, r.left, r.top, r.width, r.height);
  }
  Place(kGoButton, kGoButtonPlace.left, kGoButtonPlace.top, kGoButtonPlace.width, kGoButtonPlace.height);
  Place(kStopButton, kStopButtonPlace.left, kStopButtonPlace.top, kStopButtonPlace.width, kStopButtonPlace.height);
}

void TMainForm::FormCreate() {
  top_aligned_ = true;
  LayOut();
  const HWND combo = H(controls_[kDeviceCombo]);
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : acquisition::ListBoards()) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(item).c_str()));
  }
  if (SendMessageW(combo, CB_GETCOUNT, 0, 0) > 0) SendMessageW(combo, CB_SETCURSEL, 0, 0);
}

void TMainForm::Show(int show_command) {
  ShowWindow(H(hwnd_), show_command);
  UpdateWindow(H(hwnd_));
  SetFocus(GetNextDlgTabItem(H(hwnd_), nullptr, FALSE));
}

void TMainForm::Close() {
  if (hwnd_ != 0) SendMessageW(H(hwnd_), WM_CLOSE, 0, 0);
}

int TMainForm::RunMessageLoop() {
  quit_on_destroy_ = true;
  MSG msg;
  while (hwnd_ != 0) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got < 0) return 1;
    Route(&msg);
  }
  return 0;
}

void TMainForm::Route(void* m) {
  MSG* msg = static_cast<MSG*>(m);
  if (hwnd_ != 0 && IsDialogMessageW(H(hwnd_), msg)) return;
  TranslateMessage(msg);
  DispatchMessageW(msg);
}

void TMainForm::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    Route(&msg);
  }
}

intptr_t TMainForm::HandleMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case platform::WM_QUEUEDEPTH:
      WMQueueDepth(lparam);
      return 0;
    case platform::WM_LOGTEXT:
      WMLogText(lparam);
      return 0;
    case WM_SIZE:
      if (controls_[kLogMemo] != 0) LayOut();
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // Enter and Esc arrive as IDOK and IDCANCEL from the keyboard
      // navigation as well as from the buttons' own clicks; a disabled
      // button reacts to neither.
      if (id == IDOK && (code == BN_CLICKED || lparam == 0)) {
        if (IsWindowEnabled(H(controls_[kGoButton]))) GoButtonClick();
        return 0;
      }
      if (id == IDCANCEL && (code == BN_CLICKED || lparam == 0)) {
        if (IsWindowEnabled(H(controls_[kStopButton]))) StopButtonClick();
        return 0;
      }
      if (id == kFirstId + kDifferentialCheck && code == BN_CLICKED) {
        DifferentialCheckClick();
        return 0;
      }
      return -1;
    }
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_ACTIVATE:
      // The control that has the focus when the window is left gets it back
      // when the window is activated again (WM_SETFOCUS below), as in a
      // dialog; after a message box too.
      if (LOWORD(wparam) == WA_INACTIVE) {
        const HWND focus = GetFocus();
        if (focus != nullptr && IsChild(H(hwnd_), focus)) focused_ = reinterpret_cast<uintptr_t>(focus);
      }
      return -1;
    case WM_SETFOCUS: {
      HWND target = H(focused_);
      if (target == nullptr || !IsWindow(target) || !IsWindowEnabled(target) || !IsChild(H(hwnd_), target)) {
        target = GetNextDlgTabItem(H(hwnd_), nullptr, FALSE);
      }
      if (target != nullptr) SetFocus(target);
      return 0;
    }
    case WM_TIMER:
      if (wparam == kDepthTimer) {
        ShowDepth();
      } else if (wparam == kProgressTimer) {
        ShowProgress();
      }
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_QUERYENDSESSION:
      // The session may end; the close comes with WM_ENDSESSION, once it
      // is certain that the session ends.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) OnSessionEnd();
      return 0;
    case WM_DESTROY:
      OnDestroy();
      return -1;
    case WM_NCDESTROY:
      OnDestroyed();
      return -1;
    default:
      return -1;
  }
}

void TMainForm::OnDestroyed() {
  const HWND hwnd = H(hwnd_);
  if (platform::MainWindow() == hwnd_) platform::SetMainWindow(platform::kInvalidWindow);
  if (MainForm == this) MainForm = nullptr;
  // From here no sender finds this window through MainWindow. Text notices
  // still queued for it would be dropped with the window and leak their
  // strings: they are freed here. A post after the window is gone fails,
  // and its sender frees the string.
  MSG msg;
  while (PeekMessageW(&msg, hwnd, platform::WM_LOGTEXT, platform::WM_LOGTEXT, PM_REMOVE)) {
    platform::TakeText(static_cast<intptr_t>(msg.lParam));
    ++texts_freed_at_destroy_;
  }
  hwnd_ = 0;
  focused_ = 0;
  for (uintptr_t& c : controls_) c = 0;
  if (quit_on_destroy_) PostQuitMessage(0);
}

void TMainForm::WMQueueDepth(intptr_t depth) {
  latest_depth_ = depth;
  ShowDepthSoon();
  // The halt acts on the first notice that calls for it, painted or not.
  if (acquisition::BacklogHaltNeeded(depth, StopEnabled())) {
    ShowDepth();
    acquisition::NoteBacklogHalt(*this);
    SendMessageW(H(controls_[kStopButton]), BM_CLICK, 0, 0);
  }
}

void TMainForm::ShowDepthSoon() {
  if (depth_timer_active_) return;  // the latest depth shows when it fires
  if (latest_depth_ == shown_depth_) return;
  const auto delay = acquisition::DepthPaintDelay(std::chrono::steady_clock::now() - depth_shown_at_);
  depth_timer_active_ = true;
  SetTimer(H(hwnd_), kDepthTimer, static_cast<UINT>(delay.count()), nullptr);
}

void TMainForm::ShowDepth() {
  if (hwnd_ == 0) return;
  if (depth_timer_active_) KillTimer(H(hwnd_), kDepthTimer);
  depth_timer_active_ = false;
  if (latest_depth_ == shown_depth_) return;  // a static repaints even for its own text
  SetWindowTextW(H(controls_[kDepthLabel]), Widen(acquisition::DepthCaption(latest_depth_)).c_str());
  shown_depth_ = latest_depth_;
  depth_shown_at_ = std::chrono::steady_clock::now();
  ++depth_label_updates_;
}

void TMainForm::ShowProgress() {
  const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
  if (!summary) return;
  std::string text = acquisition::ProgressCaption(summary->running,
                                                  std::chrono::duration<double>(summary->elapsed).count(),
                                                  summary->sample_words, summary->bytes, summary->log_file);
  if (text == progress_text_) return;
  progress_text_ = text;
  // A static control breaks lines at CR LF.
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  SetWindowTextW(H(controls_[kProgressLabel]), Widen(shown).c_str());
}

void TMainForm::WMLogText(intptr_t lparam) {
  const std::unique_ptr<std::string> text = platform::TakeText(lparam);
  if (text) AppendLine(*text);
}

template <typename Handler>
void TMainForm::Guarded(Handler&& handler) {
  acquisition::RunForErrorBox(std::forward<Handler>(handler), [this](const std::string& text) { ShowError(text); });
}

void TMainForm::GoButtonClick() {
  Guarded([this] { acquisition::GoButtonClick(*this); });
}

void TMainForm::StopButtonClick() {
  const bool close_due = close_gate_.RunStop([this] { Guarded([this] { acquisition::StopButtonClick(*this); }); });
  // Closed from the message loop, once this click's callers have returned.
  if (close_due && hwnd_ != 0) PostMessageW(H(hwnd_), WM_CLOSE, 0, 0);
}

void TMainForm::DifferentialCheckClick() {
  Guarded([this] {
    const auto text = acquisition::DifferentialChannelText(DifferentialTicked(), ChannelText());
    if (text) SetWindowTextW(H(controls_[kChEdit]), Widen(*text).c_str());
  });
}

void TMainForm::OnClose() {
  const bool closing = close_gate_.Close(
      *this, close_stall_ms_, [this](bool block) { EnableWindow(H(hwnd_), block ? FALSE : TRUE); },
      [this](const std::string& text) { ShowError(text); });
  if (closing && hwnd_ != 0) {
    destroy_expected_ = true;
    DestroyWindow(H(hwnd_));
  }
}

void TMainForm::OnSessionEnd() {
  // The system ends the process once this message returns. The close
  // returns only when the run has ended or the user gave up on it (also when
  // a Stop was waiting: the close then waits inside it), so the log and its
  // record are complete by then.
  if (hwnd_ != 0) OnClose();
}

void TMainForm::OnDestroy() {
  if (destroy_expected_) return;
  destroy_expected_ = true;
  // Destroyed without a close: the close's Stop and drain, while the window
  // and its controls still exist; its answer does not matter, the window is
  // going.
  close_gate_.Close(
      *this, close_stall_ms_, [this](bool block) { EnableWindow(H(hwnd_), block ? FALSE : TRUE); },
      [this](const std::string& text) { ShowError(text); });
}

void TMainForm::ShowError(const std::string& message) {
  MessageBoxW(H(hwnd_), Widen(message).c_str(), Widen(ErrorBoxTitle()).c_str(), MB_OK | MB_ICONERROR);
}

bool TMainForm::AskQuestion(const std::string& question) {
  return MessageBoxW(H(hwnd_), Widen(question).c_str(), Widen(ErrorBoxTitle()).c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

bool TMainForm::AskYesNo(const std::string& question) {
  // The box enables its owner when it ends; a close's wait keeps it off.
  const bool was_enabled = hwnd_ != 0 && IsWindowEnabled(H(hwnd_));
  const bool yes = AskQuestion(question);
  if (hwnd_ != 0 && !was_enabled) EnableWindow(H(hwnd_), FALSE);
  return yes;
}

std::string TMainForm::ErrorBoxTitle() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring name(path, n);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return Narrow(name);
}

platform::WindowHandle TMainForm::Control(std::string_view name) const {
  static const char* const kNames[] = {
      "ControlPanel", "GroupBox1",       "GroupBox1.frame",       "DeviceCombo", "RangeRadios",
      "RangeRadios.frame", "Panel3",      "DifferentialCheck",     "Label3",      "ChEdit",
      "Label1",       "HzEdit",          "LogFormatRadios",       "LogFormatRadios.frame",
      "Panel2",       "GoButton",        "StopButton",            "DepthLabel",  "ProgressLabel",
      "LogMemo"};
  static_assert(std::size(kNames) == kLogMemo + 1);
  for (int id = 0; id <= kLogMemo; ++id) {
    if (name == kNames[id]) return controls_[id];
  }
  for (auto [group, first, count] : {std::tuple<std::string_view, int, int>{"RangeRadios.", kRangeItem0, 7},
                                     {"LogFormatRadios.", kLogFormatItem0, 5}}) {
    if (name.substr(0, group.size()) == group && name.size() == group.size() + 1) {
      const int i = name.back() - '0';
      if (i >= 0 && i < count) return controls_[first + i];
    }
  }
  return 0;
}

std::string TMainForm::TextOf(int id) const {
  const HWND w = H(controls_[id]);
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(0, got)));
  return Narrow(text);
}

int TMainForm::CheckedItem(int first, int count) const {
  for (int i = 0; i < count; ++i) {
    if (SendMessageW(H(controls_[first + i]), BM_GETCHECK, 0, 0) == BST_CHECKED) return i;
  }
  return -1;
}

int TMainForm::DeviceItemIndex() {
  const LRESULT i = SendMessageW(H(controls_[kDeviceCombo]), CB_GETCURSEL, 0, 0);
  return i == CB_ERR ? -1 : static_cast<int>(i);
}

int TMainForm::RangeItemIndex() { return CheckedItem(kRangeItem0, 7); }

bool TMainForm::DifferentialTicked() {
  return SendMessageW(H(controls_[kDifferentialCheck]), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::string TMainForm::ChannelText() { return TextOf(kChEdit); }

std::string TMainForm::RateText() { return TextOf(kHzEdit); }

int TMainForm::LogFormatItemIndex() { return CheckedItem(kLogFormatItem0, 5); }

platform::FormatSettings TMainForm::LocaleSettings() { return platform::UserFormatSettings(); }

void TMainForm::EnableSettings(bool enable) {
  const HWND focus = GetFocus();
  // RangeRadios counts with its frame and items, which show the state.
  for (int id : {static_cast<int>(kDeviceCombo), static_cast<int>(kRangeRadios), static_cast<int>(kRangeFrame),
                 static_cast<int>(kDifferentialCheck), static_cast<int>(kHzEdit), static_cast<int>(kGoButton)}) {
    EnableWindow(H(controls_[id]), enable ? TRUE : FALSE);
  }
  for (int i = 0; i < 7; ++i) EnableWindow(H(controls_[kRangeItem0 + i]), enable ? TRUE : FALSE);
  KeepFocus(reinterpret_cast<uintptr_t>(focus));
}

void TMainForm::EnableStop(bool enable) {
  const HWND focus = GetFocus();
  EnableWindow(H(controls_[kStopButton]), enable ? TRUE : FALSE);
  KeepFocus(reinterpret_cast<uintptr_t>(focus));
}

void TMainForm::KeepFocus(uintptr_t before) {
  // The system takes the focus from a control it disables and gives it to
  // nobody; the keys (Esc for Stop among them) would then reach no control.
  // The focus moves on to the next enabled control in tab order instead.
  const HWND was = H(before);
  if (was == nullptr || hwnd_ == 0 || !IsChild(H(hwnd_), was) || IsWindowEnabled(was)) return;
  const HWND next = GetNextDlgTabItem(H(hwnd_), was, FALSE);
  if (next != nullptr && IsWindowEnabled(next)) SetFocus(next);
}

bool TMainForm::StopEnabled() { return hwnd_ != 0 && IsWindowEnabled(H(controls_[kStopButton])) != FALSE; }

void TMainForm::AppendLine(const std::string& line) {
  const HWND memo = H(controls_[kLogMemo]);
  const int length = GetWindowTextLengthW(memo);
  std::wstring text = Widen(line);
  if (length > 0) text.insert(0, L"\r\n");
  SendMessageW(memo, EM_SETSEL, length, length);
  SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void EndIfRunAbandoned(const TMainForm& form, int status) {
  if (!form.WorkerAbandoned()) return;
  std::fputs("Logger: closed before the run had ended; data not yet written to the log was lost.\n", stderr);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), status == 0 ? 1 : static_cast<UINT>(status));
}

platform::WindowHandle TMainForm::Handle() { return hwnd_ != 0 ? hwnd_ : platform::kInvalidWindow; }

}  // namespace app
