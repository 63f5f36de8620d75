#include "platform/log_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;


// A fresh directory under the working directory, removed afterwards.
// Names below are given relative to the working directory, as the log writer
// gives them, so that the absolute-name rule is exercised.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeUniqueDirectory(fs::current_path(), "logfile_test_").filename().string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Rel(const std::string& file) const { return dir_ + "/" + file; }
  // The full name as the system spells it (backslashes on Windows).
  std::string Abs(const std::string& file) const {
    return (fs::current_path() / dir_ / file).make_preferred().string();
  }

  static void Put(const std::string& path, const std::string& content) { WriteWhole(path, content); }
  static std::string Get(const std::string& path) { return ReadWhole(path); }

  std::string dir_;
};

TEST_F(LogFileTest, CreateAnewMakesAnEmptyFile) {
  const std::string names[] = {"20240203_140509 S Raw.bin", "20240203_140509  Raw.bin", "x.csv"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    LogFile::CreateAnew(Rel(n));
    ASSERT_TRUE(fs::exists(Rel(n)));
    EXPECT_EQ(fs::file_size(Rel(n)), 0u);
  }
}

TEST_F(LogFileTest, CreateNewWritesTheFileItCreatedAndNeverATakenName) {
  // A free name: created, held open for writing, readers allowed, a second
  // writer refused while it is open.
  auto f = LogFile::CreateNew(Rel("new.bin"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FullName(), Abs("new.bin"));
  f->Write("abc", 3);
  EXPECT_EQ(f->Length(), 3u);
  EXPECT_EQ(Get(Rel("new.bin")), "abc");
  EXPECT_THROW(LogFile::OpenForWriting(Rel("new.bin")), FileError);
  EXPECT_EQ(LogFile::CreateNew(Rel("new.bin")), nullptr);
  f->Write("def", 3);
  f->Sync();
  EXPECT_FALSE(f->IsGone());
#ifndef _WIN32
  // Renamed away and replaced under its name (Windows refuses to rename a
  // file held this way): the writes still reach the file created, not the
  // one now at the name.
  fs::rename(Rel("new.bin"), Rel("moved.bin"));
  Put(Rel("new.bin"), "planted");
  f->Write("ghi", 3);
  f.reset();
  EXPECT_EQ(Get(Rel("moved.bin")), "abcdefghi");
  EXPECT_EQ(Get(Rel("new.bin")), "planted");
#else
  f.reset();
  EXPECT_EQ(Get(Rel("new.bin")), "abcdef");
#endif
  // A folder at the name is a taken name too, and stays as it was.
  fs::create_directory(Rel("folder.bin"));
  EXPECT_EQ(LogFile::CreateNew(Rel("folder.bin")), nullptr);
  EXPECT_TRUE(fs::is_directory(Rel("folder.bin")));
#ifndef _WIN32
  // A link at the name is never followed, dangling or not.
  Put(Rel("target"), "keep");
  fs::create_symlink(fs::absolute(Rel("target")), Rel("link.bin"));
  fs::create_symlink(fs::absolute(Rel("nowhere")), Rel("dangling.bin"));
  EXPECT_EQ(LogFile::CreateNew(Rel("link.bin")), nullptr);
  EXPECT_EQ(LogFile::CreateNew(Rel("dangling.bin")), nullptr);
  EXPECT_EQ(Get(Rel("target")), "keep");
  EXPECT_FALSE(fs::exists(Rel("nowhere")));
  EXPECT_THROW(LogFile::OpenForWriting(Rel("link.bin")), FileError);
  EXPECT_EQ(Get(Rel("target")), "keep");
  // Deleted while open: gone.
  auto g = LogFile::CreateNew(Rel("deleted.bin"));
  ASSERT_NE(g, nullptr);
  fs::remove(Rel("deleted.bin"));
  EXPECT_TRUE(g->IsGone());
#endif
}

TEST_F(LogFileTest, CreateAnewRespectsUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and the umask are POSIX; Windows files carry attributes instead";
#else
  const mode_t old = umask(022);
  LogFile::CreateAnew(Rel("m.bin"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Rel("m.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(LogFileTest, CreateAnewTruncatesExistingFile) {
  Put(Rel("old.csv"), "yesterday's lines\r\n");
  LogFile::CreateAnew(Rel("old.csv"));
  EXPECT_EQ(fs::file_size(Rel("old.csv")), 0u);
}

TEST_F(LogFileTest, CreateExclusiveNeverTouchesAnExistingFile) {
  Put(Rel("taken.csv"), "an earlier run's lines\r\n");
  EXPECT_FALSE(LogFile::CreateExclusive(Rel("taken.csv")));
  EXPECT_EQ(Get(Rel("taken.csv")), "an earlier run's lines\r\n");
  EXPECT_TRUE(LogFile::CreateExclusive(Rel("free.csv")));
  ASSERT_TRUE(fs::exists(Rel("free.csv")));
  EXPECT_EQ(fs::file_size(Rel("free.csv")), 0u);
  EXPECT_FALSE(LogFile::CreateExclusive(Rel("free.csv")));
  // A failure that is not a taken name is an error, not a false.
  EXPECT_THROW(LogFile::CreateExclusive(Rel("no such dir/x.csv")), FileError);
}

TEST_F(LogFileTest, CreateExclusiveRaceHasOneWinner) {
  for (int round = 0; round < 50; ++round) {
    const std::string name = Rel("race" + std::to_string(round) + ".bin");
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (LogFile::CreateExclusive(name)) winners.fetch_add(1);
      });
    }
    go.store(true);
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(winners.load(), 1) << name;
  }
}

TEST_F(LogFileTest, WriteThenReadBack) {
  LogFile::CreateAnew(Rel("a.bin"));
  auto f = LogFile::OpenForWriting(Rel("a.bin"));
  EXPECT_EQ(f->FullName(), Abs("a.bin"));
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 8));
  const std::string header = "\"Row#\",\"Ch0\"\r\n";
  f->Write(header.data(), header.size());
  f->Write(big.data(), big.size());
  f->Write("", 0);
  f.reset();
  EXPECT_EQ(Get(Rel("a.bin")), header + big);
}

TEST_F(LogFileTest, OpenForWritingStartsAtTheBeginning) {
  Put(Rel("p.bin"), "XXXXXXXX");
  auto f = LogFile::OpenForWriting(Rel("p.bin"));
  f->Write("ab", 2);
  f.reset();
  EXPECT_EQ(Get(Rel("p.bin")), "abXXXXXX");
}

TEST_F(LogFileTest, SecondWriterIsRefusedAndFileKept) {
  LogFile::CreateAnew(Rel("held.csv"));
  auto f = LogFile::OpenForWriting(Rel("held.csv"));
  f->Write("header\r\n", 8);

  const struct {
    const char* name;
    bool create;
    const char* prefix;
  } cases[] = {
      {"CreateAnew", true, "Cannot create file \""},
      {"OpenForWriting", false, "Cannot open file \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.create) {
        LogFile::CreateAnew(Rel("held.csv"));
      } else {
        LogFile::OpenForWriting(Rel("held.csv"));
      }
      ADD_FAILURE() << "not refused";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.prefix + Abs("held.csv") + "\". " + SharingReason());
      EXPECT_EQ(e.system_code(), kSharingCode);
    }
    EXPECT_EQ(Get(Rel("held.csv")), "header\r\n");  // untouched, readable meanwhile
  }
  // The holder goes on writing after the refusals.
  f->Write("line\r\n", 6);
  f.reset();
  EXPECT_EQ(Get(Rel("held.csv")), "header\r\nline\r\n");
  // Once closed, the name is free again.
  LogFile::CreateAnew(Rel("held.csv"));
  EXPECT_EQ(fs::file_size(Rel("held.csv")), 0u);
}

TEST_F(LogFileTest, OpenAndCreateFailuresNameTheFile) {
  const struct {
    const char* name;
    bool create;
    std::string file;
    std::string message;
    int code;
  } cases[] = {
      {"open missing", false, "missing.bin",
       "Cannot open file \"" + Abs("missing.bin") + "\". " + SystemReason(kNoSuchFileCode), kNoSuchFileCode},
      {"create in missing folder", true, "no/such.bin",
       "Cannot create file \"" + Abs("no/such.bin") + "\". " + SystemReason(kNoSuchFolderCode), kNoSuchFolderCode},
      {"open missing folder", false, "no/such.bin",
       "Cannot open file \"" + Abs("no/such.bin") + "\". " + SystemReason(kNoSuchFolderCode), kNoSuchFolderCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.create) {
        LogFile::CreateAnew(Rel(c.file));
      } else {
        LogFile::OpenForWriting(Rel(c.file));
      }
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.system_code(), c.code);
    }
  }
  EXPECT_FALSE(fs::exists(Rel("missing.bin")));  // opening never creates
}

TEST_F(LogFileTest, AbsoluteNameIsKept) {
  const std::string abs = Abs("abs.bin");
  LogFile::CreateAnew(abs);
  auto f = LogFile::OpenForWriting(abs);
  EXPECT_EQ(f->FullName(), abs);
}

#ifdef _WIN32
// Windows has no always-full device; a pipe whose reader has gone refuses
// every write, which serves the same check: the failure names the file and
// carries the system's reason and code.
TEST_F(LogFileTest, RefusedWriteFailsWithReason) {
  const std::string name = "\\\\.\\pipe\\logfile_test_" + std::to_string(GetCurrentProcessId());
  const std::wstring wide(name.begin(), name.end());
  const HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096,
                                         0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto f = LogFile::OpenForWriting(name);
  EXPECT_EQ(f->FullName(), name);
  CloseHandle(server);  // the reader is gone
  try {
    f->Write("abc", 3);
    ADD_FAILURE() << "write into a pipe without a reader succeeded";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error writing file \"" + name + "\". " + SystemReason(e.system_code()));
    EXPECT_TRUE(e.system_code() == ERROR_NO_DATA || e.system_code() == ERROR_BROKEN_PIPE ||
                e.system_code() == ERROR_PIPE_NOT_CONNECTED)
        << e.system_code();
  }
}
#endif

TEST_F(LogFileTest, DiskFullFailsWithReason) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no always-full device to write into (RefusedWriteFailsWithReason instead)";
#else
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto f = LogFile::OpenForWriting("/dev/full");
  try {
    f->Write("abc", 3);
    ADD_FAILURE() << "write into /dev/full succeeded";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Error writing file \"/dev/full\". No space left on device");
    EXPECT_EQ(e.system_code(), ENOSPC);
  }
#endif
}

// Exclusive creation: the name is taken only when no file of it exists.
TEST_F(LogFileTest, CreateExclusiveTakesOnlyAFreeName) {
  Put(Rel("taken.bin"), "kept");
  const struct {
    const char* name;
    bool result;
    const char* content;  // afterwards
  } cases[] = {
      {"free.bin", true, ""},
      {"taken.bin", false, "kept"},
      {"free.bin", false, ""},  // taken by the first case now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogFile::CreateExclusive(Rel(c.name)), c.result);
    EXPECT_EQ(Get(Rel(c.name)), c.content);
  }
  // A file held open (readers only) is still a taken name, and stays intact.
  LogFile::CreateAnew(Rel("held.bin"));
  auto f = LogFile::OpenForWriting(Rel("held.bin"));
  f->Write("x", 1);
  EXPECT_FALSE(LogFile::CreateExclusive(Rel("held.bin")));
  f.reset();
  EXPECT_EQ(Get(Rel("held.bin")), "x");
  try {
    LogFile::CreateExclusive(Rel("no/such.bin"));
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + Abs("no/such.bin") + "\". " + SystemReason(kNoSuchFolderCode));
    EXPECT_EQ(e.system_code(), kNoSuchFolderCode);
  }
}

#ifndef _WIN32

TEST_F(LogFileTest, AWriteThatFailsPartWayIsCutBackToTheWritesBefore) {
  LogFile::CreateAnew(Rel("big.bin"));
  auto f = LogFile::OpenForWriting(Rel("big.bin"));
  const std::string first(1000, 'a');
  const std::string second(8192, 'b');
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    f->Write(first.data(), first.size());
    try {
      f->Write(second.data(), second.size());  // 3096 bytes fit, then EFBIG
      ADD_FAILURE() << "write past the limit succeeded";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "Error writing file \"" + Abs("big.bin") + "\". File too large");
      EXPECT_EQ(e.system_code(), EFBIG);
    }
  }
  // The 3096 bytes that fitted went again: the file ends where the last
  // whole write ended, and the next write continues there.
  EXPECT_EQ(f->Length(), first.size());
  EXPECT_EQ(Get(Rel("big.bin")), first);
  f->Write("z", 1);
  EXPECT_EQ(f->Length(), first.size() + 1);
  f.reset();
  EXPECT_EQ(Get(Rel("big.bin")), first + "z");
}

// Run in a child process whose SIGXFSZ is at its default, as in a program
// that never touched it: a write past the file-size limit must still throw
// FileError (exit code 0 below), not end the process by the signal. The
// child removes the folder of path, which its own run of the fixture made.
void WritePastTheLimitWithTheSignalAtItsDefault(const std::string& path) {
  signal(SIGXFSZ, SIG_DFL);
  int code = 1;  // the write past the limit succeeded
  {
    LogFile::CreateAnew(path);
    auto f = LogFile::OpenForWriting(path);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    const rlimit saved = lim;
    lim.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::exit(3);
    const std::string bytes(8192, 'c');
    try {
      f->Write(bytes.data(), bytes.size());
    } catch (const FileError& e) {
      code = e.system_code() == EFBIG ? 0 : 2;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  std::error_code ec;
  fs::remove_all(fs::path(path).parent_path(), ec);
  std::exit(code);
}

TEST_F(LogFileTest, FileTooLargeThrowsEvenWhenTheProgramLeftTheSignalAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WritePastTheLimitWithTheSignalAtItsDefault(Abs("limit.bin")), ::testing::ExitedWithCode(0), "");
}
#else
TEST_F(LogFileTest, AWriteThatFailsPartWayIsCutBackToTheWritesBefore) {
  GTEST_SKIP() << "Windows has no per-process file-size limit (RLIMIT_FSIZE, SIGXFSZ)";
}
TEST_F(LogFileTest, FileTooLargeThrowsEvenWhenTheProgramLeftTheSignalAlone) {
  GTEST_SKIP() << "Windows has no per-process file-size limit (RLIMIT_FSIZE, SIGXFSZ)";
}
#endif

}  // namespace
}  // namespace platform
