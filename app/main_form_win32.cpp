#include "app/main_form_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "acquisition/window_rules.h"
#include "platform/win32_text.h"

namespace app {

TMainForm* MainForm = nullptr;

namespace {

using platform::win32::Narrow;
using platform::win32::Widen;
// The design's controls; inside TMainForm, Control is its lookup by name.
using Part = app::Control;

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

// Where a control's window comes from: its class, styles and parent's slot.
struct ControlPlan {
  const wchar_t* cls;
  DWORD style;
  DWORD ex_style;
  int parent;  // -1: the main window
};

// The designed font at dpi; the caller owns it (DeleteObject).
HFONT MakeWindowFont(int dpi) {
  return CreateFontW(-MulDiv(kFontPoints, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
}

// The screen's DPI setting (LOGPIXELSY); 96 when it cannot be read.
int ScreenDpi() {
  int dpi = 0;
  const HDC screen = GetDC(nullptr);
  if (screen != nullptr) {
    dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  return dpi > 0 ? dpi : 96;
}

// The DPI a window is shown at: that of its monitor for a per-monitor aware
// program (GetDpiForWindow, Windows 10 1607 and later), else the screen's.
int WindowDpi(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi != nullptr && hwnd != nullptr) {
    const UINT dpi = get_dpi(hwnd);
    if (dpi > 0) return static_cast<int>(dpi);
  }
  return ScreenDpi();
}

// The window class's icon: the program's own (resource 1, which Logger.exe
// carries), else the system's application icon.
HICON ProgramIcon(HINSTANCE instance, int size) {
  auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED));
  return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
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
  form.hIcon = ProgramIcon(instance, GetSystemMetrics(SM_CXICON));
  form.hIconSm = ProgramIcon(instance, GetSystemMetrics(SM_CXSMICON));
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


// The window as run control and FrontEnd see it, on the window's controls.
// Nothing here touches a control once the window is gone.
class TMainForm::WindowView final : public FrontEndView {
 public:
  explicit WindowView(TMainForm& form) : f_(form) {}

  // acquisition::RunWindow
  int DeviceItemIndex() override {
    const LRESULT i = SendMessageW(H(f_.controls_[At(Part::kDeviceCombo)]), CB_GETCURSEL, 0, 0);
    return i == CB_ERR ? -1 : static_cast<int>(i);
  }
  int RangeItemIndex() override { return f_.CheckedItem(kRangeItem0, 7); }
  bool DifferentialTicked() override {
    return SendMessageW(H(f_.controls_[At(Part::kDifferentialCheck)]), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  std::string ChannelText() override { return f_.TextOf(At(Part::kChEdit)); }
  std::string RateText() override { return f_.TextOf(At(Part::kHzEdit)); }
  int LogFormatItemIndex() override { return f_.CheckedItem(kLogFormatItem0, 5); }
  void EnableSettings(bool enable) override {
    const HWND focus = GetFocus();
    for (Part c : kSettingsControls) f_.EnableControl(c, enable);
    f_.KeepFocus(reinterpret_cast<uintptr_t>(focus));
  }
  void EnableStop(bool enable) override {
    const HWND focus = GetFocus();
    f_.EnableControl(Part::kStopButton, enable);
    f_.KeepFocus(reinterpret_cast<uintptr_t>(focus));
  }
  bool StopEnabled() override { return f_.hwnd_ != 0 && IsWindowEnabled(H(f_.controls_[At(Part::kStopButton)])) != FALSE; }
  void AppendLine(const std::string& line) override {
    const HWND memo = H(f_.controls_[At(Part::kLogMemo)]);
    const int length = GetWindowTextLengthW(memo);
    std::wstring text = Widen(line);
    if (length > 0) text.insert(0, L"\r\n");
    SendMessageW(memo, EM_SETSEL, length, length);
    SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  }
  platform::WindowHandle Handle() override { return f_.Handle(); }
  void ProcessMessages() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      f_.Route(&msg);
    }
  }
  bool AskYesNo(const std::string& question) override {
    // The box enables its owner when it ends; a close's wait keeps it off.
    const bool was_enabled = f_.hwnd_ != 0 && IsWindowEnabled(H(f_.hwnd_));
    const bool yes = f_.AskQuestion(question);
    if (f_.hwnd_ != 0 && !was_enabled) EnableWindow(H(f_.hwnd_), FALSE);
    return yes;
  }

  // FrontEndView
  void SetText(Field field, const std::string& text) override {
    if (f_.hwnd_ == 0) return;
    switch (field) {
      case Field::kBacklog: f_.SetTextOf(At(Part::kDepthLabel), text); break;
      case Field::kProgress: {
        // A static control breaks lines at CR LF.
        std::string shown;
        for (char c : text) {
          if (c == '\n') shown += '\r';
          shown += c;
        }
        f_.SetTextOf(At(Part::kProgressLabel), shown);
        break;
      }
      case Field::kChannels: f_.SetTextOf(At(Part::kChEdit), text); break;
    }
  }
  void StartTimer(Timer timer, int period_ms) override {
    if (f_.hwnd_ != 0) SetTimer(H(f_.hwnd_), TimerId(timer), static_cast<UINT>(period_ms), nullptr);
  }
  void StopTimer(Timer timer) override {
    if (f_.hwnd_ != 0) KillTimer(H(f_.hwnd_), TimerId(timer));
  }
  void ShowErrorBox(const std::string& text) override { f_.ShowError(text); }
  void ClickStop() override { SendMessageW(H(f_.controls_[At(Part::kStopButton)]), BM_CLICK, 0, 0); }
  void BlockInput(bool block) override { EnableWindow(H(f_.hwnd_), block ? FALSE : TRUE); }
  // From the message loop, once the handlers running now have returned.
  void CloseSoon() override {
    if (f_.hwnd_ != 0) PostMessageW(H(f_.hwnd_), WM_CLOSE, 0, 0);
  }

 private:
  static UINT_PTR TimerId(Timer timer) { return timer == Timer::kBacklog ? kDepthTimer : kProgressTimer; }

  TMainForm& f_;
};

TMainForm::TMainForm() : view_(std::make_unique<WindowView>(*this)), front_end_(std::make_unique<FrontEnd>(*view_)) {
  RegisterClasses();
  // The frame is sized for the screen's DPI; once the window exists, its
  // own monitor's DPI decides (they differ for a per-monitor aware program
  // opening on a monitor of another DPI), and the client area is set to the
  // design's at that DPI below.
  dpi_ = ScreenDpi();
  // Sizeable, with system menu, minimise and maximise buttons, its own
  // task-bar button; the system chooses where it opens.
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
  RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const HWND hwnd = CreateWindowExW(ex_style, kFormClass, Widen(kWindowCaption).c_str(), style, CW_USEDEFAULT,
                                    CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                    nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    throw std::runtime_error("The main window could not be created (" +
                             platform::win32::SystemMessage(GetLastError()) + ")");
  }
  hwnd_ = reinterpret_cast<uintptr_t>(hwnd);
  dpi_ = WindowDpi(hwnd);
  font_ = reinterpret_cast<uintptr_t>(MakeWindowFont(dpi_));
  CreateControls();
  // The client area the design wants, whatever the frame turned out to be
  // (a menu-less window's caption height is the system's).
  RECT client;
  GetClientRect(hwnd, &client);
  if (client.right != Scale(kClientWidth) || client.bottom != Scale(kClientHeight)) {
    RECT outer;
    GetWindowRect(hwnd, &outer);
    SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left + Scale(kClientWidth) - client.right,
                 outer.bottom - outer.top + Scale(kClientHeight) - client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  LayOut();
  MainForm = this;
  platform::SetMainWindow(hwnd_);
  front_end_->Start();
  FormCreate();
}

TMainForm::~TMainForm() {
  destroy_expected_ = true;
  if (hwnd_ != 0) DestroyWindow(H(hwnd_));
  if (MainForm == this) MainForm = nullptr;
  // No control uses the font any more.
  if (font_ != 0) DeleteObject(reinterpret_cast<HFONT>(font_));
}

FrontEndView& TMainForm::View() { return *view_; }

int TMainForm::Scale(int pixels) const { return MulDiv(pixels, dpi_, 96); }

int TMainForm::FrameOf(app::Control group) {
  switch (group) {
    case Part::kGroupBox1: return kGroupBox1Frame;
    case Part::kRangeRadios: return kRangeFrame;
    case Part::kLogFormatRadios: return kLogFormatFrame;
    default: return -1;
  }
}

void TMainForm::CreateControls() {
  const DWORD child = WS_CHILD | WS_VISIBLE;
  const DWORD panel = child | WS_CLIPCHILDREN;
  // A group box frame is drawn over its container's background, which the
  // container must therefore paint beneath it.
  const DWORD group = child;
  const DWORD stop = WS_TABSTOP | WS_GROUP;
  // In creation order, which is the tab order: ControlPanel with its
  // children in their order, then LogMemo (app::Control's order). A group's
  // frame comes first in its container and clips its siblings out, so it
  // never paints over them.
  const ControlPlan plans[app::kControlCount] = {
      {kPanelClass, panel, WS_EX_CONTROLPARENT, -1},                                  // ControlPanel
      {kPanelClass, group, WS_EX_CONTROLPARENT, At(Part::kControlPanel)},             // GroupBox1
      {L"COMBOBOX", child | stop | CBS_DROPDOWNLIST | WS_VSCROLL, 0, At(Part::kGroupBox1)},  // DeviceCombo
      {kPanelClass, group, WS_EX_CONTROLPARENT, At(Part::kControlPanel)},             // RangeRadios
      {kPanelClass, panel, WS_EX_CONTROLPARENT, At(Part::kControlPanel)},             // Panel3
      {L"BUTTON", child | stop | BS_AUTOCHECKBOX, 0, At(Part::kPanel3)},              // DifferentialCheck
      {L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, At(Part::kPanel3)},  // Label3
      {L"EDIT", child | stop | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, At(Part::kPanel3)},  // ChEdit
      {L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, At(Part::kPanel3)},  // Label1
      {L"EDIT", child | stop | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, At(Part::kPanel3)},  // HzEdit
      {kPanelClass, group, WS_EX_CONTROLPARENT, At(Part::kControlPanel)},             // LogFormatRadios
      {kPanelClass, panel, WS_EX_CONTROLPARENT, At(Part::kControlPanel)},             // Panel2
      {L"BUTTON", child | stop | BS_DEFPUSHBUTTON, 0, At(Part::kPanel2)},             // GoButton
      {L"BUTTON", child | stop | BS_PUSHBUTTON | WS_DISABLED, 0, At(Part::kPanel2)},  // StopButton
      {L"STATIC", child | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, At(Part::kControlPanel)},  // DepthLabel
      {L"STATIC", child | SS_CENTER | SS_NOPREFIX, 0, At(Part::kControlPanel)},       // ProgressLabel
      {L"EDIT", child | stop | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL,
       WS_EX_CLIENTEDGE, -1},  // LogMemo
  };
  // A group's caption is on its container and its frame.
  auto text_of = [](Part c) -> std::string_view {
    switch (c) {
      case Part::kGroupBox1: return kDeviceCaption;
      case Part::kRangeRadios: return kRangeCaption;
      case Part::kDifferentialCheck: return kDifferentialCaption;
      case Part::kLabel3: return kChannelsCaption;
      case Part::kChEdit: return kChannelsDefault;
      case Part::kLabel1: return kSpeedCaption;
      case Part::kHzEdit: return kRateDefault;
      case Part::kLogFormatRadios: return kLogFormatCaption;
      case Part::kGoButton: return kGoCaption;
      case Part::kStopButton: return kStopCaption;
      default: return {};
    }
  };
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto font = reinterpret_cast<HFONT>(font_);
  auto make = [&](int slot, const wchar_t* cls, DWORD style, DWORD ex_style, HWND parent, std::string_view text) {
    const int control_id = slot == At(Part::kGoButton)     ? IDOK
                           : slot == At(Part::kStopButton) ? IDCANCEL
                                                           : kFirstId + slot;
    // A combo box's height is that of its open list; the closed box gets
    // its designed height from its item height below.
    const int height = slot == At(Part::kDeviceCombo) ? Scale(200) : Scale(20);
    const HWND w = CreateWindowExW(ex_style, cls, Widen(text).c_str(), style, 0, 0, Scale(20), height, parent,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)), instance, nullptr);
    SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    controls_[slot] = reinterpret_cast<uintptr_t>(w);
    return w;
  };
  for (size_t i = 0; i < app::kControlCount; ++i) {
    const auto c = static_cast<Part>(i);
    const ControlPlan& s = plans[i];
    const HWND parent = s.parent < 0 ? H(hwnd_) : H(controls_[s.parent]);
    const HWND made = make(At(c), s.cls, s.style, s.ex_style, parent, text_of(c));
    if (FrameOf(c) < 0) continue;
    make(FrameOf(c), L"BUTTON", child | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, made, text_of(c));
    if (c == Part::kGroupBox1) continue;
    // The group's items follow its frame: one column of radio buttons, the
    // first one starting the group. The checked one is the group's tab
    // stop: the system moves WS_TABSTOP with the check.
    const bool range = c == Part::kRangeRadios;
    const int first = range ? kRangeItem0 : kLogFormatItem0;
    const int count = range ? static_cast<int>(std::size(kRangeItems)) : static_cast<int>(std::size(kLogFormatItems));
    for (int item = 0; item < count; ++item) {
      const DWORD style = child | BS_AUTORADIOBUTTON | (item == 0 ? WS_GROUP : 0);
      make(first + item, L"BUTTON", style, 0, made, range ? kRangeItems[item] : kLogFormatItems[item]);
    }
    const int selected = range ? kRangeDefault : kLogFormatDefault;
    SendMessageW(H(controls_[first + selected]), BM_SETCHECK, BST_CHECKED, 0);
  }
  SendMessageW(H(controls_[At(Part::kDeviceCombo)]), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), Scale(kComboHeight) - 6);
  // No limit of the memo's own below the system's.
  SendMessageW(H(controls_[At(Part::kLogMemo)]), EM_SETLIMITTEXT, 0, 0);
}

void TMainForm::Place(int id, const Rect& r) {
  MoveWindow(H(controls_[id]), Scale(r.left), Scale(r.top), Scale(std::max(0, r.width)), Scale(std::max(0, r.height)),
             TRUE);
}

void TMainForm::LayOut() {
  // The design's places, in designed pixels scaled to the screen. A group's
  // frame fills its container; its inner area lies inside the etched line and
  // below the caption, whose height is the font's.
  class Target final : public LayoutTarget {
   public:
    Target(TMainForm& form, int caption) : f_(form), caption_(caption) {}
    Rect InnerArea(app::Control group) override {
      const Rect& box = placed_[Index(group)];
      return Rect{2, caption_ + 2, box.width - 4, box.height - caption_ - 4};
    }
    void Place(app::Control control, const Rect& place) override {
      placed_[Index(control)] = place;
      f_.Place(At(control), place);
      const int frame = FrameOf(control);
      if (frame >= 0) f_.Place(frame, Rect{0, 0, place.width, place.height});
    }
    void PlaceItem(app::Control group, int index, const Rect& place) override {
      f_.Place((group == Part::kRangeRadios ? kRangeItem0 : kLogFormatItem0) + index, place);
    }

   private:
    TMainForm& f_;
    const int caption_;
    Rect placed_[app::kControlCount];
  };
  TEXTMETRICW tm{};
  const HDC dc = GetDC(H(hwnd_));
  const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(font_));
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(H(hwnd_), dc);
  Target target(*this, MulDiv(tm.tmHeight, 96, dpi_));
  RECT client;
  GetClientRect(H(hwnd_), &client);
  // Designed pixels from here on: the client area at 96 dpi.
  LayOutWindow(MulDiv(client.right, 96, dpi_), MulDiv(client.bottom, 96, dpi_), top_aligned_, target);
}

void TMainForm::OnDpiChanged(int dpi, const void* suggested) {
  if (dpi <= 0 || hwnd_ == 0) return;
  dpi_ = dpi;
  // Every control takes the font made for the new DPI before the old one is
  // deleted.
  const HFONT old_font = reinterpret_cast<HFONT>(font_);
  const HFONT font = MakeWindowFont(dpi_);
  font_ = reinterpret_cast<uintptr_t>(font);
  for (const uintptr_t c : controls_) {
    if (c != 0) SendMessageW(H(c), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  if (old_font != nullptr) DeleteObject(old_font);
  SendMessageW(H(controls_[At(Part::kDeviceCombo)]), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), Scale(kComboHeight) - 6);
  // The system's suggestion keeps the window where it was on the screen it
  // moves to, at the size the new DPI gives it.
  if (suggested != nullptr) {
    const RECT& r = *static_cast<const RECT*>(suggested);
    SetWindowPos(H(hwnd_), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // WM_SIZE has laid the window out when its size changed; for the same
  // size the places change all the same.
  LayOut();
  RedrawWindow(H(hwnd_), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TMainForm::FormCreate() {
  top_aligned_ = true;
  LayOut();
  const HWND combo = H(controls_[At(Part::kDeviceCombo)]);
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

intptr_t TMainForm::HandleMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case platform::WM_QUEUEDEPTH:
      front_end_->WMQueueDepth(lparam);
      return 0;
    case platform::WM_LOGTEXT:
      front_end_->WMLogText(platform::TakeText(lparam));
      return 0;
    case WM_SIZE:
      if (controls_[At(Part::kLogMemo)] != 0) LayOut();
      return 0;
    case WM_DPICHANGED:
      // The window moved to a monitor of another DPI (or the monitor's
      // setting changed): the new DPI in both words of wparam.
      OnDpiChanged(HIWORD(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // Enter and Esc arrive as IDOK and IDCANCEL from the keyboard
      // navigation as well as from the buttons' own clicks; a disabled
      // button reacts to neither.
      if (id == IDOK && (code == BN_CLICKED || lparam == 0)) {
        if (IsWindowEnabled(H(controls_[At(Part::kGoButton)]))) front_end_->GoButtonClick();
        return 0;
      }
      if (id == IDCANCEL && (code == BN_CLICKED || lparam == 0)) {
        if (IsWindowEnabled(H(controls_[At(Part::kStopButton)]))) front_end_->StopButtonClick();
        return 0;
      }
      if (id == kFirstId + At(Part::kDifferentialCheck) && code == BN_CLICKED) {
        front_end_->DifferentialCheckClick();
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
        front_end_->TimerFired(FrontEndView::Timer::kBacklog);
      } else if (wparam == kProgressTimer) {
        front_end_->TimerFired(FrontEndView::Timer::kProgress);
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

void TMainForm::OnClose() {
  if (front_end_->Close() && hwnd_ != 0) {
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
  front_end_->Close();
}

void TMainForm::ShowError(const std::string& message) {
  MessageBoxW(H(hwnd_), Widen(message).c_str(), Widen(ErrorBoxTitle()).c_str(), MB_OK | MB_ICONERROR);
}

bool TMainForm::AskQuestion(const std::string& question) {
  return MessageBoxW(H(hwnd_), Widen(question).c_str(), Widen(ErrorBoxTitle()).c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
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
  for (size_t i = 0; i < app::kControlCount; ++i) {
    const auto c = static_cast<app::Control>(i);
    const std::string_view design_name = ControlName(c);
    if (name == design_name) return controls_[At(c)];
    if (FrameOf(c) >= 0 && name.starts_with(design_name) && name.substr(design_name.size()) == ".frame") {
      return controls_[FrameOf(c)];
    }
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

void TMainForm::SetTextOf(int id, const std::string& text) {
  SetWindowTextW(H(controls_[id]), Widen(text).c_str());
}

void TMainForm::EnableControl(app::Control control, bool enable) {
  const BOOL state = enable ? TRUE : FALSE;
  EnableWindow(H(controls_[At(control)]), state);
  if (control != Part::kRangeRadios) return;
  EnableWindow(H(controls_[kRangeFrame]), state);
  for (int i = 0; i < 7; ++i) EnableWindow(H(controls_[kRangeItem0 + i]), state);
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

void EndIfRunAbandoned(TMainForm& form, int status) {
  if (!form.WorkerAbandoned()) return;
  std::fputs("Logger: closed before the run had ended; data not yet written to the log was lost.\n", stderr);
  std::fflush(stderr);
  // The window is gone: the box has no owner, and is titled with the
  // program's name as ever.
  form.ShowError("Closed before the run had ended; data not yet written to the log was lost.");
  TerminateProcess(GetCurrentProcess(), status == 0 ? 1 : static_cast<UINT>(status));
}

}  // namespace app
