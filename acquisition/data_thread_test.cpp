// The acquisition worker against the simulated board library: runs started
// and stopped as run control does it, into log files in a scratch directory,
// with recording receivers standing in for the window and the main window.
#include "acquisition/data_thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/run_settings.h"
#include "acquisition/test_support.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "logging/log_format.h"
#include "logging/render.h"
#include "logging/test_support.h"
#include "platform/notice.h"
#include "zenvar/zenvar_sim.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace acquisition {
namespace {

using acquisition_testing::IsCounterStream;
using logging_testing::IsStampedName;
using logging_testing::Notice;
using logging_testing::ReadFile;
using logging_testing::RecordingReceiver;
using logging_testing::ScratchDir;

constexpr uint32_t kControlWord = device::ControlWordFor(8, /*differential=*/false);
constexpr uint32_t kRange = 1;
constexpr uint32_t kSize = 0x800;  // bytes per buffer: 512 sample words

// The word of conversion i of the counter pattern with 8 channels.
uint32_t CounterWord(uint64_t i) { return zenvar_sim::CounterWord(i, 8, kRange); }

size_t CountCalls(const std::string& call) {
  size_t n = 0;
  for (const std::string& entry : zenvar_sim::CallLog()) n += entry == call;
  return n;
}

constexpr const char* kDmaStopCall = "PIO_DMAPiongControl(0,10)";

// Threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t n = 0;
#ifdef _WIN32
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
#else
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
#endif
  return n;
}

class DataThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_device_ = DeviceIndex.load();
    saved_control_ = ControlWord.load();
  }
  void TearDown() override {
    if (worker_ && !worker_->bDone()) StopRun();
    worker_.reset();
    zenvar_sim::Configure("");
    DeviceIndex.store(saved_device_);
    ControlWord.store(saved_control_);
  }

  // Configures the simulated board and the run settings, starts the DMA and
  // a worker, then the conversions: the order of run control's Go. The
  // board's FIFO is made deep enough that a worker held up by a loaded
  // machine loses no words.
  void StartRun(const std::string& sim, int32_t format, double rate = 400000,
                std::optional<platform::WindowHandle> window = std::nullopt, const std::string& suffix = "sim") {
    ASSERT_TRUE(zenvar_sim::Configure("fifo_words=16777216;" + sim));
    DeviceIndex.store(0);
    logging::DMADataSize.store(kSize);
    logging::LogFormat.store(format);
    ControlWord.store(kControlWord);
    PIO_Out32(0, device::kDmaSizeRegister, device::kDmaSizeProbe);
    ADC_SetRange1(0, 0, 0xFFFFFFFF, kRange);
    ADC_SetRate(0, 0, rate);
    ASSERT_EQ(device::PiongCommand(0, "\x11"), 0u);
    zenvar_sim::ClearCallLog();
    worker_ = std::make_unique<TDataThread>();
    worker_->hDataWnd = window.value_or(window_.handle());
    worker_->FNSuffix = suffix;
    worker_->Start();
    device::StartConversions(0, kControlWord);
  }

  // Run control's Stop: conversions off, DMA stop, termination, then a
  // bounded wait for bDone. Returns the DMA stop command's answer.
  uint32_t StopRun() {
    device::StopConversions(0, kControlWord);
    const uint32_t code = device::PiongCommand(0, "\x10");
    worker_->Terminate();
    EXPECT_TRUE(platform::WaitFor([&] { return worker_->bDone(); })) << "worker not done after Stop";
    return code;
  }

  bool WaitCompleted(uint64_t transfers) {
    return platform::WaitFor([&] { return zenvar_sim::GetStats().transfers_completed >= transfers; });
  }

  // Waits until the worker has handed buffers buffers to the log writer.
  // Transfers the board completed are not yet buffers handed over: on a
  // loaded machine (Wine, an emulator) the board can complete all four
  // outstanding ones before the worker takes the first, and a Stop then
  // frees those four unlogged.
  bool WaitHandedOver(uint64_t buffers) {
    return platform::WaitFor([&] { return worker_->Progress().buffers_put.load() >= buffers; });
  }

  // The last text notice the window got; empty when there is none.
  std::string LastText() const {
    const std::vector<std::string> texts = window_.Texts();
    return texts.empty() ? std::string() : texts.back();
  }

  // The one log file of the run; empty when there is none.
  std::filesystem::path LogFile() const {
    const auto entries = dir_.Entries();
    return entries.size() == 1 ? dir_.path() / entries[0] : std::filesystem::path();
  }

  // The worker's exit text and the thread that posted it, among the
  // notices from index from on.
  std::optional<Notice> ExitText(size_t from = 0) const {
    const auto notices = window_.Notices();
    for (size_t i = from; i < notices.size(); ++i) {
      const Notice& n = notices[i];
      if (n.message == platform::WM_LOGTEXT && n.text.rfind("Worker thread exiting with ", 0) == 0) return n;
    }
    return std::nullopt;
  }
  // Depth notices from index from on, split by poster: the worker's (puts
  // and the final 0) and the writer's (takes).
  void SplitDepths(std::thread::id worker, std::vector<intptr_t>* by_worker, std::vector<intptr_t>* by_writer,
                   size_t from = 0) const {
    const auto notices = window_.Notices();
    for (size_t i = from; i < notices.size(); ++i) {
      const Notice& n = notices[i];
      if (n.message != platform::WM_QUEUEDEPTH) continue;
      (n.thread == worker ? by_worker : by_writer)->push_back(n.depth);
    }
  }

  ScratchDir dir_;
  RecordingReceiver window_;  // hDataWnd
  RecordingReceiver main_;    // the main window
  logging_testing::SavedWriterSettings saved_{main_.handle()};
  uint64_t saved_device_ = 0;
  uint32_t saved_control_ = 0;
  std::unique_ptr<TDataThread> worker_;  // dies before the receivers
};

TEST_F(DataThreadTest, RawRunLogsEveryBufferInOrderAndEndsInOrder) {
  // What each notice found when it arrived: the log's size and bDone.
  struct Seen {
    uintmax_t file_size;
    bool done;
  };
  std::mutex seen_mutex;
  std::vector<Seen> seen;
  window_.SetHook([&](const Notice&) {
    uintmax_t size = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) size += e.file_size(ec);
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back({size, worker_->bDone()});
  });
  StartRun("pattern=counter", logging::kFormatRaw);
  ASSERT_TRUE(WaitHandedOver(20));
  EXPECT_EQ(StopRun(), 0u);

  const std::filesystem::path file = LogFile();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(IsStampedName(file.filename().string(), "sim Raw.bin")) << file.filename();
  const std::string bytes = ReadFile(file);
  EXPECT_EQ(bytes.size() % kSize, 0u);
  EXPECT_GE(bytes.size(), 20u * kSize);
  EXPECT_TRUE(IsCounterStream(bytes));

  const auto exit = ExitText();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(window_.Texts(), (std::vector<std::string>{"Worker thread exiting with 995."}));
  EXPECT_TRUE(main_.Notices().empty());
  EXPECT_EQ(worker_->ReturnValue(), 995u);

  // Puts and the final 0 from the worker, one take per buffer from the writer.
  std::vector<intptr_t> by_worker, by_writer;
  SplitDepths(exit->thread, &by_worker, &by_writer);
  const size_t buffers = bytes.size() / kSize;
  ASSERT_EQ(by_worker.size(), buffers + 1);
  EXPECT_EQ(by_worker.back(), 0);
  EXPECT_EQ(by_writer.size(), buffers);
  EXPECT_EQ(by_writer.back(), 0);

  // The last two notices: depth 0, then the exit text; the file was complete
  // at the first and bDone false at both.
  const auto notices = window_.Notices();
  ASSERT_GE(notices.size(), 2u);
  const Notice& depth0 = notices[notices.size() - 2];
  EXPECT_EQ(depth0.message, platform::WM_QUEUEDEPTH);
  EXPECT_EQ(depth0.depth, 0);
  EXPECT_EQ(depth0.thread, exit->thread);
  EXPECT_EQ(notices.back().text, exit->text);
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_EQ(seen.size(), notices.size());
    EXPECT_EQ(seen[seen.size() - 2].file_size, bytes.size());
    EXPECT_FALSE(seen[seen.size() - 2].done);
    EXPECT_FALSE(seen.back().done);
  }

  // Four transfers are outstanding at most (fewer when each completes before
  // the next is queued); four records serve the whole run.
  const zenvar_sim::Stats stats = zenvar_sim::GetStats();
  EXPECT_LE(stats.max_outstanding, 4u);
  EXPECT_GE(stats.max_outstanding, 1u);
  EXPECT_EQ(stats.outstanding, 0u);
  EXPECT_EQ(stats.words_dropped, 0u);
  EXPECT_EQ(worker_->RecordsMade(), 4u);
}

TEST_F(DataThreadTest, NoneRunCreatesNoFileYetQueuesAndTakesEveryBuffer) {
  StartRun("", logging::kFormatNone);
  ASSERT_TRUE(WaitHandedOver(10));
  EXPECT_EQ(StopRun(), 0u);
  EXPECT_TRUE(dir_.Entries().empty());
  const auto exit = ExitText();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->text, "Worker thread exiting with 995.");
  std::vector<intptr_t> by_worker, by_writer;
  SplitDepths(exit->thread, &by_worker, &by_writer);
  EXPECT_GE(by_writer.size(), 10u);
  EXPECT_EQ(by_worker.size(), by_writer.size() + 1);
}

TEST_F(DataThreadTest, TextFormatsLogTheRenderedStream) {
  const int32_t formats[] = {logging::kFormatSingleSample, logging::kFormatAllChannels, logging::kFormatClearAll};
  const char* endings[] = {" Single.csv", " All.csv", " Clear All.txt"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "format " << formats[i]);
    const size_t from = window_.Notices().size();
    StartRun("pattern=counter", formats[i], 100000, std::nullopt, "text");
    ASSERT_TRUE(WaitHandedOver(4));
    EXPECT_EQ(StopRun(), 0u);
    const auto exit = ExitText(from);
    ASSERT_TRUE(exit.has_value());
    std::vector<intptr_t> by_worker, by_writer;
    SplitDepths(exit->thread, &by_worker, &by_writer, from);
    const size_t buffers = by_writer.size();
    ASSERT_GE(buffers, 4u);

    std::string expected(logging::Header(formats[i])), rendered;
    logging::LogRenderState state;
    std::vector<uint32_t> words(kSize / 4);
    for (size_t b = 0; b < buffers; ++b) {
      for (size_t k = 0; k < words.size(); ++k) words[k] = CounterWord(b * words.size() + k);
      logging::RenderBuffer(state, rendered, formats[i], words.data(), kSize);
      expected += rendered;
    }
    const std::filesystem::path file = LogFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(file.filename().string().ends_with(std::string("text") + endings[i])) << file;
    EXPECT_TRUE(ReadFile(file) == expected) << "log text differs from the rendered stream";
    std::filesystem::remove(file);
    worker_.reset();
  }
}

struct HandleCase {
  const char* sim;
  uint32_t code;
  const char* text;
};

TEST_F(DataThreadTest, DeviceHandleFailureSaysSoAndNothingElse) {
  const HandleCase cases[] = {
      {"handle_error=5", 5, "Error 5 getting device handle."},
      {"handle_error=0x80004005", 0x80004005, "Error -2147467259 getting device handle."},
  };
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.sim);
    const size_t before = window_.Notices().size();
    StartRun(c.sim, logging::kFormatRaw);
    ASSERT_TRUE(worker_->WaitDone(10000));
    EXPECT_TRUE(worker_->bDone());
    const auto notices = window_.Notices();
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back().message, platform::WM_LOGTEXT);
    EXPECT_EQ(notices.back().text, c.text);
    EXPECT_TRUE(dir_.Entries().empty());
    EXPECT_EQ(worker_->ReturnValue(), c.code);
    EXPECT_EQ(zenvar_sim::GetStats().transfers_accepted, 0u);
    worker_.reset();
  }
  EXPECT_TRUE(main_.Notices().empty());
}

struct EndCase {
  const char* sim;
  const char* text;   // the exit text
  size_t buffers;     // buffers handed over before the loop ended
};

// A refused transfer or a failed completion ends the run by itself with its
// code. DMA still runs then: the transfers still outstanding complete into
// the worker's buffers by themselves, and the worker waits for them before
// it frees anything.
TEST_F(DataThreadTest, RefusedOrFailedTransferEndsTheRunWithItsCode) {
  const EndCase cases[] = {
      {"pattern=counter;refuse_after=0", "Worker thread exiting with 87.", 0},
      {"pattern=counter;refuse_after=6;refuse_code=0xC0000001", "Worker thread exiting with -1073741823.", 3},
      {"pattern=counter;fail_after=3;fail_code=1117", "Worker thread exiting with 1117.", 3},
      {"pattern=counter;fail_after=2;fail_code=0", "Worker thread exiting with 31.", 2},
      {"pattern=counter;fail_after=5;fail_code=0xE0000001", "Worker thread exiting with -536870911.", 5},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.sim);
    StartRun(c.sim, logging::kFormatRaw);
    ASSERT_TRUE(platform::WaitFor([&] { return worker_->bDone(); }));
    EXPECT_EQ(LastText(), c.text);
    const zenvar_sim::Stats stats = zenvar_sim::GetStats();
    EXPECT_EQ(stats.outstanding, 0u) << "a buffer was freed with its transfer outstanding";
    EXPECT_LE(stats.max_outstanding, 4u);
    EXPECT_LE(worker_->RecordsMade(), 4u);
    // The worker never stops DMA on this path; that is Stop's to do.
    EXPECT_EQ(CountCalls(kDmaStopCall), 0u);
    const std::filesystem::path file = LogFile();
    ASSERT_FALSE(file.empty());
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.size(), c.buffers * kSize);
    EXPECT_TRUE(IsCounterStream(bytes));
    std::filesystem::remove(file);
    worker_.reset();
  }
  EXPECT_TRUE(main_.Notices().empty());
}

TEST_F(DataThreadTest, CompletionCodes18And757HandTheBufferOverWholeWithUnfilledWordsMarked) {
  struct Case {
    std::string sim;
    int short_buffer;     // index of the buffer that ended short; -1: none
    uint32_t short_words;  // words it was filled with
  };
  const Case cases[] = {
      // Codes 18 and 757 with a full buffer: nothing to mark.
      {"fail_after=2;fail_code=18", -1, 0},
      {"fail_after=2;fail_code=757", -1, 0},
      {"short_after=2;short_code=18;short_words=100", 2, 100},
      {"short_after=3;short_code=757;short_words=0", 3, 0},
      {"short_after=1;short_code=18", 1, kSize / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim);
    StartRun("pattern=counter;" + c.sim, logging::kFormatRaw);
    ASSERT_TRUE(WaitHandedOver(6));
    EXPECT_EQ(StopRun(), 0u);
    EXPECT_EQ(LastText(), "Worker thread exiting with 995.");
    const std::string bytes = ReadFile(LogFile());
    ASSERT_GE(bytes.size(), 6u * kSize);
    EXPECT_EQ(bytes.size() % kSize, 0u);
    // Every word is the next conversion, except the unfilled tail of the
    // short buffer, which holds invalid words; no conversion is lost.
    uint64_t next = 0;
    for (size_t i = 0; i < bytes.size() / 4; ++i) {
      uint32_t w;
      std::memcpy(&w, bytes.data() + 4 * i, 4);
      const size_t buffer = i / (kSize / 4);
      const size_t in_buffer = i % (kSize / 4);
      if (static_cast<int>(buffer) == c.short_buffer && in_buffer >= c.short_words) {
        ASSERT_EQ(w, logging::kUnfilledWord) << "word " << i;
      } else {
        ASSERT_EQ(w, CounterWord(next)) << "word " << i;
        ++next;
      }
    }
    std::filesystem::remove(LogFile());
    worker_.reset();
  }
}

TEST_F(DataThreadTest, UnfilledWordsShowAsInvalidInEveryTextFormat) {
  // A buffer of 512 words filled with 500: 12 invalid lines, never a sample
  // of channel 0 with count 0.
  struct Case {
    int32_t format;
    std::string invalid_line;
  };
  const Case cases[] = {
      {logging::kFormatSingleSample, "0,\"80000000\",-1\r\n"},
      {logging::kFormatAllChannels, ",INVALID,0\r\n"},
      {logging::kFormatClearAll, "\t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    StartRun("pattern=counter;short_after=0;short_words=500", c.format);
    // The short buffer is the run's first: it must be in the log before the
    // Stop.
    ASSERT_TRUE(WaitHandedOver(1));
    EXPECT_EQ(StopRun(), 0u);
    const std::string text = ReadFile(LogFile());
    size_t count = 0;
    for (size_t at = text.find(c.invalid_line); at != std::string::npos; at = text.find(c.invalid_line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 12u);
    std::filesystem::remove(LogFile());
    worker_.reset();
  }
}

TEST_F(DataThreadTest, AllOnesWindowGetsNoTextYetTheRunLogs) {
  StartRun("pattern=counter", logging::kFormatRaw, 400000, platform::kInvalidWindow);
  ASSERT_TRUE(WaitHandedOver(4));
  EXPECT_EQ(StopRun(), 0u);
  EXPECT_TRUE(window_.Notices().empty());
  EXPECT_TRUE(main_.Notices().empty());
  const std::string bytes = ReadFile(LogFile());
  EXPECT_GE(bytes.size(), 4u * kSize);
  EXPECT_TRUE(IsCounterStream(bytes));
  EXPECT_EQ(worker_->ReturnValue(), 995u);
}

TEST_F(DataThreadTest, TerminatedBeforeItStartedIsDoneWithoutRunning) {
  ASSERT_TRUE(zenvar_sim::Configure(""));
  zenvar_sim::ClearCallLog();
  worker_ = std::make_unique<TDataThread>();
  worker_->hDataWnd = window_.handle();
  EXPECT_FALSE(worker_->bDone());
  worker_->Terminate();
  worker_->Start();
  EXPECT_TRUE(platform::WaitFor([&] { return worker_->bDone(); }));
  worker_.reset();
  // A worker that is never started is freed without waiting for anything.
  auto unstarted = std::make_unique<TDataThread>();
  EXPECT_FALSE(unstarted->bDone());
  unstarted.reset();
  EXPECT_TRUE(window_.Notices().empty());
  EXPECT_EQ(CountCalls("PIO_GetDeviceHandle(0)"), 0u);
}

// The log file cannot be created: the worker says so with the file's name and
// the system's reason, ends its writer, reports depth 0 and is done.
TEST_F(DataThreadTest, LogFileThatCannotBeCreatedIsReported) {
  // ThreadSanitizer's runtime starts a thread of its own at the process's
  // first thread and keeps it; one made and joined here first keeps that
  // thread out of what the run leaves behind.
  std::thread([] {}).join();
  const size_t threads_before = ThreadCount();
  StartRun("", logging::kFormatRaw, 400000, std::nullopt, "no such dir/x");
  ASSERT_TRUE(platform::WaitFor([&] { return worker_->bDone(); }));
  const auto notices = window_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, platform::WM_LOGTEXT);
  const std::string name = std::filesystem::path("no such dir/x Raw.bin").make_preferred().string();
  EXPECT_NE(notices[0].text.find(name), std::string::npos) << notices[0].text;
  EXPECT_NE(notices[0].text.find(platform::SystemReason(platform::kNoSuchFolderCode)), std::string::npos)
      << notices[0].text;
  EXPECT_EQ(notices[1].message, platform::WM_QUEUEDEPTH);
  EXPECT_EQ(notices[1].depth, 0);
  EXPECT_EQ(zenvar_sim::GetStats().transfers_accepted, 0u);
  worker_.reset();
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_TRUE(dir_.Entries().empty());
  EXPECT_TRUE(main_.Notices().empty());
}

struct DrainCase {
  const char* sim;
  bool stop_needed;  // the outstanding transfers do not complete by themselves
};

// The loop ends on an error while DMA runs and transfers are outstanding.
TEST_F(DataThreadTest, ErrorWaitsForOutstandingTransfersBeforeFreeing) {
  const DrainCase cases[] = {
      {"pattern=counter;refuse_after=2;completion_delay_ms=150", false},
      {"pattern=counter;refuse_after=2;completion_delay_ms=60000", true},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.sim);
    StartRun(c.sim, logging::kFormatRaw);
    if (c.stop_needed) {
      // Two transfers full, their completion far off: the worker must hold on.
      ASSERT_TRUE(platform::WaitFor([&] { return zenvar_sim::GetStats().words_delivered == 2 * kSize / 4; }));
      EXPECT_FALSE(worker_->WaitDone(200));
      EXPECT_FALSE(worker_->bDone());
      EXPECT_EQ(zenvar_sim::GetStats().outstanding, 2u);
      // Stop finds DMA running (the worker did not stop it) and ends both.
      EXPECT_EQ(StopRun(), 0u);
      EXPECT_EQ(CountCalls(kDmaStopCall), 1u);
    } else {
      ASSERT_TRUE(platform::WaitFor([&] { return worker_->bDone(); }));
      EXPECT_EQ(CountCalls(kDmaStopCall), 0u);
    }
    EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);
    EXPECT_EQ(LastText(), "Worker thread exiting with 87.");
    EXPECT_EQ(ReadFile(LogFile()), "");
    std::filesystem::remove(LogFile());
    worker_.reset();
  }
}

#ifdef __linux__
// The times the thread of this process named name has given up its core
// (blocked in a wait or a sleep), as the kernel counts them; none when no
// such thread, or more than one, is found.
std::optional<uint64_t> VoluntarySwitchesOf(const std::string& name) {
  std::optional<std::filesystem::path> task;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm != name) continue;
    if (task) return std::nullopt;
    task = e.path();
  }
  if (!task) return std::nullopt;
  std::ifstream status(*task / "status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return std::nullopt;
}

// After an error the worker waits for its outstanding transfers until the
// next Go or the close, which may be long: it must sleep in that wait, on
// the transfer, not wake a thousand times a second to look.
TEST_F(DataThreadTest, AfterAnErrorTheWorkerWaitsForItsTransfersWithoutPolling) {
  StartRun("pattern=counter;refuse_after=2;completion_delay_ms=60000", logging::kFormatRaw);
  // Two transfers full, their completion far off, the third refused.
  ASSERT_TRUE(platform::WaitFor([&] { return zenvar_sim::GetStats().words_delivered == 2 * kSize / 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::optional<uint64_t> before = VoluntarySwitchesOf("TDataThread");
  ASSERT_TRUE(before.has_value()) << "the worker's thread is not in /proc/self/task";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::optional<uint64_t> after = VoluntarySwitchesOf("TDataThread");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(worker_->bDone());
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 2u);
  // 40 slices of 25 ms; 1 ms slices gave some 900.
  EXPECT_LE(*after - *before, 100u) << "wake-ups of the waiting worker in one second";
  // The wait still ends at Stop's command, which ends both transfers.
  EXPECT_EQ(StopRun(), 0u);
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);
  EXPECT_EQ(LastText(), "Worker thread exiting with 87.");
}
#endif

// Stop sends the DMA stop command and only then requests termination; a
// transfer the worker queues in between waits on stopped DMA and would
// complete into freed memory at the next DMA start. The worker is held inside
// a hand-over (its depth notice) while the stop command goes out, so that
// its next pass queues exactly such a transfer.
TEST_F(DataThreadTest, TransferQueuedAfterTheStopCommandIsEndedBeforeFreeing) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool held = false;
  bool open = false;
  std::optional<std::thread::id> worker_thread;
  int worker_puts = 0;
  window_.SetHook([&](const Notice& n) {
    if (n.message != platform::WM_QUEUEDEPTH) return;
    std::unique_lock<std::mutex> lock(gate_mutex);
    if (!worker_thread) worker_thread = n.thread;  // the first depth notice is a put
    if (n.thread != *worker_thread || ++worker_puts != 3) return;
    held = true;
    gate_changed.notify_all();
    gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  });
  // Slow enough that no transfer completes while the worker is held.
  StartRun("pattern=counter", logging::kFormatRaw, 20000);
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  // Stop's first steps, while the worker is inside its third hand-over.
  device::StopConversions(0, kControlWord);
  EXPECT_EQ(device::PiongCommand(0, "\x10"), 0u);
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  // The worker's next pass queues onto stopped DMA; then termination comes.
  ASSERT_TRUE(platform::WaitFor([&] { return zenvar_sim::GetStats().outstanding >= 1; }));
  worker_->Terminate();
  ASSERT_TRUE(platform::WaitFor([&] { return worker_->bDone(); }));

  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u) << "a buffer was freed with its transfer outstanding";
  EXPECT_EQ(LastText(), "Worker thread exiting with 995.");
  EXPECT_EQ(CountCalls(kDmaStopCall), 2u);  // Stop's, then the worker's own
  const std::string bytes = ReadFile(LogFile());
  EXPECT_GE(bytes.size(), 3u * kSize);
  EXPECT_EQ(bytes.size() % kSize, 0u);
  EXPECT_TRUE(IsCounterStream(bytes));
  // The next run's DMA start finds nothing of the old run to complete.
  ASSERT_EQ(device::PiongCommand(0, "\x11"), 0u);
  device::StartConversions(0, kControlWord);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zenvar_sim::GetStats().transfers_completed, zenvar_sim::GetStats().transfers_accepted);
  device::PiongCommand(0, "\x10");
}

// The other side of the same race: all four outstanding transfers complete
// before Stop's DMA stop command, which then ends nothing. The worker, held
// inside its first hand-over while the command goes out, takes the completed
// buffers one by one and queues four transfers onto stopped DMA in their
// place; its wait for the oldest of those would last for ever, and the
// termination request that follows must still end the run.
TEST_F(DataThreadTest, StopAfterEveryTransferCompletedStillEndsTheWorker) {
  // Shared with the hook, which the worker may still call after a failed
  // assertion has left this body (TearDown stops the run then).
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    std::optional<std::thread::id> worker_thread;
  };
  const auto gate = std::make_shared<Gate>();
  window_.SetHook([gate](const Notice& n) {
    if (n.message != platform::WM_QUEUEDEPTH) return;
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (gate->worker_thread) return;
    gate->worker_thread = n.thread;  // the first depth notice is the worker's first put
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
  });
  StartRun("pattern=counter", logging::kFormatRaw);
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held; }));
  }
  // The three transfers still outstanding complete while the worker is held.
  ASSERT_TRUE(WaitCompleted(4));
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);
  // Stop's first steps: nothing left to end.
  device::StopConversions(0, kControlWord);
  EXPECT_EQ(device::PiongCommand(0, "\x10"), 0u);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  // Four transfers queued onto stopped DMA; only then termination comes.
  ASSERT_TRUE(platform::WaitFor([&] { return zenvar_sim::GetStats().outstanding == 4; }));
  EXPECT_FALSE(worker_->bDone());
  worker_->Terminate();
  ASSERT_TRUE(worker_->WaitDone(10000)) << "the worker still waits for a transfer on stopped DMA";

  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u) << "a buffer was freed with its transfer outstanding";
  EXPECT_EQ(zenvar_sim::GetStats().transfers_accepted, 8u);
  EXPECT_EQ(window_.Texts(), (std::vector<std::string>{"Worker thread exiting with 995."}));
  EXPECT_EQ(worker_->ReturnValue(), 995u);
  EXPECT_EQ(CountCalls(kDmaStopCall), 2u);  // Stop's, then the worker's own
  const auto notices = window_.Notices();
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[notices.size() - 2].message, platform::WM_QUEUEDEPTH);
  EXPECT_EQ(notices[notices.size() - 2].depth, 0);
  // The four completed buffers, whole and in order; nothing of the aborted ones.
  const std::string bytes = ReadFile(LogFile());
  EXPECT_EQ(bytes.size(), 4u * kSize);
  EXPECT_TRUE(IsCounterStream(bytes));
  EXPECT_LE(worker_->RecordsMade(), 4u);
}

}  // namespace
}  // namespace acquisition
