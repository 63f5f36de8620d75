// The Windows main window on its real controls, against Zenvar.dll (the
// simulated board). Every check reads the controls back through the system
// (GetWindowTextW, CB_GETLBTEXT, BM_GETCHECK, GetWindowRect, ...). Needs a
// display: under Wine an X server (scripts/windows starts Xvfb). Every test
// builds a fresh window in its own temporary working folder, so that log
// files land there and are removed afterwards.
//
// LOGGER_WINDOW_LOGS, when set to a folder, receives a copy of the logs (and
// records) of the Go-to-Stop runs, for comparing them with the Linux build's
// (scripts/windows).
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"
#include "app/main_form_win32.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "platform/notice.h"
#include "platform/win32_text.h"
#include "zenvar/zenvar_sim.h"

namespace acquisition {
// For the failure messages of the place checks.
void PrintTo(const Rect& r, std::ostream* out) { *out << r.left << "," << r.top << " " << r.width << "x" << r.height; }
}  // namespace acquisition

namespace app {
namespace {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;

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
acquisition::Rect PlaceOf(HWND w) {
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
  using TMainForm::close_stall_ms_;

 protected:
  void ShowError(const std::string& message) override { errors.push_back(message); }
  bool AskQuestion(const std::string& question) override {
    questions.push_back(question);
    return answer ? answer() : true;
  }
};

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("logger-window-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ASSERT_TRUE(zenvar_sim::Configure(""));
  }

  void TearDown() override {
    // A failed test may leave a run behind; closing the window ends it.
    if (form_ && form_->Alive()) form_->Close();
    form_.reset();
    acquisition::DataThread.reset();
    zenvar_sim::Configure("");
    fs::current_path(old_dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh shown window on a simulator configured with settings.
  template <typename Form = RecordingForm>
  Form& MakeForm(const std::string& settings = "") {
    std::string error;
    EXPECT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    form_.reset();
    auto form = std::make_unique<Form>();
    Form& ref = *form;
    form_ = std::move(form);
    form_->Show();
    Pump(20);
    return ref;
  }
  RecordingForm& Recording() { return static_cast<RecordingForm&>(*form_); }

  HWND Control(const char* name) {
    const HWND w = H(form_->Control(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string Text(const char* name) { return TextOf(Control(name)); }
  void SetText(const char* name, const std::string& text) { SetWindowTextW(Control(name), Widen(text).c_str()); }
  bool Enabled(const char* name) { return IsWindowEnabled(Control(name)) != FALSE; }
  bool Checked(const char* name) { return SendMessageW(Control(name), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  void Click(const char* name) { SendMessageW(Control(name), BM_CLICK, 0, 0); }
  std::vector<std::string> MemoLines() {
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
  bool MemoHas(const std::string& line) {
    const auto lines = MemoLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string MemoJoined() {
    std::string all;
    for (const auto& l : MemoLines()) all += l + " | ";
    return all;
  }
  std::vector<std::string> ComboItems() {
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

  // Processes messages through the window for ms milliseconds.
  void Pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (form_) form_->ProcessMessages();
      Sleep(2);
    } while (std::chrono::steady_clock::now() < until);
  }
  // Processes messages until done() holds; false after timeout_ms.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump(5);
    }
    return true;
  }

  std::vector<fs::path> FilesInDir() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".json") files.push_back(entry.path());  // the runs' records
    }
    return files;
  }
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void StartRun(int log_format) {
    SendMessageW(Control(("LogFormatRadios." + std::to_string(log_format)).c_str()), BM_CLICK, 0, 0);
    ASSERT_EQ(form_->LogFormatItemIndex(), log_format);
    Click("GoButton");
    ASSERT_NE(acquisition::DataThread, nullptr) << MemoJoined();
    ASSERT_TRUE(Enabled("StopButton"));
  }

  fs::path old_dir_;
  fs::path dir_;
  std::unique_ptr<TMainForm> form_;
};

// ---------------------------------------------------------------------------
// The designed window.

TEST_F(MainFormTest, ControlsHaveTheirDesignedClassParentPlaceAndSize) {
  MakeForm();
  RECT client;
  GetClientRect(H(form_->Handle()), &client);
  EXPECT_EQ(client.right, 446);
  EXPECT_EQ(client.bottom, 532);
  struct Row {
    const char* name;
    const char* cls;
    const char* parent;  // nullptr: the window
    acquisition::Rect place;
  };
  const Row rows[] = {
      {"ControlPanel", "LoggerPanel", nullptr, {152, 0, 294, 532}},
      {"LogMemo", "Edit", nullptr, {0, 0, 152, 532}},
      {"GroupBox1", "LoggerPanel", "ControlPanel", {0, 0, 294, 38}},
      {"GroupBox1.frame", "Button", "GroupBox1", {0, 0, 294, 38}},
      {"RangeRadios", "LoggerPanel", "ControlPanel", {0, 38, 294, 112}},
      {"RangeRadios.frame", "Button", "RangeRadios", {0, 0, 294, 112}},
      {"Panel3", "LoggerPanel", "ControlPanel", {0, 150, 294, 96}},
      {"DifferentialCheck", "Button", "Panel3", {0, 0, 294, 16}},
      {"Label3", "Static", "Panel3", {0, 16, 294, 17}},
      {"ChEdit", "Edit", "Panel3", {8, 35, 278, 21}},
      {"Label1", "Static", "Panel3", {0, 56, 294, 17}},
      {"HzEdit", "Edit", "Panel3", {8, 72, 278, 21}},
      {"LogFormatRadios", "LoggerPanel", "ControlPanel", {0, 246, 294, 88}},
      {"LogFormatRadios.frame", "Button", "LogFormatRadios", {0, 0, 294, 88}},
      {"Panel2", "LoggerPanel", "ControlPanel", {0, 334, 294, 51}},
      {"GoButton", "Button", "Panel2", {6, 6, 120, 24}},
      {"StopButton", "Button", "Panel2", {166, 6, 120, 24}},
      {"DepthLabel", "Static", "ControlPanel", {0, 385, 294, 17}},
      {"ProgressLabel", "Static", "ControlPanel", {0, 402, 294, 72}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HWND w = Control(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STRCASEEQ(ClassOf(w).c_str(), row.cls);
    EXPECT_EQ(GetParent(w), row.parent == nullptr ? H(form_->Handle()) : Control(row.parent));
    EXPECT_EQ(PlaceOf(w), row.place);
    EXPECT_TRUE(IsWindowVisible(w));
  }
}

TEST_F(MainFormTest, DeviceComboIsAlignedToTheTopOfTheGroupBoxInnerArea) {
  MakeForm();
  const HWND combo = Control("DeviceCombo");
  EXPECT_EQ(GetParent(combo), Control("GroupBox1"));
  EXPECT_STRCASEEQ(ClassOf(combo).c_str(), "ComboBox");
  EXPECT_EQ(StyleOf(combo) & 3, CBS_DROPDOWNLIST);
  const acquisition::Rect place = PlaceOf(combo);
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
      const acquisition::Rect r = PlaceOf(item);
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

TEST_F(MainFormTest, ResizingKeepsControlPanelAtTheRightEdgeAndGivesTheRestToLogMemo) {
  MakeForm();
  struct Row {
    int width, height;
    acquisition::Rect panel, memo;
  };
  const Row rows[] = {
      {800, 600, {506, 0, 294, 600}, {0, 0, 506, 600}},
      {300, 200, {6, 0, 294, 200}, {0, 0, 6, 200}},
      {446, 532, {152, 0, 294, 532}, {0, 0, 152, 532}},
  };
  const HWND hwnd = H(form_->Handle());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    RECT frame{0, 0, row.width, row.height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(StyleOf(hwnd)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
    SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump(20);
    RECT client;
    GetClientRect(hwnd, &client);
    ASSERT_EQ(client.right, row.width);
    ASSERT_EQ(client.bottom, row.height);
    EXPECT_EQ(PlaceOf(Control("ControlPanel")), row.panel);
    EXPECT_EQ(PlaceOf(Control("LogMemo")), row.memo);
    // The stacked children keep their designed places inside the panel.
    EXPECT_EQ(PlaceOf(Control("DepthLabel")), (acquisition::Rect{0, 385, 294, 17}));
    EXPECT_EQ(PlaceOf(Control("HzEdit")), (acquisition::Rect{8, 72, 278, 21}));
  }
}

// EnumFontFamiliesExW's callback: sets *(bool*)p when "MS Sans Serif" is met.
int CALLBACK NoteDesignedFont(const LOGFONTW* f, const TEXTMETRICW*, DWORD, LPARAM p) {
  if (_wcsicmp(f->lfFaceName, L"MS Sans Serif") == 0) *reinterpret_cast<bool*>(p) = true;
  return 1;
}

TEST_F(MainFormTest, WindowCaptionStylesFontAndBackground) {
  MakeForm();
  const HWND hwnd = H(form_->Handle());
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

TEST_F(MainFormTest, ControlsShowTheirDesignedDefaults) {
  MakeForm();
  struct TextRow {
    const char* name;
    const char* text;
  };
  const TextRow texts[] = {
      {"GroupBox1.frame", "Device"},
      {"RangeRadios.frame", "Range"},
      {"RangeRadios.0", "\u00B112V"},
      {"RangeRadios.1", "\u00B15V"},
      {"RangeRadios.2", "\u00B12.5V"},
      {"RangeRadios.3", "\u00B11.25V"},
      {"RangeRadios.4", "\u00B1.625V"},
      {"RangeRadios.5", "\u00B1.3125V"},
      {"RangeRadios.6", "\u00B110V"},
      {"DifferentialCheck", "Differential"},
      {"Label3", "Channels"},
      {"ChEdit", "8"},
      {"Label1", "Speed (decimal Hz)"},
      {"HzEdit", "100000"},
      {"LogFormatRadios.frame", "Log Format"},
      {"LogFormatRadios.0", "None"},
      {"LogFormatRadios.1", "Raw"},
      {"LogFormatRadios.2", "Single Sample"},
      {"LogFormatRadios.3", "All Channels"},
      {"LogFormatRadios.4", "Clear All"},
      {"GoButton", "&Go"},
      {"StopButton", "&Stop"},
      {"DepthLabel", ""},
      {"LogMemo", ""},
  };
  for (const TextRow& row : texts) EXPECT_EQ(Text(row.name), row.text) << row.name;
  EXPECT_EQ(form_->Control("RangeRadios.7"), 0u);
  EXPECT_EQ(form_->Control("LogFormatRadios.5"), 0u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Checked(("RangeRadios." + std::to_string(i)).c_str()), i == 1) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Checked(("LogFormatRadios." + std::to_string(i)).c_str()), i == 3) << i;
  EXPECT_EQ(form_->RangeItemIndex(), 1);
  EXPECT_EQ(form_->LogFormatItemIndex(), 3);
  EXPECT_FALSE(Checked("DifferentialCheck"));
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
  EXPECT_TRUE(Enabled("GoButton"));
  EXPECT_FALSE(Enabled("StopButton"));
  for (const char* name : {"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit", "LogFormatRadios",
                           "LogMemo"}) {
    EXPECT_TRUE(Enabled(name)) << name;
  }
  const LONG_PTR memo = StyleOf(Control("LogMemo"));
  EXPECT_NE(memo & ES_MULTILINE, 0);
  EXPECT_NE(memo & WS_VSCROLL, 0);
  EXPECT_EQ(memo & ES_READONLY, 0);
  EXPECT_EQ(MainForm, form_.get());
  EXPECT_EQ(platform::MainWindow(), form_->Handle());
  EXPECT_NE(form_->Handle(), platform::kInvalidWindow);
}

TEST_F(MainFormTest, TabOrderFollowsTheDesign) {
  MakeForm();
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
  // Stop is disabled at start, so the system's tab order skips it; enabled,
  // it takes its place.
  form_->EnableStop(true);
  std::vector<std::string> order;
  const HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE);
  HWND w = first;
  for (int guard = 0; guard < 50 && w != nullptr; ++guard) {
    order.push_back(name_of(w));
    w = GetNextDlgTabItem(hwnd, w, FALSE);
    if (w == first) break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit",
                                             "LogFormatRadios", "GoButton", "StopButton", "LogMemo"}));
}

TEST_F(MainFormTest, MainFormIsClearedWithTheWindow) {
  MakeForm();
  const platform::WindowHandle handle = form_->Handle();
  form_.reset();
  EXPECT_EQ(MainForm, nullptr);
  EXPECT_EQ(platform::MainWindow(), platform::kInvalidWindow);
  EXPECT_FALSE(platform::PostNotice(handle, platform::WM_QUEUEDEPTH, 0, 1));
}

// ---------------------------------------------------------------------------
// The board list.

TEST_F(MainFormTest, BoardListShowsEveryBoardWithItsDeviceId) {
  for (const auto& row : window_cases::BoardListCases()) {
    SCOPED_TRACE(row.settings);
    MakeForm(row.settings);
    EXPECT_EQ(ComboItems(), row.items);
    EXPECT_EQ(SendMessageW(Control("DeviceCombo"), CB_GETCURSEL, 0, 0), row.items.empty() ? CB_ERR : 0);
    EXPECT_EQ(form_->DeviceItemIndex(), row.items.empty() ? -1 : 0);
  }
}

// ---------------------------------------------------------------------------
// The Differential rule, through clicks on the box.

TEST_F(MainFormTest, DifferentialClickAdjustsTheChannelCount) {
  MakeForm();
  const HWND box = Control("DifferentialCheck");
  for (const auto& row : window_cases::kDifferentialCases) {
    SCOPED_TRACE(std::string(row.ticked_before ? "untick " : "tick ") + row.text);
    // No click: the rule does not run.
    SendMessageW(box, BM_SETCHECK, row.ticked_before ? BST_CHECKED : BST_UNCHECKED, 0);
    SetText("ChEdit", row.text);
    Click("DifferentialCheck");
    EXPECT_EQ(Checked("DifferentialCheck"), !row.ticked_before);
    EXPECT_EQ(Text("ChEdit"), row.after);
  }
  EXPECT_TRUE(Recording().errors.empty());
}

// ---------------------------------------------------------------------------
// Notices.

TEST_F(MainFormTest, DepthNoticesSetTheBacklogLabel) {
  struct Row {
    intptr_t depth;
    const char* caption;
  };
  const Row rows[] = {{1, "Backed Up 1"}, {255, "Backed Up 255"}, {0, ""}, {-3, "Backed Up -3"}};
  MakeForm();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, row.depth));
    ASSERT_TRUE(WaitUntil([&] { return Text("DepthLabel") == row.caption; })) << Text("DepthLabel");
  }
  EXPECT_TRUE(Text("LogMemo").empty());
}

// Every buffer of a run that keeps up is put and taken again at once: the
// pair of notices leaves the label as it was and paints nothing.
TEST_F(MainFormTest, ABufferPutAndTakenAtOnceLeavesTheLabelUnpainted) {
  MakeForm();
  const uint64_t before = form_->DepthLabelUpdates();
  for (int buffer = 0; buffer < 5; ++buffer) {
    ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 1));
    ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 0));
    Pump(40);
  }
  EXPECT_EQ(form_->DepthLabelUpdates(), before);
  EXPECT_EQ(Text("DepthLabel"), "");
}

TEST_F(MainFormTest, ABurstOfDepthNoticesPaintsTheLabelAFewTimesAndEndsOnTheLast) {
  MakeForm();
  const uint64_t before = form_->DepthLabelUpdates();
  std::thread sender([&] {
    for (intptr_t d = 1; d <= 2000; ++d) platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, d % 200);
    platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 7);
  });
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return Text("DepthLabel") == "Backed Up 7"; })) << Text("DepthLabel");
  Pump(100);
  EXPECT_EQ(Text("DepthLabel"), "Backed Up 7");
  EXPECT_LT(form_->DepthLabelUpdates() - before, 2001u / 4);
}

TEST_F(MainFormTest, TextNoticesAppendLinesInTheirOrder) {
  MakeForm();
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) platform::PostText(form_->Handle(), "line " + std::to_string(i));
    platform::PostText(form_->Handle(), "\u00B15V ok");
  });
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 51; })) << MemoJoined();
  const auto lines = MemoLines();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(lines[50], "\u00B15V ok");
}

TEST_F(MainFormTest, TextNoticesLeftInTheQueueAreFreedWithTheWindow) {
  MakeForm();
  const platform::WindowHandle handle = form_->Handle();
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) platform::PostText(handle, "undelivered " + std::to_string(i));
  });
  sender.join();
  TMainForm* form = form_.get();
  DestroyWindow(H(handle));  // no message processed in between
  EXPECT_FALSE(form->Alive());
  EXPECT_EQ(form->TextsFreedAtDestroy(), 20u);
  // Refused: the window is gone, and PostText frees the string itself.
  EXPECT_FALSE(platform::PostText(handle, "after"));
  EXPECT_FALSE(platform::PostNotice(handle, platform::WM_QUEUEDEPTH, 0, 1));
  form_.reset();
}

TEST_F(MainFormTest, DepthOf256WithoutARunOnlySetsTheLabel) {
  MakeForm();
  zenvar_sim::ClearCallLog();
  ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 256));
  ASSERT_TRUE(WaitUntil([&] { return Text("DepthLabel") == "Backed Up 256"; }));
  EXPECT_TRUE(Text("LogMemo").empty());
  EXPECT_TRUE(zenvar_sim::CallLog().empty());  // no Stop ran
}

TEST_F(MainFormTest, DepthOf256DuringARunHaltsIt) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(100);
  bool posted = false;
  std::thread sender([&] { posted = platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 256); });
  sender.join();
  ASSERT_TRUE(posted);
  ASSERT_TRUE(WaitUntil([&] { return acquisition::DataThread == nullptr; }));
  ASSERT_TRUE(WaitUntil([&] { return MemoHas("Worker thread exiting with 995."); })) << MemoJoined();
  const auto lines = MemoLines();
  auto index = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  const auto halt1 = index(std::string(acquisition::kBacklogHaltLine1));
  const auto halt2 = index(std::string(acquisition::kBacklogHaltLine2));
  ASSERT_LT(halt1, static_cast<long>(lines.size())) << MemoJoined();
  EXPECT_EQ(halt2, halt1 + 1);
  EXPECT_GT(index("Worker thread exiting with 995."), halt2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(acquisition::kBacklogHaltLine1)), 1);
  EXPECT_FALSE(Enabled("StopButton"));
  EXPECT_TRUE(Enabled("GoButton"));
  EXPECT_TRUE(Recording().errors.empty());
  // Further deep notices find Stop disabled and halt nothing.
  ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 300));
  ASSERT_TRUE(WaitUntil([&] { return Text("DepthLabel") == "Backed Up 300"; }));
  const auto after = MemoLines();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string(acquisition::kBacklogHaltLine1)), 1);
}

// The log writer's disk stand-in: closed, a write waits until it opens.
std::atomic<bool> disk_open{true};
void WaitForDisk(size_t) {
  while (!disk_open.load()) Sleep(1);
}

TEST_F(MainFormTest, AStalledWriterHaltsTheRunAt256Buffers) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  MakeForm("pattern=counter");
  SetText("HzEdit", "4000000");
  StartRun(logging::kFormatRaw);
  // The disk opens once Stop has sent the DMA stop command, so that the
  // writer drains the queue and the worker ends.
  std::thread opener([] {
    for (int i = 0; i < 60000 && !disk_open.load(); ++i) {
      zenvar_sim::Stats stats;
      ZenvarSim_GetStats(0, &stats);
      if (!stats.dma_running) disk_open.store(true);
      Sleep(1);
    }
    disk_open.store(true);
  });
  const bool halted = WaitUntil([&] { return acquisition::DataThread == nullptr; }, 60000);
  opener.join();
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_TRUE(halted) << MemoJoined();
  ASSERT_TRUE(WaitUntil([&] { return MemoHas("Worker thread exiting with 995."); })) << MemoJoined();
  EXPECT_TRUE(MemoHas(std::string(acquisition::kBacklogHaltLine1))) << MemoJoined();
  EXPECT_TRUE(MemoHas(std::string(acquisition::kBacklogHaltLine2))) << MemoJoined();
  // Every buffer queued at the halt was written: the log holds whole buffers,
  // at least the 256 that waited.
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
  EXPECT_GE(fs::file_size(files[0]) / 0x7800, 256u);
  ASSERT_TRUE(WaitUntil([&] { return Text("DepthLabel").empty(); })) << Text("DepthLabel");
}

// ---------------------------------------------------------------------------
// The error box.

TEST_F(MainFormTest, RejectedGoShowsTheErrorBoxTextAndCreatesNoFile) {
  for (const auto& row : window_cases::kRejectedGoCases) {
    SCOPED_TRACE(row.text);
    MakeForm();
    SetText("ChEdit", row.channels);
    SetText("HzEdit", row.rate);
    if (row.log_format < 0) {
      for (int i = 0; i < 5; ++i) {
        SendMessageW(Control(("LogFormatRadios." + std::to_string(i)).c_str()), BM_SETCHECK, BST_UNCHECKED, 0);
      }
      EXPECT_EQ(form_->LogFormatItemIndex(), -1);
    }
    zenvar_sim::ClearCallLog();
    Click("GoButton");
    ASSERT_EQ(Recording().errors.size(), 1u);
    EXPECT_EQ(Recording().errors[0], row.text);
    // The program goes on: settings enabled again, no run, nothing sent, no
    // file.
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(Enabled("GoButton"));
    EXPECT_TRUE(Enabled("DeviceCombo"));
    EXPECT_TRUE(Enabled("HzEdit"));
    EXPECT_TRUE(Enabled("RangeRadios.0"));
    EXPECT_FALSE(Enabled("StopButton"));
    EXPECT_TRUE(zenvar_sim::CallLog().empty());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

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
  std::thread closer(CloseBox, H(form_->Handle()), std::wstring(L"app_tests"), std::ref(seen), std::ref(found));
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
    form_->EnableSettings(row.go_enabled);
    form_->EnableStop(row.stop_enabled);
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
  EXPECT_TRUE(IsChild(H(form_->Handle()), GetFocus()));
}

// ---------------------------------------------------------------------------
// Runs on Zenvar.dll.

// Copies the run's files to LOGGER_WINDOW_LOGS when that is set.
void KeepForComparison(const std::vector<fs::path>& files) {
  const char* keep = std::getenv("LOGGER_WINDOW_LOGS");
  if (keep == nullptr || *keep == '\0') return;
  fs::create_directories(keep);
  for (const fs::path& f : files) {
    fs::copy_file(f, fs::path(keep) / f.filename(), fs::copy_options::overwrite_existing);
    const fs::path record = f.string() + ".json";
    if (fs::exists(record)) {
      fs::copy_file(record, fs::path(keep) / record.filename(), fs::copy_options::overwrite_existing);
    }
  }
}

TEST_F(MainFormTest, AGoToStopRunWithTheDesignedDefaultsWritesTheLog) {
  struct Row {
    int log_format;
    const char* ending;
  };
  // The counter pattern gives the same words on every system, so that the
  // logs can be compared with the Linux build's.
  const Row rows[] = {{logging::kFormatRaw, " Raw.bin"}, {logging::kFormatAllChannels, " All.csv"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ending);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    MakeForm("pattern=counter");
    StartRun(row.log_format);
    // While running: the settings are locked, ChEdit and the format are not.
    EXPECT_FALSE(Enabled("GoButton"));
    for (const char* name : {"DeviceCombo", "RangeRadios", "RangeRadios.0", "DifferentialCheck", "HzEdit"}) {
      EXPECT_FALSE(Enabled(name)) << name;
    }
    EXPECT_TRUE(Enabled("ChEdit"));
    EXPECT_TRUE(Enabled("LogFormatRadios"));
    Pump(400);
    Click("StopButton");
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(Enabled("GoButton"));
    EXPECT_FALSE(Enabled("StopButton"));
    ASSERT_TRUE(WaitUntil([&] { return MemoHas("Worker thread exiting with 995."); })) << MemoJoined();
    Pump(50);
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"DMADataSize = 7800", "Start/Stop = 3FCEE/0FCEE",
                                                     "Worker thread exiting with 995."}));
    EXPECT_TRUE(Recording().errors.empty());

    const auto files = FilesInDir();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string("\\d{8}_\\d{6} 100000 Hz @ 1") + row.ending))) << name;
    const std::string content = ReadFile(files[0]);
    const std::string header(logging::Header(row.log_format));
    ASSERT_GT(content.size(), header.size());
    EXPECT_EQ(content.substr(0, header.size()), header);
    if (row.log_format == logging::kFormatRaw) {
      EXPECT_EQ(content.size() % 0x7800, 0u) << content.size();
    } else {
      EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    }
    // The file is closed: it can be opened for writing with no sharing.
    const HANDLE h = CreateFileW(files[0].wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    KeepForComparison(files);
    // The progress label shows the run's final figures.
    ASSERT_TRUE(WaitUntil([&] { return Text("ProgressLabel").rfind("Ran for ", 0) == 0; })) << Text("ProgressLabel");
    EXPECT_NE(Text("ProgressLabel").find(name), std::string::npos) << Text("ProgressLabel");
  }
}

TEST_F(MainFormTest, ClosingDuringARunStopsItAndCompletesTheLog) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(300);
  form_->Close();
  EXPECT_FALSE(form_->Alive());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(form_->WorkerAbandoned());
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800, 0u);
  Sleep(100);
  EXPECT_EQ(fs::file_size(files[0]), size);  // nobody writes any more
}

TEST_F(MainFormTest, ClosingWhileTheLogStallsKeepsTheWindowAndAsksFirst) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  RecordingForm& form = MakeForm("pattern=counter");
  SetText("HzEdit", "2000000");
  StartRun(logging::kFormatRaw);
  // Several buffers wait behind the one the stalled writer holds.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string t = Text("DepthLabel");
    return t.rfind("Backed Up ", 0) == 0 && std::atoi(t.c_str() + 10) >= 3;
  }));
  std::vector<std::string> captions_while_asked;
  bool visible_while_asked = false;
  form.answer = [&] {
    // Asked while the window is still open, showing the backlog; then the
    // disk comes back and the answer is no: the close waits for the drain.
    visible_while_asked = form_->Alive() && IsWindowVisible(H(form_->Handle()));
    captions_while_asked.push_back(Text("DepthLabel"));
    disk_open.store(true);
    return false;
  };
  form.close_stall_ms_ = 200;
  form_->Close();
  disk_open.store(true);
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_EQ(form.questions.size(), 1u);
  EXPECT_NE(form.questions[0].find(" to be written"), std::string::npos) << form.questions[0];
  EXPECT_TRUE(visible_while_asked);
  EXPECT_EQ(captions_while_asked[0].rfind("Backed Up ", 0), 0u) << captions_while_asked[0];
  EXPECT_FALSE(form_->Alive());
  EXPECT_FALSE(form_->WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
  EXPECT_GT(fs::file_size(files[0]), 0u);
}

// The close that gives up on a run whose log no longer grows, in a child
// process (a death test): one line on standard error, exit status 1, and the
// still-running writer does not keep the process alive.
TEST_F(MainFormTest, GivingUpOnAStalledRunEndsTheProcessWithStatus1) {
  EXPECT_EXIT(
      {
        disk_open.store(false);  // never opens: the writer stays in its write
        logging::SetBeforeWriteHook(&WaitForDisk);
        RecordingForm& form = MakeForm("pattern=counter");
        SetText("HzEdit", "2000000");
        StartRun(logging::kFormatRaw);
        WaitUntil([&] { return Text("DepthLabel").rfind("Backed Up ", 0) == 0; });
        form.answer = [] { return true; };
        form.close_stall_ms_ = 200;
        form_->Close();
        if (form.questions.size() == 1 && form_->WorkerAbandoned()) EndIfRunAbandoned(*form_, 0);
        std::fprintf(stderr, "not abandoned\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
      },
      ::testing::ExitedWithCode(1), "closed before the run had ended; data not yet written to the log was lost");
}

TEST_F(MainFormTest, ACloseDuringStopIsCarriedOutAfterIt) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(200);
  // Delivered by Stop's own wait for the worker.
  PostMessageW(H(form_->Handle()), WM_CLOSE, 0, 0);
  zenvar_sim::ClearCallLog();
  Click("StopButton");
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The close waited for Stop to end: the window was still there then, and
  // the board got one DMA stop command, Stop's own.
  EXPECT_TRUE(form_->Alive());
  ASSERT_TRUE(WaitUntil([&] { return !form_->Alive(); }));
  const auto calls = zenvar_sim::CallLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PIO_DMAPiongControl(0,10)"), 1);
  EXPECT_FALSE(form_->WorkerAbandoned());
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
std::string RecordOf(const fs::path& log) {
  std::ifstream in(log.string() + ".json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    EXPECT_EQ(SendMessageW(H(form_->Handle()), r.message, r.wparam, 0), r.answer);
    const auto files = RawLogsIn(dir_);
    ASSERT_EQ(files.size(), 1u);
    if (!r.closes) {
      EXPECT_TRUE(form_->Alive());
      EXPECT_NE(acquisition::DataThread, nullptr);
      EXPECT_NE(RecordOf(files[0]).find("\"complete\": false"), std::string::npos) << RecordOf(files[0]);
      Click("StopButton");
      continue;
    }
    EXPECT_FALSE(form_->Alive());
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_FALSE(form_->WorkerAbandoned());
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
  DestroyWindow(H(form_->Handle()));
  EXPECT_FALSE(form_->Alive());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(form_->WorkerAbandoned());
  const auto files = RawLogsIn(dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::string record = RecordOf(files[0]);
  EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
  EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
}

// Stop on a board that has hung (its DMA stop command ends nothing), then a
// close: the close asks after its stall time, as when no Stop was clicked,
// and a yes lets the window go.
TEST_F(MainFormTest, ACloseAfterAStopOnAHungBoardAsksAfterTheStallTime) {
  RecordingForm& form = MakeForm("pattern=counter;stop_ignored=1");
  StartRun(logging::kFormatRaw);
  Pump(200);
  form.close_stall_ms_ = 200;
  std::atomic<bool> asked{false};
  std::atomic<bool> finished{false};
  form.answer = [&] {
    asked.store(true);
    return true;
  };
  // Should the close never ask, the board recovers after 5 s so that the
  // Stop ends and the test fails.
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finished.load() && std::chrono::steady_clock::now() < until) Sleep(10);
    if (!asked.load()) zenvar_sim::Configure("");
  });
  // Delivered inside the Stop's wait.
  PostMessageW(H(form_->Handle()), WM_CLOSE, 0, 0);
  Click("StopButton");
  finished.store(true);
  watchdog.join();
  ASSERT_EQ(form.questions.size(), 1u);
  EXPECT_EQ(form.questions[0].rfind("The run has not ended, and its log has not grown for 1 second. ", 0), 0u)
      << form.questions[0];
  EXPECT_TRUE(WaitUntil([&] { return !form_->Alive(); }));
  EXPECT_TRUE(form_->WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The worker let go of finishes once the board lets its transfers go; a
  // later close frees it.
  zenvar_sim::Configure("");
  EXPECT_TRUE(WaitUntil([&] { return acquisition::StopForClose(*form_); }));
}

}  // namespace
}  // namespace app
