// Windows only: Logger.exe and logconvert.exe, as built beside this test, in
// folders whose names hold letters outside ASCII: one of the ANSI code page
// ("Jürgen") and letters outside it (Greek, Japanese, and one outside the
// Basic Multilingual Plane, a UTF-16 surrogate pair).
//
// Logger.exe runs with such a folder as its current directory. Its window is
// found by its caption and driven through its own controls by window messages
// from this process: "Raw", then Go; the simulated board (counter pattern)
// refuses the ninth transfer, so the run ends by itself after five buffers;
// then the window is closed. The folder must then hold the log and its
// complete record, nothing else. logconvert.exe converts that log by its full
// name from another folder and by its own name from inside, into outputs
// named in the same languages, and says what it wrote in UTF-8.
//
// logconvert.exe's messages on a console show such a name as it is.
//
// LOGGER_NAMES_LOGS, when set to a folder, receives a copy of each folder
// (under the same name), so that scripts/windows can compare the log and the
// conversions with the Linux build's, byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/test_support.h"
#include "platform/win32_text.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;

constexpr uint64_t kBufferBytes = 0x7800;  // the designed defaults' buffer
constexpr auto kStartLimit = std::chrono::seconds(90);  // a 32-bit start under qemu is slow

const wchar_t* const kFolders[] = {
    L"J\u00fcrgen",
    L"\u0394\u03bf\u03ba\u03b9\u03bc\u03ae \u65e5\u672c\u8a9e \U0001F4C8",
};

std::wstring ProgramBeside(const wchar_t* name) { return (platform::ThisProgram().parent_path() / name).wstring(); }

// A file's whole content ("" when it cannot be opened), shared with the
// program that may still hold it.
std::string ReadAll(const fs::path& path) { return platform::ReadShared(path).value_or(""); }

std::vector<std::wstring> Entries(const fs::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

// A child process: program with the (already quoted) arguments, in folder
// dir, its standard output and error into the file err (none: inherited).
class Child {
 public:
  Child(const std::wstring& program, const std::wstring& arguments, const std::wstring& dir,
        const fs::path& err = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    std::optional<platform::StandardHandles> handles;
    if (!err.empty()) {
      err_ = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
      null_ = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
      handles = platform::StandardHandles{null_, err_, err_};
    }
    info_ = platform::StartProcess(program, arguments, handles, dir);
    if (info_.hProcess == nullptr) error_ = ::GetLastError();
  }
  ~Child() {
    if (info_.hProcess != nullptr) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
      CloseHandle(info_.hProcess);
    }
    if (err_ != INVALID_HANDLE_VALUE) CloseHandle(err_);
    if (null_ != INVALID_HANDLE_VALUE) CloseHandle(null_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return info_.hProcess != nullptr; }
  DWORD StartError() const { return error_; }
  DWORD Id() const { return info_.dwProcessId; }
  bool Running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit status once the process has ended within limit; else ended
  // here with 99, which is returned.
  DWORD Wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(info_.hProcess, &status);
    return status;
  }

 private:
  PROCESS_INFORMATION info_{};
  DWORD error_ = 0;
  HANDLE err_ = INVALID_HANDLE_VALUE;
  HANDLE null_ = INVALID_HANDLE_VALUE;
};

// The visible top-level window of process pid with the given caption.
struct WindowSearch {
  DWORD pid;
  const std::wstring* caption;
  HWND found;
};

BOOL CALLBACK MatchWindow(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<WindowSearch*>(p);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  wchar_t text[64] = {};
  GetWindowTextW(w, text, 64);
  if (owner != s->pid || !IsWindowVisible(w) || *s->caption != text) return TRUE;
  s->found = w;
  return FALSE;
}

HWND WindowOf(DWORD pid, const std::wstring& caption) {
  WindowSearch search{pid, &caption, nullptr};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The first child (at any depth) of window for which match holds.
struct ChildSearch {
  bool (*match)(HWND);
  HWND found;
};

BOOL CALLBACK MatchChild(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<ChildSearch*>(p);
  if (!s->match(w)) return TRUE;
  s->found = w;
  return FALSE;
}

HWND ChildWhere(HWND window, bool (*match)(HWND)) {
  ChildSearch search{match, nullptr};
  EnumChildWindows(window, MatchChild, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring ClassOf(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return name;
}

// A button's caption without its access-key marks.
std::wstring CaptionOf(HWND w) {
  wchar_t text[64] = {};
  GetWindowTextW(w, text, 64);
  std::wstring caption = text;
  caption.erase(std::remove(caption.begin(), caption.end(), L'&'), caption.end());
  return caption;
}

// The text of an edit control of another process (WM_GETTEXT, which the
// system carries across), UTF-8; empty when it does not answer in time.
std::string EditText(HWND edit) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           5000, &got)) {
    return {};
  }
  text.resize(static_cast<size_t>(got));
  return Narrow(text);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies the folder's files to LOGGER_NAMES_LOGS\<its name> when that is set.
void KeepForComparison(const fs::path& dir) {
  const wchar_t* keep = _wgetenv(L"LOGGER_NAMES_LOGS");
  if (keep == nullptr || *keep == L'\0') return;
  const fs::path to = fs::path(keep) / dir.filename();
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(dir)) {
    fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
  }
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board's words are the counter pattern, the same on every system;
    // the ninth transfer is refused: four stay outstanding, so five buffers
    // are logged and the run ends by itself.
    SetEnvironmentVariableW(L"ZENVAR_SIM", L"pattern=counter;refuse_after=8");
  }
  void TearDown() override { SetEnvironmentVariableW(L"ZENVAR_SIM", L""); }

  // Runs Logger.exe in dir through one "Raw" run to its end and closes it.
  void RunTheWindow(const fs::path& dir) {
    Child logger(ProgramBeside(L"Logger.exe"), L"", dir.wstring());
    ASSERT_TRUE(logger.Started()) << "Logger.exe did not start: " << logger.StartError();
    const std::wstring caption = Widen(std::string("A/D Logging Demo"));
    HWND form = nullptr;
    ASSERT_TRUE(platform::WaitFor([&] { return (form = WindowOf(logger.Id(), caption)) != nullptr || !logger.Running(); },
                                  kStartLimit));
    ASSERT_NE(form, nullptr) << "Logger.exe ended (" << logger.Wait(std::chrono::seconds(1))
                             << ") before its window appeared";
    const HWND raw = ChildWhere(form, [](HWND w) { return ClassOf(w) == L"Button" && CaptionOf(w) == L"Raw"; });
    const HWND go = ChildWhere(form, [](HWND w) { return GetDlgCtrlID(w) == IDOK; });
    const HWND memo = ChildWhere(form, [](HWND w) {
      return ClassOf(w) == L"Edit" && (GetWindowLongW(w, GWL_STYLE) & ES_MULTILINE) != 0;
    });
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(go, nullptr);
    ASSERT_NE(memo, nullptr);
    SendMessageW(raw, BM_CLICK, 0, 0);
    ASSERT_EQ(SendMessageW(raw, BM_GETCHECK, 0, 0), BST_CHECKED);
    // Posted: an error box of Go's would hold a sent message.
    PostMessageW(go, BM_CLICK, 0, 0);
    std::string lines;
    EXPECT_TRUE(platform::WaitFor([&] { return Has(lines = EditText(memo), "Worker thread exiting with "); },
                                  std::chrono::seconds(60)))
        << lines;
    EXPECT_FALSE(Has(lines, "record could not be written")) << lines;
    // The final record comes as the worker ends; a close then finds no run.
    platform::WaitFor(
        [&] {
          for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == L".json" && Has(ReadAll(e.path()), "\"complete\": true")) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
    PostMessageW(form, WM_CLOSE, 0, 0);
    EXPECT_EQ(logger.Wait(std::chrono::seconds(60)), 0u) << "Logger.exe's exit status";
  }

  // Runs logconvert.exe with arguments in dir; its status, and what it said
  // on standard error into *said.
  DWORD Convert(const std::wstring& arguments, const fs::path& dir, std::string* said) {
    const fs::path err = fs::current_path() / "logconvert.err";
    DWORD status;
    {
      Child convert(ProgramBeside(L"logconvert.exe"), arguments, dir.wstring(), err);
      if (!convert.Started()) {
        *said = "logconvert.exe did not start: " + std::to_string(convert.StartError());
        return 99;
      }
      status = convert.Wait(std::chrono::seconds(120));
    }
    *said = ReadAll(err);
    fs::remove(err);
    return status;
  }
};

TEST_F(NamesTest, TheWindowsRunAndItsConversionsWorkInAFolderNamedInAnyLanguage) {
  for (const wchar_t* folder : kFolders) {
    SCOPED_TRACE(Narrow(folder));
    const fs::path dir = fs::current_path() / folder;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);

    RunTheWindow(dir);
    if (HasFatalFailure()) return;

    // The log and its complete record, and nothing left over.
    const std::vector<std::wstring> entries = Entries(dir);
    ASSERT_FALSE(entries.empty()) << "no log";
    const std::wstring log = entries[0];
    EXPECT_TRUE(std::regex_match(Narrow(log), std::regex(R"(\d{8}_\d{6} 100000 Hz @ 1 Raw\.bin)"))) << Narrow(log);
    EXPECT_EQ(entries, (std::vector<std::wstring>{log, log + L".json"}));
    const uint64_t size = fs::file_size(dir / log);
    EXPECT_EQ(size, 5 * kBufferBytes);
    const nlohmann::json record = nlohmann::json::parse(ReadAll(dir / (log + L".json")), nullptr, false);
    EXPECT_TRUE(record.is_object()) << "no record: \"" << ReadAll(dir / (log + L".json")) << "\"";
    if (record.is_object()) {
      EXPECT_EQ(record.value("complete", false), true);
      EXPECT_EQ(record.value("log_file", ""), Narrow(log));
      EXPECT_EQ(record.value("bytes_written", uint64_t{0}), size);
      EXPECT_EQ(record.value("buffers_logged", uint64_t{0}), 5u);
    }

    // logconvert by the log's full name from elsewhere, to the name it
    // derives beside it (the record gives the buffer size), ...
    const std::wstring stem = log.substr(0, log.size() - std::wstring(L" Raw.bin").size());
    const fs::path full = dir / log;
    std::string said;
    EXPECT_EQ(Convert(L"--format all \"" + full.wstring() + L"\"", fs::current_path(), &said), 0u) << said;
    const fs::path all = dir / (stem + L" All.csv");
    EXPECT_EQ(said, "logconvert: wrote \"" + Narrow(all.wstring()) + "\"\r\n");
    EXPECT_TRUE(Has(ReadAll(all), "\r\n")) << Narrow(all.wstring());
    // ... to a full name in the same language, ...
    const fs::path single = dir / (std::wstring(folder) + L" Single.csv");
    EXPECT_EQ(Convert(L"--format single -o \"" + single.wstring() + L"\" \"" + full.wstring() + L"\"",
                      fs::current_path(), &said),
              0u)
        << said;
    EXPECT_EQ(said, "");
    EXPECT_GT(fs::file_size(single, ec), size);
    // ... and from inside the folder by relative names, into volts, which
    // needs the record's channels, range and rate.
    const std::wstring volts = std::wstring(folder) + L" Volts.csv";
    EXPECT_EQ(Convert(L"--format volts -o \"" + volts + L"\" \"" + log + L"\"", dir, &said), 0u) << said;
    EXPECT_EQ(ReadAll(dir / volts).substr(0, 12), "time_s,ch0_V");

    EXPECT_EQ(Entries(dir), (std::vector<std::wstring>{stem + L" All.csv", log, log + L".json",
                                                       std::wstring(folder) + L" Single.csv", volts}));
    KeepForComparison(dir);
    fs::remove_all(dir, ec);
  }
}

// logconvert.exe's messages on a console: a new console of this process,
// given to the child as its standard streams, and read back cell by cell.
TEST(NamesOnTheConsoleTest, LogconvertSaysANameOutsideTheCodePageAsItIs) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << ::GetLastError();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
  const HANDLE keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool usable = screen != INVALID_HANDLE_VALUE && GetConsoleMode(screen, &mode) &&
                      GetConsoleScreenBufferInfo(screen, &info);
  if (usable) {
    // A name of the ANSI code page's letters and of letters outside it
    // (single-width cells, so the text reads back as written).
    const std::wstring name = L"J\u00fcrgen \u0394\u03bf\u03ba\u03b9\u03bc\u03ae Raw.bin";
    const PROCESS_INFORMATION child = platform::StartProcess(ProgramBeside(L"logconvert.exe"),
                                                             L"--format all \"" + name + L"\"",
                                                             platform::StandardHandles{keys, screen, screen});
    ASSERT_NE(child.hProcess, nullptr) << ::GetLastError();
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    EXPECT_EQ(status, 1u);
    // The cells from the top left, where the new console's cursor began; a
    // long line goes on in the next row.
    std::wstring cells(static_cast<size_t>(info.dwSize.X) * 4, L'\0');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, 0}, &read);
    cells.resize(read);
    const std::wstring said = L"logconvert: cannot open \"" + name + L"\": ";
    EXPECT_EQ(cells.substr(0, said.size()), said) << Narrow(cells);
  }
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  if (keys != INVALID_HANDLE_VALUE) CloseHandle(keys);
  FreeConsole();
  ASSERT_TRUE(usable) << "the new console cannot be written or read (" << ::GetLastError()
                      << "); under Wine a console needs a display (scripts/windows starts Xvfb)";
}

}  // namespace
