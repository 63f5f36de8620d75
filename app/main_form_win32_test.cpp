// The Windows main window on its real controls, against Zenvar.dll (the
// simulated board): the tests both windows run (window_test.cpp) through this
// window's controls, and the tests of what is this window's alone: its
// window classes, styles and font, the keyboard navigation, the error box,
// the notices it frees, the session's end, the window destroyed without a
// close and the process ended after a close gave up on a run. Every check
// reads the controls back through the system (GetWindowTextW, CB_GETLBTEXT,
// BM_GETCHECK, GetWindowRect, ...). Needs a display: under Wine an X server
// (scripts/windows starts Xvfb).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/run_control.h"
#include "app/main_form_win32.h"
#include "app/window_test.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "platform/notice.h"
#include "platform/win32_text.h"
#include "zenvar/zenvar_sim.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;
using testing::disk_open;
using testing::WaitForDisk;

HWND H(platform::WindowHandle handle) { return reinterpret_cast<HWND>(handle); }

std::string TextOf(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  text.resize(static_cast<size_t>(std::max(0, GetWindowTextW(w, text.data(), n + 1))));
  return Narrow(text);
}

std::string ClassOf(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return Narrow(name);
}

// A child's place relative to its parent's client area.
Rect PlaceOf(HWND w) {
  RECT r;
  GetWindowRect(w, &r);
  MapWindowPoints(nullptr, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

LONG_PTR StyleOf(HWND w) { return GetWindowLongPtrW(w, GWL_STYLE); }

// The window with its message boxes replaced by a record of their texts.
class RecordingForm : public TMainForm {
 public:
  std::vector<std::string> errors;
  std::vector<std::string> questions;
  // The answer to a question; yes when unset.
  std::function<bool()> answer;

 protected:
  void ShowError(const std::string& message) override { errors.push_back(message); }
  bool AskQuestion(const std::string& question) override {
    questions.push_back(question);
    return answer ? answer() : true;
  }
};

bool IsGroup(const std::string& name) {
  return name == "GroupBox1" || name == "RangeRadios" || name == "LogFormatRadios";
}

// The window under test, on the system's controls.
class Win32Window : public window_test::FormUnderTest<TMainForm, RecordingForm> {
 public:
  HWND Control(const std::string& name) {
    const HWND w = H(form_->Control(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  bool IsMainForm() override { return form_ != nullptr && MainForm == form_.get(); }
  bool MainFormSet() override { return MainForm != nullptr; }

  // A group's caption is its frame's.
  std::string Text(const std::string& control) override {
    return TextOf(Control(IsGroup(control) ? control + ".frame" : control));
  }
  void SetText(const std::string& control, const std::string& text) override {
    SetWindowTextW(Control(control), Widen(text).c_str());
  }
  bool Enabled(const std::string& control) override { return IsWindowEnabled(Control(control)) != FALSE; }
  bool Visible(const std::string& control) override { return IsWindowVisible(Control(control)) != FALSE; }
  bool Checked(const std::string& control) override {
    return SendMessageW(Control(control), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  void SetChecked(const std::string& control, bool checked) override {
    SendMessageW(Control(control), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  void UncheckAll(const std::string& group) override {
    for (int i = 0; form_->Control(group + "." + std::to_string(i)) != 0; ++i) {
      SetChecked(group + "." + std::to_string(i), false);
    }
  }
  void Choose(const std::string& item) override { Click(item); }
  void Click(const std::string& control) override { SendMessageW(Control(control), BM_CLICK, 0, 0); }

  std::string ParentName(const std::string& control) override {
    const HWND parent = GetParent(Control(control));
    if (parent == H(form_->Handle())) return std::string();
    for (size_t i = 0; i < kControlCount; ++i) {
      const std::string name(ControlName(static_cast<app::Control>(i)));
      if (H(form_->Control(name)) == parent) return name;
    }
    return "?" + ClassOf(parent);
  }
  Rect PlaceOf(const std::string& control) override { return app::PlaceOf(Control(control)); }
  Rect ClientArea() override {
    RECT client;
    GetClientRect(H(form_->Handle()), &client);
    return Rect{client.left, client.top, client.right - client.left, client.bottom - client.top};
  }
  void Resize(int width, int height) override {
    const HWND hwnd = H(form_->Handle());
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(StyleOf(hwnd)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
    SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump(20);
  }
  std::vector<std::string> TabOrder() override {
    const HWND hwnd = H(form_->Handle());
    auto name_of = [&](HWND w) -> std::string {
      for (const char* name : {"DeviceCombo", "DifferentialCheck", "ChEdit", "HzEdit", "GoButton", "StopButton",
                               "LogMemo"}) {
        if (w == Control(name)) return name;
      }
      for (const char* group : {"RangeRadios", "LogFormatRadios"}) {
        if (GetParent(w) == Control(group)) return group;
      }
      return "?" + ClassOf(w);
    };
    std::vector<std::string> order;
    const HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE);
    HWND w = first;
    for (int guard = 0; guard < 50 && w != nullptr; ++guard) {
      order.push_back(name_of(w));
      w = GetNextDlgTabItem(hwnd, w, FALSE);
      if (w == first) break;
    }
    return order;
  }

  std::vector<std::string> DeviceItems() override {
    const HWND combo = Control("DeviceCombo");
    std::vector<std::string> items;
    const auto count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      std::wstring item(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
      item.resize(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
      items.push_back(Narrow(item));
    }
    return items;
  }
  int SelectedDeviceItem() override {
    return static_cast<int>(SendMessageW(Control("DeviceCombo"), CB_GETCURSEL, 0, 0));  // CB_ERR is -1
  }
  std::vector<std::string> MemoLines() override {
    std::vector<std::string> lines;
    const std::string text = Text("LogMemo");
    if (text.empty()) return lines;
    size_t start = 0;
    for (;;) {
      const size_t end = text.find("\r\n", start);
      lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return lines;
  }

  // Processes messages through the window.
  void Pump(int ms) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (form_) form_->View().ProcessMessages();
      Sleep(2);
    } while (std::chrono::steady_clock::now() < until);
  }

  std::vector<std::string> Errors() override { return Recorded().errors; }
  std::vector<std::string> Questions() override { return Recorded().questions; }
  // A message box is a dialog of the system's class owned by the window.
  bool BoxOpen() override {
    const HWND box = FindWindowW(L"#32770", nullptr);
    return box != nullptr && GetWindow(box, GW_OWNER) == H(form_->Handle());
  }
  void Close() override { form_->Close(); }
  void PostClose() override { PostMessageW(H(form_->Handle()), WM_CLOSE, 0, 0); }
  bool Open() override { return form_->Alive() && IsWindowVisible(H(form_->Handle())); }

 private:
  void Show() override {
    form_->Show();
    Pump(20);
  }
};

}  // namespace

namespace window_test {
std::unique_ptr<WindowUnderTest> MakeWindowUnderTest() { return std::make_unique<Win32Window>(); }
}  // namespace window_test

namespace {

// The tests of this window alone.
class MainFormTest : public window_test::ToolkitTest<Win32Window> {
 protected:
  HWND Control(const char* name) { return Q().Control(name); }
  std::string Text(const char* name) { return TextOf(Control(name)); }
  void SetText(const char* name, const std::string& text) { W().SetText(name, text); }
  bool Enabled(const char* name) { return W().Enabled(name); }
};

// ---------------------------------------------------------------------------
// The designed window.

TEST_F(MainFormTest, ControlsAreOfTheirDesignedClassesAndGroupsHaveTheirFrames) {
  MakeForm();
  for (const auto& row : window_cases::kDesignedControls) {
    EXPECT_STRCASEEQ(ClassOf(Control(row.name)).c_str(), row.win32_class) << row.name;
  }
  // A group is a panel holding its frame (a group box button), which fills
  // it.
  struct Row {
    const char* group;
    Rect place;
  };
  for (const Row& row : {Row{"GroupBox1", {0, 0, 294, 38}}, Row{"RangeRadios", {0, 0, 294, 112}},
                         Row{"LogFormatRadios", {0, 0, 294, 88}}}) {
    SCOPED_TRACE(row.group);
    const HWND frame = Control((std::string(row.group) + ".frame").c_str());
    EXPECT_STRCASEEQ(ClassOf(frame).c_str(), "Button");
    EXPECT_EQ(StyleOf(frame) & BS_TYPEMASK, BS_GROUPBOX);
    EXPECT_EQ(GetParent(frame), Control(row.group));
    EXPECT_EQ(app::PlaceOf(frame), row.place);
    EXPECT_TRUE(IsWindowVisible(frame));
  }
}

TEST_F(MainFormTest, DeviceComboIsAlignedToTheTopOfTheGroupBoxInnerArea) {
  MakeForm();
  const HWND combo = Control("DeviceCombo");
  EXPECT_EQ(GetParent(combo), Control("GroupBox1"));
  EXPECT_STRCASEEQ(ClassOf(combo).c_str(), "ComboBox");
  EXPECT_EQ(StyleOf(combo) & 3, CBS_DROPDOWNLIST);
  const Rect place = PlaceOf(combo);
  // Below the caption and inside the etched frame, spanning the inner width,
  // and not cut by the 38-pixel box.
  EXPECT_GT(place.top, 8);
  EXPECT_EQ(place.left, 2);
  EXPECT_EQ(place.width, 290);
  EXPECT_EQ(place.height, 21);
  EXPECT_LE(place.top + place.height, 38 - 1);
}

TEST_F(MainFormTest, RadioItemsStackInsideTheirGroupsWithoutOverlap) {
  MakeForm();
  struct Row {
    const char* group;
    int count;
    int height;
  };
  for (const Row& row : {Row{"RangeRadios", 7, 112}, Row{"LogFormatRadios", 5, 88}}) {
    int previous_bottom = 0;
    for (int i = 0; i < row.count; ++i) {
      const std::string name = std::string(row.group) + "." + std::to_string(i);
      SCOPED_TRACE(name);
      const HWND item = Control(name.c_str());
      EXPECT_EQ(GetParent(item), Control(row.group));
      const Rect r = PlaceOf(item);
      EXPECT_EQ(r.left, 8);
      EXPECT_GE(r.height, 13);
      EXPECT_GE(r.top, previous_bottom);
      EXPECT_LE(r.top + r.height, row.height - 2);
      previous_bottom = r.top + r.height;
      EXPECT_EQ(StyleOf(item) & BS_TYPEMASK, BS_AUTORADIOBUTTON);
      EXPECT_EQ((StyleOf(item) & WS_GROUP) != 0, i == 0);
    }
  }
}

// EnumFontFamiliesExW's callback: sets *(bool*)p when "MS Sans Serif" is met.
int CALLBACK NoteDesignedFont(const LOGFONTW* f, const TEXTMETRICW*, DWORD, LPARAM p) {
  if (_wcsicmp(f->lfFaceName, L"MS Sans Serif") == 0) *reinterpret_cast<bool*>(p) = true;
  return 1;
}

TEST_F(MainFormTest, WindowCaptionStylesFontAndBackground) {
  MakeForm();
  const HWND hwnd = H(form()->Handle());
  EXPECT_EQ(TextOf(hwnd), "A/D Logging Demo");
  const LONG_PTR style = StyleOf(hwnd);
  for (LONG_PTR bit : {WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_CAPTION}) {
    EXPECT_EQ(style & bit, bit) << std::hex << bit;
  }
  EXPECT_NE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  EXPECT_EQ(GetParent(hwnd), nullptr);
  EXPECT_EQ(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
  // One font for every control: "MS Sans Serif" of height -11, and the
  // system has it (the face a device context reports is the one it uses).
  const auto font = reinterpret_cast<HFONT>(SendMessageW(Control("ChEdit"), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW lf{};
  ASSERT_NE(GetObjectW(font, sizeof lf, &lf), 0);
  EXPECT_EQ(Narrow(lf.lfFaceName), "MS Sans Serif");
  EXPECT_EQ(lf.lfHeight, -11);
  const HDC dc = GetDC(hwnd);
  const HGDIOBJ old = SelectObject(dc, font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, face);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  // Where the system has the font it is used; elsewhere (Wine) the system's
  // substitute, which must be a real face.
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  wcscpy(wanted.lfFaceName, L"MS Sans Serif");
  bool installed = false;
  const HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(screen, &wanted, &NoteDesignedFont, reinterpret_cast<LPARAM>(&installed), 0);
  ReleaseDC(nullptr, screen);
  if (installed) {
    EXPECT_EQ(Narrow(face), "MS Sans Serif");
  } else {
    EXPECT_FALSE(Narrow(face).empty());
  }
  for (const char* name : {"LogMemo", "DeviceCombo", "RangeRadios.0", "GoButton", "DepthLabel", "Label1",
                           "RangeRadios.frame"}) {
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)), font) << name;
  }
}

TEST_F(MainFormTest, ControlsTakeTheirDesignedStyles) {
  MakeForm();
  EXPECT_EQ(form()->Control("RangeRadios.7"), 0u);
  EXPECT_EQ(form()->Control("LogFormatRadios.5"), 0u);
  EXPECT_EQ(StyleOf(Control("DifferentialCheck")) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  for (const char* label : {"Label3", "Label1", "DepthLabel"}) {
    EXPECT_EQ(StyleOf(Control(label)) & SS_TYPEMASK, SS_CENTER) << label;
    EXPECT_NE(StyleOf(Control(label)) & SS_CENTERIMAGE, 0) << label;  // vertically centred
  }
  // Go is the default button (IDOK, Enter), Stop the cancel button (IDCANCEL,
  // Esc).
  EXPECT_EQ(StyleOf(Control("GoButton")) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetDlgCtrlID(Control("GoButton")), IDOK);
  EXPECT_EQ(GetDlgCtrlID(Control("StopButton")), IDCANCEL);
  const LONG_PTR memo = StyleOf(Control("LogMemo"));
  EXPECT_NE(memo & ES_MULTILINE, 0);
  EXPECT_NE(memo & WS_VSCROLL, 0);
  EXPECT_EQ(memo & ES_READONLY, 0);
}

// The window moved to a monitor of another DPI (WM_DPICHANGED, the new DPI
// and the system's suggested rectangle): it takes that rectangle (as far as
// the screen lets a window grow: this one's may be smaller than the
// monitor it stands for), every control the designed font at the new DPI,
// and every control its designed place scaled to the new DPI, ControlPanel
// and LogMemo for the client area it got; back at 96 dpi, the design's own
// places.
TEST_F(MainFormTest, WmDpiChangedLaysTheWindowOutForTheNewDpi) {
  MakeForm();
  const HWND hwnd = H(form()->Handle());
  for (const int dpi : {144, 120, 192, 96}) {
    SCOPED_TRACE(dpi);
    auto scale = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };
    auto scaled = [&](const Rect& r) { return Rect{scale(r.left), scale(r.top), scale(r.width), scale(r.height)}; };
    // The frame as it is, around the design's client area at the new DPI,
    // and moved a little, as the system suggests it.
    RECT outer, client;
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    const int frame_width = (outer.right - outer.left) - client.right;
    const int frame_height = (outer.bottom - outer.top) - client.bottom;
    RECT suggested{outer.left + 7, outer.top + 3, 0, 0};
    suggested.right = suggested.left + scale(kClientWidth) + frame_width;
    suggested.bottom = suggested.top + scale(kClientHeight) + frame_height;
    EXPECT_EQ(SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested)), 0);
    RECT now;
    GetWindowRect(hwnd, &now);
    const int height = std::min<int>(suggested.bottom - suggested.top, GetSystemMetrics(SM_CYMAXTRACK));
    EXPECT_EQ((Rect{now.left, now.top, now.right - now.left, now.bottom - now.top}),
              (Rect{suggested.left, suggested.top, suggested.right - suggested.left, height}));
    const Rect area = W().ClientArea();
    EXPECT_EQ(area.width, scale(kClientWidth));
    // The client area in designed pixels, and the places the design gives
    // ControlPanel and LogMemo in it.
    const int design_height = MulDiv(area.height, 96, dpi);
    EXPECT_EQ(PlaceOf(Control("ControlPanel")),
              scaled({kClientWidth - kControlPanelWidth, 0, kControlPanelWidth, design_height}));
    EXPECT_EQ(PlaceOf(Control("LogMemo")), scaled({0, 0, kClientWidth - kControlPanelWidth, design_height}));
    for (const auto& row : window_cases::kDesignedControls) {
      if (row.parent == nullptr) continue;  // ControlPanel and LogMemo: above
      EXPECT_EQ(PlaceOf(Control(row.name)), scaled(row.place)) << row.name;
    }
    EXPECT_EQ(PlaceOf(Control("DeviceCombo")).height, scale(kComboHeight));
    // One font, "MS Sans Serif" 8 points at the new DPI, on every control.
    const auto font = reinterpret_cast<HFONT>(SendMessageW(Control("ChEdit"), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW lf{};
    ASSERT_NE(GetObjectW(font, sizeof lf, &lf), 0);
    EXPECT_EQ(Narrow(lf.lfFaceName), "MS Sans Serif");
    EXPECT_EQ(lf.lfHeight, -MulDiv(8, dpi, 72));
    for (const char* name : {"LogMemo", "DeviceCombo", "RangeRadios.0", "RangeRadios.frame", "LogFormatRadios.4",
                             "GoButton", "StopButton", "DepthLabel", "ProgressLabel", "Label1", "HzEdit",
                             "DifferentialCheck"}) {
      EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)), font) << name;
    }
  }
  // At 96 dpi again, the window is the design's.
  EXPECT_EQ(W().ClientArea(), (Rect{0, 0, kClientWidth, kClientHeight}));
  for (const auto& row : window_cases::kDesignedControls) EXPECT_EQ(PlaceOf(Control(row.name)), row.place) << row.name;
}

// ---------------------------------------------------------------------------
// Notices.

TEST_F(MainFormTest, TextNoticesLeftInTheQueueAreFreedWithTheWindow) {
  MakeForm();
  const platform::WindowHandle handle = form()->Handle();
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) platform::PostText(handle, "undelivered " + std::to_string(i));
  });
  sender.join();
  TMainForm* form = Q().form();
  DestroyWindow(H(handle));  // no message processed in between
  EXPECT_FALSE(form->Alive());
  EXPECT_EQ(form->TextsFreedAtDestroy(), 20u);
  // Refused: the window is gone, and PostText frees the string itself.
  EXPECT_FALSE(platform::PostText(handle, "after"));
  EXPECT_FALSE(platform::PostNotice(handle, platform::WM_QUEUEDEPTH, 0, 1));
  Q().Destroy();
}

// ---------------------------------------------------------------------------
// The error box.

// Finds the message box owned by owner and titled title, reads it and closes
// it with OK; on its own thread while the box's own loop runs.
struct SeenBox {
  std::string text;
  bool has_icon = false;
  bool has_ok = false;
  int buttons = 0;
};
// EnumChildWindows's callback: notes one control of the box in *(SeenBox*)p.
BOOL CALLBACK NoteBoxChild(HWND child, LPARAM p) {
  auto& s = *reinterpret_cast<SeenBox*>(p);
  const std::string cls = ClassOf(child);
  const LONG_PTR style = StyleOf(child);
  if (_stricmp(cls.c_str(), "Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      s.has_icon = s.has_icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
    } else if (!TextOf(child).empty()) {
      s.text = TextOf(child);
    }
  } else if (_stricmp(cls.c_str(), "Button") == 0 && IsWindowVisible(child)) {
    ++s.buttons;
    if (GetDlgCtrlID(child) == IDOK) s.has_ok = true;
  }
  return TRUE;
}

void CloseBox(HWND owner, const std::wstring& title, SeenBox& seen, std::atomic<bool>& found) {
  for (int i = 0; i < 20000 && !found.load(); ++i) {
    const HWND box = FindWindowW(L"#32770", title.c_str());
    if (box != nullptr && GetWindow(box, GW_OWNER) == owner) {
      EnumChildWindows(box, &NoteBoxChild, reinterpret_cast<LPARAM>(&seen));
      found.store(true);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return;
    }
    Sleep(1);
  }
}

TEST_F(MainFormTest, ErrorBoxIsAnErrorMessageBoxTitledWithTheProgramName) {
  MakeForm<TMainForm>();
  EXPECT_EQ(TMainForm::ErrorBoxTitle(), "app_tests");
  SetText("ChEdit", "abc");
  SeenBox seen;
  std::atomic<bool> found{false};
  std::thread closer(CloseBox, H(form()->Handle()), std::wstring(L"app_tests"), std::ref(seen), std::ref(found));
  Click("GoButton");  // returns once the box is closed
  closer.join();
  ASSERT_TRUE(found.load());
  EXPECT_EQ(seen.text, "'abc' is not a valid integer value.");
  EXPECT_TRUE(seen.has_icon);
  EXPECT_TRUE(seen.has_ok);
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(Enabled("GoButton"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---------------------------------------------------------------------------
// Keys, through the system's keyboard navigation of the window.

TEST_F(MainFormTest, EnterClicksGoEscClicksStopAndAccessKeysWhileEnabled) {
  struct Row {
    const char* what;
    const char* focus;
    UINT message;  // WM_KEYDOWN or WM_SYSCHAR (Alt+letter)
    WPARAM key;
    bool go_enabled, stop_enabled;
    size_t go_clicks;
    bool stop_click;
  };
  const Row rows[] = {
      {"Return in ChEdit", "ChEdit", WM_KEYDOWN, VK_RETURN, true, false, 1, false},
      {"Return on the check box", "DifferentialCheck", WM_KEYDOWN, VK_RETURN, true, false, 1, false},
      {"Return with Go disabled", "ChEdit", WM_KEYDOWN, VK_RETURN, false, false, 0, false},
      {"Return in LogMemo is a new line", "LogMemo", WM_KEYDOWN, VK_RETURN, true, false, 0, false},
      {"Esc in ChEdit", "ChEdit", WM_KEYDOWN, VK_ESCAPE, false, true, 0, true},
      {"Esc with Stop disabled", "ChEdit", WM_KEYDOWN, VK_ESCAPE, true, false, 0, false},
      {"Alt+G", "ChEdit", WM_SYSCHAR, 'g', true, false, 1, false},
      {"Alt+G with Go disabled", "ChEdit", WM_SYSCHAR, 'g', false, false, 0, false},
      {"Alt+S", "ChEdit", WM_SYSCHAR, 's', false, true, 0, true},
      {"Alt+S with Stop disabled", "HzEdit", WM_SYSCHAR, 's', true, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeForm();
    // Go rejects this text, so a click shows up as an error, not a run.
    SetText("ChEdit", "abc");
    form()->View().EnableSettings(row.go_enabled);
    form()->View().EnableStop(row.stop_enabled);
    zenvar_sim::ClearCallLog();
    const HWND focus = Control(row.focus);
    SetFocus(focus);
    ASSERT_EQ(GetFocus(), focus);
    const LPARAM flags = row.message == WM_SYSCHAR ? (1 << 29) | 1 : 1;
    PostMessageW(focus, row.message, row.key, flags);
    if (row.message == WM_KEYDOWN) PostMessageW(focus, WM_KEYUP, row.key, flags | (3u << 30));
    Pump(150);
    ASSERT_EQ(Recording().errors.size(), row.go_clicks);
    if (row.go_clicks == 1) {
      EXPECT_EQ(Recording().errors[0], "'abc' is not a valid integer value.");
    }
    // Stop ran: it ends by enabling the settings and disabling Stop, and it
    // sends the DMA stop command.
    const auto calls = zenvar_sim::CallLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PIO_DMAPiongControl(0,10)"), row.stop_click ? 1 : 0);
    if (row.stop_click) {
      EXPECT_TRUE(Enabled("GoButton"));
      EXPECT_FALSE(Enabled("StopButton"));
    }
    // No key of these types into an edit, a disabled button's access key
    // included.
    EXPECT_EQ(Text("ChEdit"), "abc");
    EXPECT_EQ(Text("HzEdit"), "100000");
  }
}

TEST_F(MainFormTest, TheFocusMovesOnWhenGoDisablesItsControlSoEscStopsTheRun) {
  MakeForm();
  SetFocus(Control("DeviceCombo"));
  ASSERT_EQ(GetFocus(), Control("DeviceCombo"));
  PostMessageW(Control("DeviceCombo"), WM_KEYDOWN, VK_RETURN, 1);
  ASSERT_TRUE(WaitUntil([&] { return acquisition::DataThread != nullptr; })) << MemoJoined();
  // DeviceCombo is disabled now: the next enabled control in tab order has
  // the focus.
  EXPECT_EQ(GetFocus(), Control("ChEdit"));
  Pump(200);
  PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 1);
  ASSERT_TRUE(WaitUntil([&] { return acquisition::DataThread == nullptr; })) << MemoJoined();
  EXPECT_TRUE(Enabled("GoButton"));
  EXPECT_FALSE(Enabled("StopButton"));
  // Stop disabled itself while it had the focus (Esc keeps it where it is,
  // on ChEdit); either way a control has it.
  EXPECT_NE(GetFocus(), nullptr);
  EXPECT_TRUE(IsChild(H(form()->Handle()), GetFocus()));
}

// ---------------------------------------------------------------------------
// Closing.

// The window whose error box writes its text on standard error, where a
// death test reads it.
class BoxOnStderrForm : public RecordingForm {
 protected:
  void ShowError(const std::string& message) override {
    std::fprintf(stderr, "box: %s\n", message.c_str());
    std::fflush(stderr);
  }
};

// The close that gives up on a run whose log no longer grows, in a child
// process (a death test): one line on standard error, the same words in the
// error box (a GUI program has no console), exit status 1, and the
// still-running writer does not keep the process alive.
TEST_F(MainFormTest, GivingUpOnAStalledRunEndsTheProcessWithStatus1) {
  EXPECT_EXIT(
      {
        disk_open.store(false);  // never opens: the writer stays in its write
        logging::SetBeforeWriteHook(&WaitForDisk);
        RecordingForm& form = MakeForm<BoxOnStderrForm>("pattern=counter");
        SetText("HzEdit", "2000000");
        StartRun(logging::kFormatRaw);
        WaitUntil([&] { return Text("DepthLabel").rfind("Backed Up ", 0) == 0; });
        form.answer = [] { return true; };
        form.SetCloseStallMs(200);
        form.Close();
        if (form.questions.size() == 1 && form.WorkerAbandoned()) EndIfRunAbandoned(form, 0);
        std::fprintf(stderr, "not abandoned\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(
          ::testing::HasSubstr("Logger: closed before the run had ended; data not yet written to the log was lost.\n"),
          ::testing::HasSubstr("box: Closed before the run had ended; data not yet written to the log was lost.\n")));
}

// The "Raw" logs in dir.
std::vector<fs::path> RawLogsIn(const fs::path& dir) {
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, " Raw.bin") == 0) logs.push_back(entry.path());
  }
  return logs;
}

// The record beside a run's log, as text.
std::string RecordOf(const fs::path& log) { return logging_testing::ReadFile(log.string() + ".json"); }

// The session's end: WM_QUERYENDSESSION lets it end and changes nothing;
// WM_ENDSESSION of a session that does end closes the window, the run ended
// and its record complete before the message returns (the process ends
// after it); a session end called off changes nothing.
TEST_F(MainFormTest, TheSessionsEndClosesTheWindowBeforeItsMessageReturns) {
  struct Row {
    const char* name;
    UINT message;
    WPARAM wparam;
    LRESULT answer;
    bool closes;
  };
  const Row rows[] = {
      {"WM_QUERYENDSESSION", WM_QUERYENDSESSION, 0, TRUE, false},
      {"WM_ENDSESSION, called off", WM_ENDSESSION, FALSE, 0, false},
      {"WM_ENDSESSION", WM_ENDSESSION, TRUE, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    MakeForm("pattern=counter");
    StartRun(logging::kFormatRaw);
    Pump(300);
    EXPECT_EQ(SendMessageW(H(form()->Handle()), r.message, r.wparam, 0), r.answer);
    const auto files = RawLogsIn(dir_);
    ASSERT_EQ(files.size(), 1u);
    if (!r.closes) {
      EXPECT_TRUE(form()->Alive());
      EXPECT_NE(acquisition::DataThread, nullptr);
      EXPECT_NE(RecordOf(files[0]).find("\"complete\": false"), std::string::npos) << RecordOf(files[0]);
      Click("StopButton");
      continue;
    }
    EXPECT_FALSE(form()->Alive());
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_FALSE(form()->WorkerAbandoned());
    const std::string record = RecordOf(files[0]);
    EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
    EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
    const auto size = fs::file_size(files[0]);
    EXPECT_GT(size, 0u);
    EXPECT_NE(record.find("\"bytes_written\": " + std::to_string(size)), std::string::npos) << record;
  }
}

// DestroyWindow without a close (from elsewhere in the process): the run
// ends as at a close before the window goes.
TEST_F(MainFormTest, AWindowDestroyedWithoutACloseEndsTheRunFirst) {
  MakeForm("pattern=counter");
  StartRun(logging::kFormatRaw);
  Pump(300);
  DestroyWindow(H(form()->Handle()));
  EXPECT_FALSE(form()->Alive());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(form()->WorkerAbandoned());
  const auto files = RawLogsIn(dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::string record = RecordOf(files[0]);
  EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
  EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
}

}  // namespace
}  // namespace app
