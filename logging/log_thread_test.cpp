// The log queue and writer against real files in a scratch directory, with a
// recording receiver standing in for the window. No board is involved: the
// test thread plays the worker.
#include "logging/log_thread.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif
#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/render.h"
#include "logging/run_record.h"
#include "logging/test_support.h"
#include "platform/heap.h"
#include "platform/log_file.h"
#include "platform/notice.h"
#include "platform/time_text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace logging {
namespace {

using logging_testing::ExpectCompletePartRecord;
using logging_testing::HeapBytesInUse;
using logging_testing::IsStampedName;
using logging_testing::LogPart;
using logging_testing::Notice;
using logging_testing::OpenRunWriter;
using logging_testing::PartsOf;
using logging_testing::ReadFile;
using logging_testing::RecordingReceiver;
using logging_testing::ScratchDir;
using logging_testing::SetUpRun;
using logging_testing::StampsFromNow;

constexpr size_t kMiB = 1 << 20;

// The bytes of test buffer seed: a pattern that holds zero bytes.
std::string PatternBytes(uint32_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = (i % 7 == 3) ? '\0' : static_cast<char>(x >> 16);
  }
  return bytes;
}

// Test buffer seed, from the program's allocator as the worker's buffers are.
void* MakeBuffer(uint32_t size, uint32_t seed) {
  void* p = platform::AllocZeroed(size);
  const std::string bytes = PatternBytes(size, seed);
  std::memcpy(p, bytes.data(), size);
  return p;
}

std::string Stamp(const platform::LocalTime& t) {
  char s[64];
  std::snprintf(s, sizeof s, "%.4d%.2d%.2d_%.2d%.2d%.2d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return s;
}

// The name of w's log, without its folder.
std::string LogName(const TLogThread& w) { return std::filesystem::path(w.FileName()).filename().string(); }

// A writer whose queue internals the tests may poke.
class OpenWriter : public TLogThread {
 public:
  using TLogThread::hItemSem;
};

class LogThreadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TLogThread> NewWriter() {
    auto w = std::make_unique<TLogThread>();
    w->hDepthWnd = depth_.handle();
    return w;
  }

  // A new writer (NewWriter) with its log created under suffix.
  std::unique_ptr<TLogThread> OpenedWriter(const std::string& suffix) {
    auto w = NewWriter();
    w->OpenFN(suffix);
    return w;
  }

  // Depth notices posted from threads other than the test's: the writer's.
  std::vector<intptr_t> WriterDepths() const {
    std::vector<intptr_t> d;
    for (const Notice& n : depth_.Notices()) {
      if (n.message == platform::WM_QUEUEDEPTH && n.thread != test_thread_) d.push_back(n.depth);
    }
    return d;
  }
  std::vector<intptr_t> PutDepths() const {
    std::vector<intptr_t> d;
    for (const Notice& n : depth_.Notices()) {
      if (n.message == platform::WM_QUEUEDEPTH && n.thread == test_thread_) d.push_back(n.depth);
    }
    return d;
  }

  // A Raw run of size-byte buffers whose folder goes while it runs. The log
  // is created under suffix in folder, a new folder, split as given; then
  // the scratch directory is the current directory again (later parts go
  // beside the first, whatever the current directory is). Once the first
  // buffer (seed 1) is written, take_folder(log's name) takes the folder
  // away, and three more (seeds 2 to 4) are put. When the body has ended
  // and the writer is gone, the writer has said one line to the main
  // window (in said) and counted the first buffer only; name is the log's
  // first name.
  void RunWhileItsFolderGoes(const std::filesystem::path& folder, const std::string& suffix, uint32_t size,
                             const LogSplit& split, const std::function<void(const std::string&)>& take_folder,
                             std::string& name, std::string& said) {
    LogFormat.store(kFormatRaw);
    DMADataSize.store(size);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    LogProgress progress;
    {
      const auto w = OpenRunWriter(suffix, progress, nullptr, split, depth_.handle());
      std::filesystem::current_path(dir_.path());
      name = w->FileName();
      w->Start();
      w->PutItem(MakeBuffer(size, 1));
      ASSERT_TRUE(platform::WaitFor([&] { return progress.buffers_written.load() == 1; }));
      take_folder(name);
      for (int i = 0; i < 3; ++i) w->PutItem(MakeBuffer(size, 2 + i));
      ASSERT_TRUE(platform::WaitFor([&] { return w->Finished(); }));
    }
    const auto texts = main_.Texts();
    ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
    said = texts[0];
    EXPECT_EQ(progress.bytes_written.load(), size);
    EXPECT_EQ(progress.buffers_written.load(), 1u);
  }

  const std::thread::id test_thread_ = std::this_thread::get_id();
  ScratchDir dir_;
  RecordingReceiver depth_;  // the worker's window: hDepthWnd
  RecordingReceiver main_;   // the main window: the writer's texts
  logging_testing::SavedWriterSettings saved_{main_.handle()};
};

struct RawCase {
  uint32_t size;
  int count;
};

TEST_F(LogThreadTest, RawFileIsEveryBufferInArrivalOrder) {
  const RawCase cases[] = {{0x800, 40}, {0x7800, 6}, {6, 5}, {64, 2000}};
  for (const RawCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " count " << c.count);
    LogFormat.store(kFormatRaw);
    DMADataSize.store(c.size);
    const size_t notices_before = depth_.Notices().size();
    std::string expected, name;
    {
      auto w = OpenedWriter("raw " + std::to_string(c.size));
      name = w->FileName();
      w->Start();
      for (int i = 0; i < c.count; ++i) {
        w->PutItem(MakeBuffer(c.size, i));
        expected += PatternBytes(c.size, i);
      }
    }
    const std::string got = ReadFile(name);
    EXPECT_EQ(got.size(), static_cast<size_t>(c.size) * c.count);
    EXPECT_TRUE(got == expected) << "file differs from the buffers in arrival order";
    // Every put and every take posted its depth; the writer's last is 0.
    const auto all = depth_.Notices();
    EXPECT_EQ(all.size() - notices_before, static_cast<size_t>(2 * c.count));
    std::filesystem::remove(name);
  }
  EXPECT_EQ(WriterDepths().back(), 0);
  EXPECT_TRUE(main_.Notices().empty());
}

TEST_F(LogThreadTest, NoneCreatesNoFileYetTakesAndFreesEveryBuffer) {
  LogFormat.store(kFormatNone);
  DMADataSize.store(kMiB);
  const size_t heap_before = HeapBytesInUse();
  {
    auto w = OpenedWriter("none");
    EXPECT_EQ(w->FileName(), "");
    w->Start();
    for (int i = 0; i < 8; ++i) w->PutItem(MakeBuffer(kMiB, i));
    ASSERT_TRUE(platform::WaitFor([&] { return WriterDepths().size() == 8; }));
    EXPECT_EQ(WriterDepths().back(), 0);
  }
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_EQ(PutDepths().size(), 8u);
  EXPECT_EQ(WriterDepths().size(), 8u);
  // The eight 1 MiB buffers are gone again.
  EXPECT_LT(HeapBytesInUse(), heap_before + kMiB / 2);
}

struct FormatCase {
  int32_t format;
  const char* ending;
  std::string header;
  bool file;
};

TEST_F(LogThreadTest, NameAndHeaderOfEachFormat) {
  const FormatCase cases[] = {
      {0, "", "", false},
      {1, " Raw.bin", "", true},
      {2, " Single.csv", "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n", true},
      {3, " All.csv", "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\"\r\n", true},
      {4, " Clear All.txt", "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777\r\n", true},
      {5, "", "", true},
      {-1, "", "", true},
  };
  EXPECT_EQ(cases[2].header.size(), 53u);
  EXPECT_EQ(cases[3].header.size(), 56u);
  EXPECT_EQ(cases[4].header.size(), 50u);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    LogFormat.store(c.format);
    const std::string suffix = "100000 Hz @ 1 f" + std::to_string(c.format);
    const std::string before = Stamp(platform::GetLocalTime());
    auto w = OpenedWriter(suffix);
    const std::string after = Stamp(platform::GetLocalTime());
    if (!c.file) {
      EXPECT_EQ(w->FileName(), "");
      EXPECT_TRUE(dir_.Entries().empty());
      continue;
    }
    const std::filesystem::path full(w->FileName());
    EXPECT_EQ(full.parent_path(), std::filesystem::current_path());
    const std::string name = full.filename().string();
    EXPECT_TRUE(name == before + suffix + c.ending || name == after + suffix + c.ending) << name;
    EXPECT_TRUE(IsStampedName(name, suffix + c.ending)) << name;
    EXPECT_TRUE(ReadFile(full) == c.header) << "header of " << name;
    w.reset();
    EXPECT_TRUE(ReadFile(full) == c.header) << "closed file " << name;
    std::filesystem::remove(full);
  }
}

TEST_F(LogThreadTest, EmptySuffixLeavesTwoSpaces) {
  LogFormat.store(kFormatRaw);
  auto w = OpenedWriter("");
  const std::string name = LogName(*w);
  EXPECT_TRUE(IsStampedName(name, " Raw.bin")) << name;
  EXPECT_EQ(name.substr(15, 2), "  ");
}

TEST_F(LogThreadTest, ExistingFileOfTheSameNameIsNeverOverwritten) {
  LogFormat.store(kFormatAllChannels);
  // Whichever second the writer stamps, the plain name and its " (2)" form
  // are taken by files that must survive untouched.
  const std::string earlier = "left over from an earlier run, longer than the header ... ... ...\r\n";
  std::vector<std::string> taken;
  for (const std::string& stamp : StampsFromNow(3)) {
    for (const std::string& name : {stamp + "same All.csv", stamp + "same (2) All.csv"}) {
      taken.push_back(name);
      std::FILE* f = std::fopen(name.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(earlier.c_str(), f);
      std::fclose(f);
    }
  }
  auto w = OpenedWriter("same");
  const std::string name = LogName(*w);
  ASSERT_TRUE(IsStampedName(name, "same (3) All.csv")) << name;
  const std::string stamp = name.substr(0, 16);
  w.reset();
  EXPECT_EQ(ReadFile(name), std::string(Header(kFormatAllChannels)));
  for (const std::string& t : taken) EXPECT_EQ(ReadFile(t), earlier) << t;
  EXPECT_EQ(main_.Texts(), (std::vector<std::string>{"Log file \"" + stamp + "same All.csv\" exists; logging to \"" +
                                                     stamp + "same (3) All.csv\"."}));
}

TEST_F(LogThreadTest, AFreeNameIsUsedAsItIsAndSaysNothing) {
  LogFormat.store(kFormatRaw);
  auto w = OpenedWriter("free");
  const std::string name = LogName(*w);
  EXPECT_TRUE(IsStampedName(name, "free Raw.bin")) << name;
  w.reset();
  EXPECT_TRUE(main_.Texts().empty());
}

TEST_F(LogThreadTest, WritersInTheSameSecondEachGetAWholeFile) {
  LogFormat.store(kFormatRaw);
  DMADataSize.store(0x100);
  bool same_second = false;
  // A try whose writers stamp different seconds proves nothing; retry.
  for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
    auto first = OpenedWriter("twice");
    first->Start();
    first->PutItem(MakeBuffer(0x100, 1));
    auto second = OpenedWriter("twice");
    second->Start();
    second->PutItem(MakeBuffer(0x100, 2));
    const std::string first_name = LogName(*first);
    const std::string second_name = LogName(*second);
    second.reset();
    first.reset();
    EXPECT_NE(first_name, second_name);
    same_second = first_name.substr(0, 16) == second_name.substr(0, 16);
    if (same_second) {
      EXPECT_TRUE(IsStampedName(first_name, "twice Raw.bin")) << first_name;
      EXPECT_TRUE(IsStampedName(second_name, "twice (2) Raw.bin")) << second_name;
    }
    EXPECT_TRUE(ReadFile(first_name) == PatternBytes(0x100, 1)) << first_name;
    EXPECT_TRUE(ReadFile(second_name) == PatternBytes(0x100, 2)) << second_name;
    for (const auto& entry : dir_.Entries()) std::filesystem::remove(entry);
  }
  EXPECT_TRUE(same_second);
}

TEST_F(LogThreadTest, WritersRacingToOneNameEachGetTheirOwn) {
  LogFormat.store(kFormatClearAll);
  constexpr int kWriters = 6;
  std::vector<std::unique_ptr<TLogThread>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(NewWriter());
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  for (auto& w : writers) {
    threads.emplace_back([&, writer = w.get()] {
      while (!go.load()) std::this_thread::yield();
      try {
        writer->OpenFN("race");
      } catch (const platform::FileError&) {
        failures.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> names;
  for (auto& w : writers) names.insert(w->FileName());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters));
  writers.clear();
  EXPECT_EQ(dir_.Entries().size(), static_cast<size_t>(kWriters));
  for (const auto& entry : dir_.Entries()) {
    EXPECT_TRUE(ReadFile(entry) == Header(kFormatClearAll)) << entry;
  }
}

TEST_F(LogThreadTest, DestroyingWithBuffersQueuedWritesThemAllInOrder) {
  LogFormat.store(kFormatRaw);
  DMADataSize.store(0x400);
  std::string expected, name;
  {
    auto w = OpenedWriter("drain");
    name = w->FileName();
    for (int i = 0; i < 10; ++i) {
      w->PutItem(MakeBuffer(0x400, i));
      expected += PatternBytes(0x400, i);
    }
    w->Start();
  }
  EXPECT_TRUE(ReadFile(name) == expected);
  EXPECT_EQ(PutDepths(), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // One notice per take that removed a buffer; the final empty take posts none.
  EXPECT_EQ(WriterDepths(), (std::vector<intptr_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(LogThreadTest, NeverStartedWriterIsStartedByItsDestructor) {
  const int counts[] = {0, 3};
  LogFormat.store(kFormatRaw);
  DMADataSize.store(0x40);
  for (int count : counts) {
    SCOPED_TRACE(testing::Message() << count << " queued");
    const size_t writer_before = WriterDepths().size();
    std::string expected, name;
    {
      auto w = OpenedWriter("unstarted " + std::to_string(count));
      name = w->FileName();
      for (int i = 0; i < count; ++i) {
        w->PutItem(MakeBuffer(0x40, i));
        expected += PatternBytes(0x40, i);
      }
    }
    EXPECT_TRUE(ReadFile(name) == expected);
    const std::vector<intptr_t> depths = WriterDepths();
    const std::vector<intptr_t> takes(depths.begin() + static_cast<long>(writer_before), depths.end());
    std::vector<intptr_t> want;
    for (int i = count - 1; i >= 0; --i) want.push_back(i);
    EXPECT_EQ(takes, want);
  }
  // A writer without a file (constructed and destroyed only) is fine too.
  auto bare = std::make_unique<TLogThread>();
  bare.reset();
  EXPECT_TRUE(main_.Notices().empty());
}

TEST_F(LogThreadTest, GetItemTakesTheOldestAndPostsOnlyWhenItRemovedOne) {
  auto w = std::make_unique<OpenWriter>();
  w->hDepthWnd = depth_.handle();
  void* a = platform::AllocZeroed(8);
  void* b = platform::AllocZeroed(8);
  void* c = platform::AllocZeroed(8);
  w->PutItem(a);
  w->PutItem(b);
  w->PutItem(c);
  EXPECT_EQ(w->GetItem(), a);
  EXPECT_EQ(w->GetItem(), b);
  EXPECT_EQ(w->GetItem(), c);
  // A count without an entry (as the destructor adds) takes nothing.
  ASSERT_TRUE(w->hItemSem.Release(1));
  EXPECT_EQ(w->GetItem(), nullptr);
  EXPECT_EQ(depth_.Depths(), (std::vector<intptr_t>{1, 2, 3, 2, 1, 0}));
  platform::FreeZeroed(a);
  platform::FreeZeroed(b);
  platform::FreeZeroed(c);
  w.reset();
  EXPECT_EQ(depth_.Depths().size(), 6u);
}

TEST_F(LogThreadTest, FileKeepsTheFormatAndBufferSizeItWasCreatedFor) {
  // LogFormat and DMADataSize change between the file's creation and its
  // buffers, as when a Go that follows a failed Stop picks another format
  // and board while this writer still has buffers to write.
  struct Case {
    int32_t created, later;
  };
  const Case cases[] = {
      {kFormatRaw, kFormatAllChannels}, {kFormatRaw, kFormatNone},       {kFormatAllChannels, kFormatRaw},
      {kFormatClearAll, kFormatSingleSample}, {kFormatNone, kFormatRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "created " << c.created << ", later " << c.later);
    DMADataSize.store(0x200);
    LogFormat.store(c.created);
    std::string name;
    {
      auto w = OpenedWriter("switch");
      name = w->FileName();
      w->PutItem(MakeBuffer(0x200, 1));
      LogFormat.store(c.later);
      DMADataSize.store(0x100);
      w->Start();
      w->PutItem(MakeBuffer(0x200, 2));
    }
    if (c.created == kFormatNone) {
      EXPECT_TRUE(dir_.Entries().empty());
      continue;
    }
    std::string expected;
    if (c.created == kFormatRaw) {
      expected = PatternBytes(0x200, 1) + PatternBytes(0x200, 2);
    } else {
      LogRenderState state;
      std::string text;
      expected = std::string(Header(c.created));
      for (uint32_t seed : {1u, 2u}) {
        const std::string bytes = PatternBytes(0x200, seed);
        RenderBuffer(state, text, c.created, bytes.data(), 0x200);
        expected += text;
      }
    }
    EXPECT_TRUE(ReadFile(name) == expected) << name;
    std::filesystem::remove(name);
  }
}

TEST_F(LogThreadTest, TextFormatsAreRenderedAfterTheHeader) {
  const int32_t formats[] = {kFormatSingleSample, kFormatAllChannels, kFormatClearAll};
  constexpr uint32_t kSize = 0x100;
  DMADataSize.store(kSize);
  for (int32_t format : formats) {
    SCOPED_TRACE(testing::Message() << "format " << format);
    LogFormat.store(format);
    // Sample words: channels 0..7 in turn, gain 1, counts rising; every 13th
    // one invalid, so rows and the channel check carry across buffers.
    std::vector<std::vector<uint32_t>> buffers(3, std::vector<uint32_t>(kSize / 4));
    uint32_t n = 0;
    for (auto& words : buffers) {
      for (uint32_t& word : words) {
        word = (n % 13 == 12) ? (0x80000000u | n) : (((n % 8) << 20) | (1u << 16) | ((n * 37) & 0xFFFF));
        ++n;
      }
    }
    std::string expected(Header(format)), rendered, name;
    LogRenderState state;
    {
      auto w = OpenedWriter("text");
      name = w->FileName();
      w->Start();
      for (const auto& words : buffers) {
        void* p = platform::AllocZeroed(kSize);
        std::memcpy(p, words.data(), kSize);
        RenderBuffer(state, rendered, format, words.data(), kSize);
        expected += rendered;
        w->PutItem(p);
      }
    }
    EXPECT_GT(expected.size(), Header(format).size());
    EXPECT_TRUE(ReadFile(name) == expected);
  }
}

// A body that ended early leaves buffers queued; the destructor frees them.
TEST_F(LogThreadTest, UnknownFormatEndsTheBodyAndQueuedBuffersAreFreed) {
  // A format outside 0 to 4: the file is named with the suffix alone and
  // gets no header; the first buffer ends the body.
  LogFormat.store(7);
  DMADataSize.store(kMiB);
  std::string name;
  const size_t heap_before = HeapBytesInUse();
  {
    auto w = OpenedWriter("unknown");
    name = w->FileName();
    EXPECT_TRUE(IsStampedName(std::filesystem::path(name).filename().string(), "unknown")) << name;
    w->Start();
    w->PutItem(MakeBuffer(kMiB, 1));
    ASSERT_TRUE(main_.WaitUntil([](const auto& n) { return !n.empty(); }));
    ASSERT_TRUE(platform::WaitFor([&] { return w->Finished(); }));
    for (int i = 0; i < 3; ++i) w->PutItem(MakeBuffer(kMiB, 2 + i));
    EXPECT_EQ(PutDepths(), (std::vector<intptr_t>{1, 1, 2, 3}));
    EXPECT_GT(HeapBytesInUse(), heap_before + 2 * kMiB);
  }
  EXPECT_EQ(main_.Texts(), (std::vector<std::string>{"Invalid log format #7."}));
  EXPECT_TRUE(depth_.Texts().empty());
  EXPECT_LT(HeapBytesInUse(), heap_before + kMiB / 2);
  EXPECT_EQ(ReadFile(name), "");
}

#ifndef _WIN32
using platform::FileSizeLimit;

TEST_F(LogThreadTest, FailedWriteIsReportedOnceAndTheLogEndsAtTheLastWholeBuffer) {
  constexpr uint32_t kSize = 0x40000;  // 256 KiB
  constexpr rlim_t kLimit = kSize * 2 + kSize / 2;
  LogFormat.store(kFormatRaw);
  DMADataSize.store(kSize);
  std::string expected, name;
  for (int i = 0; i < 4; ++i) expected += PatternBytes(kSize, i);
  LogProgress progress;
  const size_t heap_before = HeapBytesInUse();
  {
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    const auto w = OpenRunWriter("full disk", progress, nullptr, {}, depth_.handle());
    name = w->FileName();
    w->Start();
    for (int i = 0; i < 4; ++i) w->PutItem(MakeBuffer(kSize, i));
    ASSERT_TRUE(platform::WaitFor([&] { return w->Finished(); }));
    // Buffers put after the writer stopped stay queued: the depth climbs.
    const size_t puts_before = PutDepths().size();
    for (int i = 0; i < 3; ++i) w->PutItem(MakeBuffer(kSize, 10 + i));
    const auto puts = PutDepths();
    ASSERT_EQ(puts.size(), puts_before + 3);
    EXPECT_LT(puts[puts_before], puts[puts_before + 1]);
    EXPECT_LT(puts[puts_before + 1], puts[puts_before + 2]);
  }
  const auto texts = main_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(name), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find(std::strerror(EFBIG)), std::string::npos) << texts[0];
  EXPECT_TRUE(depth_.Texts().empty());
  // The buffer in hand and the ones still queued are all freed.
  EXPECT_LT(HeapBytesInUse(), heap_before + kSize / 2);
  // The third buffer fitted only in part and was cut back: the log holds
  // the two whole buffers before it, and the bytes counted are the file's.
  EXPECT_TRUE(ReadFile(name) == expected.substr(0, 2 * kSize));
  EXPECT_EQ(progress.bytes_written.load(), 2 * kSize);
  EXPECT_EQ(progress.buffers_written.load(), 2u);
}
#else
TEST_F(LogThreadTest, FailedWriteIsReportedOnceAndTheLogEndsAtTheLastWholeBuffer) {
  GTEST_SKIP() << "Windows has no per-process file-size limit to make a write fail part way";
}
#endif

#ifndef _WIN32
// The folder a run writes into is deleted while it runs (Windows keeps a
// folder with an open file from being deleted): said once, and no byte
// written after that is counted as logged.
TEST_F(LogThreadTest, AFolderDeletedWhileTheRunWritesIsSaidOnceAndNothingMoreIsCounted) {
  const std::filesystem::path folder = dir_.path() / "gone";
  std::string name, said;
  ASSERT_NO_FATAL_FAILURE(RunWhileItsFolderGoes(
      folder, "deleted", 0x400, {}, [&](const std::string&) { std::filesystem::remove_all(folder); }, name, said));
  EXPECT_EQ(said, "Error writing file \"" + name +
                      "\". The file no longer exists: it, or the folder that held it, was deleted");
}
#endif

TEST_F(LogThreadTest, TextToAWindowThatIsGoneIsFreedBySender) {
  platform::WindowHandle gone;
  {
    RecordingReceiver closed;
    gone = closed.handle();
  }
  platform::SetMainWindow(gone);
  LogFormat.store(9);
  DMADataSize.store(0x40);
  std::string name;
  {
    auto w = OpenedWriter("gone");
    name = w->FileName();
    w->PutItem(MakeBuffer(0x40, 1));
    w->Start();
    ASSERT_TRUE(platform::WaitFor([&] { return w->Finished(); }));
  }
  EXPECT_TRUE(main_.Notices().empty());
  EXPECT_EQ(ReadFile(name), "");
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Test buffers of sample words that every text format renders in full:
// channels 0..7 in turn, gain 1, counts rising from seed, every 13th word
// invalid.
std::vector<std::vector<uint32_t>> WordBuffers(size_t count, uint32_t size) {
  std::vector<std::vector<uint32_t>> buffers(count, std::vector<uint32_t>(size / 4));
  uint32_t n = 0;
  for (auto& words : buffers) {
    for (uint32_t& word : words) {
      word = (n % 13 == 12) ? (0x80000000u | n) : (((n % 8) << 20) | (1u << 16) | ((n * 37) & 0xFFFF));
      ++n;
    }
  }
  return buffers;
}

std::string BytesOf(const std::vector<uint32_t>& words) {
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

// A log split by size: every part ends before the buffer that would take
// it past the limit (and holds one buffer at least); each part is a log of
// its own, its text what the converter makes of its buffers alone, with its
// own complete record naming the run, the part and its first word; the
// parts together hold every buffer once, in order.
TEST_F(LogThreadTest, SplitBySizeEndsEachPartAtTheBufferBeforeTheLimit) {
  constexpr uint32_t kSize = 0x100;  // 64 sample words
  struct Row {
    int32_t format;
    uint64_t max_bytes;
    size_t buffers;
  };
  const Row rows[] = {
      {kFormatRaw, 3 * kSize, 10},      // parts of exactly three buffers
      {kFormatRaw, 3 * kSize - 1, 9},   // two
      {kFormatRaw, 1, 4},               // below one buffer: one each
      {kFormatSingleSample, 4000, 9},   // the text's own sizes decide
      {kFormatAllChannels, 2500, 12},
      {kFormatClearAll, 12000, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "format " << r.format << ", parts of at most " << r.max_bytes << " bytes");
    const std::filesystem::path folder = dir_.path() / ("split " + std::to_string(r.format) + " " + std::to_string(r.max_bytes));
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    const auto buffers = WordBuffers(r.buffers, kSize);
    RunDescription d = SetUpRun(r.format, kSize);
    d.note = "bench 4";
    RunRecord record(d);
    LogProgress progress;
    const size_t lines_before = main_.Notices().size();
    {
      const auto w = OpenRunWriter("split", progress, &record, {r.max_bytes, {}}, depth_.handle());
      w->Start();
      for (const auto& words : buffers) {
        void* p = platform::AllocZeroed(kSize);
        std::memcpy(p, words.data(), kSize);
        w->PutItem(p);
      }
    }
    record.SetEnding(RunEnding::kStop);
    ASSERT_EQ(record.Finish(progress, 995), "");
    std::filesystem::current_path(dir_.path());

    const std::vector<LogPart> parts = PartsOf(folder);
    ASSERT_GE(parts.size(), 2u);
    const std::string header(Header(r.format));
    const std::string ending(FileNameEnding(r.format));
    size_t next = 0;  // the first buffer of the part
    size_t names_taken = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      const LogPart& p = parts[k];
      const nlohmann::json& j = p.record;
      SCOPED_TRACE("part " + std::to_string(k + 1) + ": " + p.name);
      ASSERT_TRUE(j.is_object());
      // "<stamp> split" + ending, or with " (n)" before the ending.
      const bool first_name = IsStampedName(p.name, "split" + ending);
      bool taken_name = false;
      if (!first_name && p.name.size() > 16 + ending.size()) {
        const std::string middle = p.name.substr(16, p.name.size() - 16 - ending.size());
        taken_name = IsStampedName(p.name, middle + ending) && middle.rfind("split (", 0) == 0 && middle.back() == ')' &&
                     middle.size() > 8 &&
                     middle.find_first_not_of("0123456789", 7) == middle.size() - 1;
      }
      EXPECT_TRUE(first_name || taken_name) << p.name;
      const bool last = k + 1 == parts.size();
      ExpectCompletePartRecord(p, k, record.RunId(), next * (kSize / 4), last, "stop");
      EXPECT_EQ(j["note"], "bench 4");
      if (last) {
        EXPECT_EQ(j["worker_code"], 995);
      } else {
        EXPECT_TRUE(j["worker_code"].is_null());
      }
      // A name that was taken is said in the record of the part that got
      // the next one.
      if (taken_name) {
        ++names_taken;
        const std::vector<std::string> lines = j["messages"];
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("exists; logging to \"" + p.name + "\"."), std::string::npos) << lines[0];
      } else {
        EXPECT_TRUE(j["messages"].empty()) << j["messages"];
      }
      const size_t count = j["buffers_logged"].get<size_t>();
      ASSERT_GE(count, 1u);
      ASSERT_LE(next + count, buffers.size());
      EXPECT_EQ(j["sample_words_logged"], count * (kSize / 4));
      // The part alone: its header, then its buffers from a fresh start.
      std::string expected = header, rendered;
      LogRenderState state;
      for (size_t i = next; i < next + count; ++i) {
        if (r.format == kFormatRaw) {
          expected += BytesOf(buffers[i]);
        } else {
          RenderBuffer(state, rendered, r.format, buffers[i].data(), kSize);
          expected += rendered;
        }
      }
      EXPECT_TRUE(p.bytes == expected) << "the part is not its buffers alone";
      // Within the limit unless it holds one buffer; and it ended only
      // because the next buffer would have taken it past.
      if (count > 1) {
        EXPECT_LE(p.bytes.size(), r.max_bytes);
      }
      if (!last) {
        uint64_t more = kSize;
        if (r.format != kFormatRaw) {
          RenderBuffer(state, rendered, r.format, buffers[next + count].data(), kSize);
          more = rendered.size();
        }
        EXPECT_GT(p.bytes.size() + more, r.max_bytes) << "the part ended before it was full";
      }
      next += count;
    }
    EXPECT_EQ(next, buffers.size()) << "every buffer once";
    EXPECT_EQ(progress.buffers_written.load(), buffers.size());
    // One line to the main window for every name that was taken, and no
    // other: a part begun in the same second as the one before takes
    // " (n)", one begun in the next second its own stamp.
    EXPECT_EQ(main_.Notices().size() - lines_before, names_taken);
  }
}

// A log split by time: part k + 1 begins with the first buffer written once
// k periods have passed since the first part was created, not a period
// after the part before began, so the parts keep to the period.
TEST_F(LogThreadTest, SplitByTimeKeepsToThePeriodFromTheFirstPart) {
  constexpr uint32_t kSize = 0x100;
  constexpr auto kPeriod = std::chrono::milliseconds(600);
  RunRecord record(SetUpRun(kFormatRaw, kSize));
  LogProgress progress;
  std::string expected;
  {
    const auto t0 = std::chrono::steady_clock::now();
    const auto w = OpenRunWriter("timed", progress, &record, {0, kPeriod}, depth_.handle());
    w->Start();
    // Two buffers in the first period; two 200 ms into the second, which
    // begin the second part; one 100 ms into the third, which begins the
    // third part (a period counted from the second part's start would not
    // have ended yet).
    const std::pair<std::chrono::milliseconds, int> puts[] = {
        {std::chrono::milliseconds(0), 2}, {std::chrono::milliseconds(800), 2}, {std::chrono::milliseconds(1300), 1}};
    uint32_t seed = 0;
    for (const auto& [at, count] : puts) {
      std::this_thread::sleep_until(t0 + at);
      for (int i = 0; i < count; ++i) {
        w->PutItem(MakeBuffer(kSize, seed));
        expected += PatternBytes(kSize, seed++);
      }
      ASSERT_TRUE(platform::WaitFor([&] { return progress.buffers_written.load() == seed; }));
    }
  }
  ASSERT_EQ(record.Finish(progress, 995), "");
  const std::vector<LogPart> parts = PartsOf(dir_.path());
  ASSERT_EQ(parts.size(), 3u);
  const size_t counts[] = {2, 2, 1};
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k].record["buffers_logged"], counts[k]) << "part " << k + 1;
    EXPECT_EQ(parts[k].bytes.size(), counts[k] * kSize) << "part " << k + 1;
    joined += parts[k].bytes;
  }
  EXPECT_TRUE(joined == expected) << "the parts together are not the buffers in order";
}

// Markers put from another thread while the log splits at every buffer:
// each lands in the record of the part that holds its sample word, and no
// marker is lost or kept twice.
TEST_F(LogThreadTest, MarkersPutWhileTheLogSplitsLandInTheirOwnPart) {
  constexpr uint32_t kSize = 0x40;  // 16 sample words
  constexpr int kBuffers = 16;
  RunRecord record(SetUpRun(kFormatRaw, kSize));
  LogProgress progress;
  int put = 0;
  {
    const auto w = OpenRunWriter("marked", progress, &record, {kSize, {}}, depth_.handle());
    w->Start();
    std::atomic<bool> done{false};
    std::thread marker([&] {
      while (!done.load()) {
        ASSERT_TRUE(record.AddMarker("m" + std::to_string(put), progress, 0.0));
        ++put;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    for (int i = 0; i < kBuffers; ++i) {
      w->PutItem(MakeBuffer(kSize, i));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(platform::WaitFor([&] { return progress.buffers_written.load() == kBuffers; }));
    done.store(true);
    marker.join();
  }
  ASSERT_EQ(record.Finish(progress, 995), "");
  EXPECT_FALSE(record.AddMarker("after", progress, 1.0)) << "a final record takes no more markers";
  const std::vector<LogPart> parts = PartsOf(dir_.path());
  ASSERT_EQ(parts.size(), static_cast<size_t>(kBuffers));
  int seen = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    const nlohmann::json& j = parts[k].record;
    const uint64_t first = j["first_sample_word"];
    const uint64_t end = first + j["sample_words_logged"].get<uint64_t>();
    for (const auto& m : j["markers"]) {
      const uint64_t word = m["sample_word"];
      EXPECT_EQ(m["text"], "m" + std::to_string(seen)) << "markers in the order put, each once";
      ++seen;
      EXPECT_GE(word, first) << "part " << k + 1;
      // The last part also holds those put after the run's last buffer.
      if (k + 1 < parts.size()) {
        EXPECT_LT(word, end) << "part " << k + 1;
      }
    }
  }
  EXPECT_EQ(seen, put);
  EXPECT_GT(put, kBuffers);
}

#ifndef _WIN32
// The next part cannot be created (its folder is gone; Windows keeps a
// folder with an open file from being deleted): said once with the system's
// reason, and the writer stops there, the part before it whole.
TEST_F(LogThreadTest, ANextPartThatCannotBeCreatedIsSaidAndEndsTheLog) {
  constexpr uint32_t kSize = 0x100;
  const std::filesystem::path folder = dir_.path() / "parts";
  // The first part, kept, leaves its folder, which then goes.
  const auto keep_first_part_and_take_folder = [&](const std::string& first) {
    std::filesystem::rename(first, dir_.path() / "first part");
    std::filesystem::remove(folder);
  };
  std::string name, said;
  ASSERT_NO_FATAL_FAILURE(
      RunWhileItsFolderGoes(folder, "lost", kSize, {kSize, {}}, keep_first_part_and_take_folder, name, said));
  EXPECT_EQ(said.rfind("Cannot create file \"" + folder.string() + "/", 0), 0u) << said;
  EXPECT_NE(said.find(std::strerror(ENOENT)), std::string::npos) << said;
  EXPECT_TRUE(ReadFile(dir_.path() / "first part") == PatternBytes(kSize, 1));
}
#endif

}  // namespace
}  // namespace logging
