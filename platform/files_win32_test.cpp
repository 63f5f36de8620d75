// Windows only: the files of log_file.h and replace_file.h as the system
// holds them. Folder and file names in any language reach the system whole
// (UTF-16), relative names are resolved against a current directory named
// outside the ANSI code page, and a new log's share modes are the system's
// own: readers allowed, writers, deletion and renaming refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/replace_file.h"
#include "platform/test_support.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using win32::Narrow;
using win32::Widen;

std::wstring CurrentDirectory() {
  std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  return dir;
}

// A fresh folder of the given name under the working directory, the current
// directory while this lives; the old current directory comes back and the
// folder goes at the end.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::wstring& name) : previous_(CurrentDirectory()) {
    path_ = previous_ + L"\\" + name;
    std::error_code ec;
    fs::remove_all(fs::path(path_), ec);
    ok_ = CreateDirectoryW(path_.c_str(), nullptr) && SetCurrentDirectoryW(path_.c_str());
  }
  ~CurrentFolder() {
    SetCurrentDirectoryW(previous_.c_str());
    std::error_code ec;
    fs::remove_all(fs::path(path_), ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

  bool ok() const { return ok_; }
  // The full wide name of file in this folder.
  std::wstring Full(const std::wstring& file) const { return path_ + L"\\" + file; }
  std::vector<std::wstring> Entries() const {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(fs::path(path_))) names.push_back(e.path().filename().wstring());
    return names;
  }

 private:
  std::wstring previous_;
  std::wstring path_;
  bool ok_ = false;
};

// Folder names: a letter of the ANSI code page (Windows-1252 here), letters
// outside it (Greek, Japanese), and one outside the Basic Multilingual Plane,
// which UTF-16 holds as a surrogate pair.
const wchar_t* const kFolders[] = {
    L"J\u00fcrgen",
    L"\u0394\u03bf\u03ba\u03b9\u03bc\u03ae \u65e5\u672c\u8a9e",
    L"Messungen \U0001F4C8",
};

TEST(FilesWin32Test, NamesInAnyLanguageReachTheSystemWhole) {
  const std::wstring log = L"20261216_101500 100000 Hz @ 1 Raw.bin";
  for (const wchar_t* folder : kFolders) {
    SCOPED_TRACE(Narrow(folder));
    CurrentFolder dir(folder);
    ASSERT_TRUE(dir.ok()) << ::GetLastError();

    // The log as the writer makes it: a relative name in the current folder.
    auto f = LogFile::CreateNew(Narrow(log));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FullName(), Narrow(dir.Full(log)));
    f->Write("abc", 3);
    f->Sync();
    EXPECT_EQ(ReadShared(dir.Full(log)), "abc");
    f.reset();

    // The other ways in: create exclusively, open for writing, create anew.
    const std::wstring other = L"20261216_101500 100000 Hz @ 1 All.csv";
    EXPECT_TRUE(LogFile::CreateExclusive(Narrow(other)));
    EXPECT_FALSE(LogFile::CreateExclusive(Narrow(other)));
    auto g = LogFile::OpenForWriting(Narrow(other));
    EXPECT_EQ(g->FullName(), Narrow(dir.Full(other)));
    g->Write("x", 1);
    g.reset();
    EXPECT_EQ(ReadShared(dir.Full(other)), "x");
    LogFile::CreateAnew(Narrow(other));
    EXPECT_EQ(ReadShared(dir.Full(other)), "");

    // The record beside the log, by relative and by full name, and a file
    // whose own name is outside the code page.
    ReplaceFileContents(Narrow(log + L".json"), "{}\n");
    EXPECT_EQ(ReadShared(dir.Full(log + L".json")), "{}\n");
    ReplaceFileContents(Narrow(dir.Full(log + L".json")), "{\"complete\": true}\n");
    EXPECT_EQ(ReadShared(dir.Full(log + L".json")), "{\"complete\": true}\n");
    const std::wstring named = L"\u8a18\u9332 \u00e9t\u00e9.json";
    auto r = ReplacementFile::Create(Narrow(named), 16);
    EXPECT_EQ(r->TemporaryName().rfind(Narrow(dir.Full(L"." + named)) + ".", 0), 0u) << r->TemporaryName();
    r->Commit("[1]");
    EXPECT_EQ(ReadShared(dir.Full(named)), "[1]");

    // A failure names the file as it is, in UTF-8.
    try {
      LogFile::OpenForWriting(Narrow(L"missing \u00fc.bin"));
      ADD_FAILURE() << "opened a missing file";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + Narrow(dir.Full(L"missing \u00fc.bin")) + "\""), std::string::npos)
          << e.what();
    }
    std::vector<std::wstring> entries = dir.Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::wstring>{other, log, log + L".json", named}));
  }
}

TEST(FilesWin32Test, ANewLogLetsReadersInAndKeepsWritersDeletionAndRenamingOut) {
  CurrentFolder dir(L"held");
  ASSERT_TRUE(dir.ok());
  auto f = LogFile::CreateNew("held.bin");
  ASSERT_NE(f, nullptr);
  f->Write("abc", 3);
  const std::wstring name = dir.Full(L"held.bin");
  // A reader that lets writers in opens it and reads what is written.
  const HANDLE reader =
      CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
  char text[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(reader, text, sizeof text, &n, nullptr));
  EXPECT_EQ(std::string(text, n), "abc");
  CloseHandle(reader);
  // A writer, a deletion and a rename are refused by the system while the
  // log is held; the log keeps its name and its bytes.
  const HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileW(name.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(name.c_str(), dir.Full(L"moved.bin").c_str(), 0));
  EXPECT_FALSE(f->IsGone());
  f->Write("def", 3);
  EXPECT_EQ(f->Length(), 6u);
  f.reset();
  EXPECT_EQ(ReadShared(name), "abcdef");
  EXPECT_EQ(dir.Entries(), (std::vector<std::wstring>{L"held.bin"}));
}

TEST(FilesWin32Test, AReplacementIsOpenToNobodyAndAHeldTargetStaysAsItWas) {
  CurrentFolder dir(L"replace");
  ASSERT_TRUE(dir.ok());
  const std::wstring target = dir.Full(L"run.json");
  ReplaceFileContents("run.json", "old record");
  auto r = ReplacementFile::Create("run.json", 100);
  const std::wstring temporary = Widen(r->TemporaryName());
  // Beside the target, hidden, 16 hex digits from the system's generator,
  // the reserved bytes already on disk, and nobody else can open it.
  const std::wstring stem = dir.Full(L".run.json.");
  ASSERT_EQ(temporary.size(), stem.size() + 16 + 4) << r->TemporaryName();
  EXPECT_EQ(temporary.substr(0, stem.size()), stem);
  EXPECT_EQ(temporary.substr(temporary.size() - 4), L".tmp");
  EXPECT_EQ(temporary.substr(stem.size(), 16).find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(temporary.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 100u);
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  const HANDLE peek = CreateFileW(temporary.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  EXPECT_EQ(peek, INVALID_HANDLE_VALUE);
  if (peek != INVALID_HANDLE_VALUE) CloseHandle(peek);

  // A reader of the target that does not let it be deleted (as the C
  // runtime's fopen opens) keeps the rename out: the commit fails, the
  // target stays whole and the temporary file goes.
  const HANDLE reader =
      CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  try {
    r->Commit("new record");
    ADD_FAILURE() << "replaced a file held open without FILE_SHARE_DELETE";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot rename \"" + Narrow(temporary) + "\" to \"" + Narrow(target) + "\". ", 0),
              0u)
        << e.what();
  }
  CloseHandle(reader);
  r.reset();
  EXPECT_EQ(ReadShared(target), "old record");
  EXPECT_EQ(dir.Entries(), (std::vector<std::wstring>{L"run.json"}));

  // Once the reader has gone, the same replacement goes through, and the
  // record is a plain visible file.
  ReplaceFileContents("run.json", "new");
  EXPECT_EQ(ReadShared(target), "new");
  EXPECT_EQ(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(dir.Entries(), (std::vector<std::wstring>{L"run.json"}));
}

}  // namespace
}  // namespace platform
