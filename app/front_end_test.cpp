// FrontEnd against a fake view, with run control and the simulated board:
// the behaviour that every window shows, tested once. Each test runs in a
// temporary folder of its own, so that log files land there.
#include "app/front_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/test_support.h"
#include "app/window_design.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "logging/test_support.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"
#include "zenvar/zenvar_sim.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::disk_open;
using testing::WaitForDisk;
using Field = FrontEndView::Field;
using Timer = FrontEndView::Timer;
using Lines = std::vector<std::string>;

// A view with the designed defaults that keeps what FrontEnd shows, and
// whose ProcessMessages is its event loop: the test's own event first
// (on_process), then the notices in the order they came, then the timers
// that are due, then a close asked for through CloseSoon. It re-enters
// safely, as run control's waits need. Main thread only; the notices come
// from any thread into its queue.
class FakeView : public FrontEndView {
 public:
  FakeView() : front_end(*this) { front_end.Start(); }

  // The settings, at the design's defaults.
  struct Settings {
    int device = 0;
    int range = kRangeDefault;
    bool differential = false;
    std::string channels{kChannelsDefault};
    std::string rate{kRateDefault};
    int log_format = kLogFormatDefault;
  } settings;

  // What the view shows and was asked.
  bool settings_enabled = true;
  bool stop_enabled = false;
  Lines lines;
  std::map<Field, std::string> texts;
  std::map<Field, int> text_sets;
  std::vector<std::pair<Timer, int>> timer_starts;
  std::vector<Timer> timer_stops;
  Lines errors;
  Lines questions;
  std::function<bool()> answer;  // yes when unset
  std::vector<bool> blocks;
  bool input_blocked = false;
  int stop_clicks = 0;
  bool closed = false;
  // The test's own event, at the start of every ProcessMessages.
  std::function<void()> on_process;

  // Declared after the fields it may use; started in the constructor.
  FrontEnd front_end;

  int DeviceItemIndex() override { return settings.device; }
  int RangeItemIndex() override { return settings.range; }
  bool DifferentialTicked() override { return settings.differential; }
  std::string ChannelText() override { return settings.channels; }
  std::string RateText() override { return settings.rate; }
  int LogFormatItemIndex() override { return settings.log_format; }
  void EnableSettings(bool enable) override { settings_enabled = enable; }
  void EnableStop(bool enable) override { stop_enabled = enable; }
  bool StopEnabled() override { return stop_enabled; }
  void AppendLine(const std::string& line) override { lines.push_back(line); }
  platform::WindowHandle Handle() override { return notices_.Handle(); }
  bool AskYesNo(const std::string& question) override {
    questions.push_back(question);
    return answer ? answer() : true;
  }
  void ProcessMessages() override {
    if (on_process) on_process();
    while (std::optional<platform::QueuedNotice> n = notices_.Take()) {
      if (n->message == platform::WM_QUEUEDEPTH) front_end.WMQueueDepth(n->lparam);
      if (n->message == platform::WM_LOGTEXT) front_end.WMLogText(std::move(n->text));
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [timer, state] : timers_) {
      if (!state.running || now < state.due) continue;
      state.due = now + state.period;
      front_end.TimerFired(timer);
    }
    if (close_soon_) {
      close_soon_ = false;
      Close();
    }
  }

  void SetText(Field field, const std::string& text) override {
    texts[field] = text;
    ++text_sets[field];
  }
  void StartTimer(Timer timer, int period_ms) override {
    timer_starts.emplace_back(timer, period_ms);
    timers_[timer] = TimerState{true, std::chrono::milliseconds(period_ms),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms)};
  }
  void StopTimer(Timer timer) override {
    timer_stops.push_back(timer);
    timers_[timer].running = false;
  }
  void ShowErrorBox(const std::string& text) override { errors.push_back(text); }
  void ClickStop() override {
    ++stop_clicks;
    if (stop_enabled) front_end.StopButtonClick();
  }
  void BlockInput(bool block) override {
    blocks.push_back(block);
    input_blocked = block;
  }
  void CloseSoon() override { close_soon_ = true; }

  // The user's close.
  void Close() {
    if (front_end.Close()) closed = true;
  }
  // Posts a depth notice from another thread, as the worker and the log
  // writer do.
  void PostDepthFromAnotherThread(intptr_t depth) {
    bool posted = false;
    std::thread sender([&] { posted = platform::PostNotice(Handle(), platform::WM_QUEUEDEPTH, 0, depth); });
    sender.join();
    EXPECT_TRUE(posted) << depth;
  }
  void Pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
  }
  // Processes messages until done() holds; false after timeout_ms.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump(2);
    }
    return true;
  }
  bool HasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  long CountLine(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
  std::string Joined() const {
    std::string all;
    for (const auto& l : lines) all += l + " | ";
    return all;
  }

 private:
  struct TimerState {
    bool running = false;
    std::chrono::milliseconds period{};
    std::chrono::steady_clock::time_point due{};
  };
  std::map<Timer, TimerState> timers_;
  bool close_soon_ = false;
  platform::NoticeQueue notices_;
};

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<logging_testing::ScratchDir>();
    ASSERT_TRUE(zenvar_sim::Configure(""));
  }
  void TearDown() override {
    // A failed test may leave a run behind; a close ends it.
    if (view_ && acquisition::DataThread) view_->Close();
    view_.reset();
    acquisition::DataThread.reset();
    zenvar_sim::Configure("");
    folder_.reset();
  }

  // A fresh view on a simulator configured with settings.
  FakeView& MakeView(const std::string& settings = "") {
    std::string error;
    EXPECT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    view_.reset();
    view_ = std::make_unique<FakeView>();
    return *view_;
  }
  void StartRun(FakeView& v, int log_format) {
    v.settings.log_format = log_format;
    v.front_end.GoButtonClick();
    ASSERT_NE(acquisition::DataThread, nullptr) << v.Joined() << (v.errors.empty() ? "" : v.errors[0]);
    ASSERT_TRUE(v.stop_enabled);
  }
  std::vector<fs::path> LogFiles() { return testing::LogsIn(folder_->path()); }

  std::unique_ptr<logging_testing::ScratchDir> folder_;
  std::unique_ptr<FakeView> view_;
};

// The lines of a text.
Lines LinesOf(const std::string& text) {
  Lines lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------
// The rules.

TEST(DifferentialChannelText, AppliesTheTickRule) {
  struct Row {
    bool ticked;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {true, "8", "4"},
      {true, "5", "4"},
      {true, "-1", "4"},  // unsigned: 4294967295
      {true, "$FFFFFFFF", "4"},
      {true, "0x9", "4"},
      {true, " 6", "4"},
      {true, "4", std::nullopt},
      {true, "3", std::nullopt},
      {true, "0", std::nullopt},
      {true, "abc", std::nullopt},
      {true, "", std::nullopt},
      {true, "8 ", std::nullopt},  // nothing may follow the digits
      {false, "4", "8"},
      {false, "$4", "8"},
      {false, "+4", "8"},
      {false, "3", std::nullopt},
      {false, "8", std::nullopt},
      {false, "5", std::nullopt},
      {false, "-4", std::nullopt},
      {false, "4x", std::nullopt},
      {false, "abc", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DifferentialChannelText(r.ticked, r.text), r.expected)
        << (r.ticked ? "ticked, " : "unticked, ") << "'" << r.text << "'";
  }
}

TEST(DepthPaintDelay, TheSettleTimeOrTheRestOfTheIntervalWhicheverIsLonger) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DepthPaintDelay(milliseconds(1000)), milliseconds(15));
  EXPECT_EQ(DepthPaintDelay(milliseconds(33)), milliseconds(15));
  EXPECT_EQ(DepthPaintDelay(milliseconds(18)), milliseconds(15));
  EXPECT_EQ(DepthPaintDelay(milliseconds(10)), milliseconds(23));
  EXPECT_EQ(DepthPaintDelay(milliseconds(0)), milliseconds(33));
  EXPECT_EQ(DepthPaintDelay(std::chrono::microseconds(12500)), milliseconds(21));  // rounded up
}

// ---------------------------------------------------------------------------
// The backlog text.

TEST_F(FrontEndTest, DepthNoticesSetTheBacklogText) {
  FakeView& v = MakeView();
  for (const auto& row : window_cases::kDepthCaptionCases) {
    SCOPED_TRACE(row.depth);
    v.PostDepthFromAnotherThread(row.depth);
    ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kBacklog] == row.caption; })) << v.texts[Field::kBacklog];
  }
  // Without a run (Stop disabled) even 256 halts nothing.
  EXPECT_TRUE(v.lines.empty());
  EXPECT_TRUE(v.settings_enabled);
  EXPECT_EQ(v.stop_clicks, 0);
}

// A notice starts the backlog timer with the settle time, or the rest of the
// repaint limit; the notices that follow while it runs start nothing; its
// firing shows the latest depth and stops it.
TEST_F(FrontEndTest, TheBacklogTimerRunsOncePerPaint) {
  FakeView& v = MakeView();
  v.timer_starts.clear();
  v.front_end.WMQueueDepth(5);
  v.front_end.WMQueueDepth(6);
  ASSERT_EQ(v.timer_starts.size(), 1u);
  EXPECT_EQ(v.timer_starts[0], std::make_pair(Timer::kBacklog, 15));
  EXPECT_EQ(v.text_sets[Field::kBacklog], 0);
  v.front_end.TimerFired(Timer::kBacklog);
  EXPECT_EQ(v.timer_stops, std::vector<Timer>{Timer::kBacklog});
  EXPECT_EQ(v.texts[Field::kBacklog], "Backed Up 6");
  // Painted just now: the next paint waits for the rest of the 33 ms.
  v.front_end.WMQueueDepth(7);
  ASSERT_EQ(v.timer_starts.size(), 2u);
  EXPECT_EQ(v.timer_starts[1].first, Timer::kBacklog);
  EXPECT_GT(v.timer_starts[1].second, 15);
  EXPECT_LE(v.timer_starts[1].second, 33);
  // A depth back to the one shown starts nothing more and paints nothing.
  v.front_end.TimerFired(Timer::kBacklog);
  v.front_end.WMQueueDepth(7);
  EXPECT_EQ(v.timer_starts.size(), 2u);
  EXPECT_EQ(v.text_sets[Field::kBacklog], 2);
  EXPECT_EQ(v.front_end.BacklogTextUpdates(), 2u);
}

TEST_F(FrontEndTest, TheBacklogTextShowsTheDepthThatArrivedLast) {
  FakeView& v = MakeView();
  std::thread sender([&] {
    for (intptr_t depth : {3, 7, 2, 0, 9, 4}) platform::PostNotice(v.Handle(), platform::WM_QUEUEDEPTH, 0, depth);
  });
  sender.join();
  v.Pump(50);
  EXPECT_EQ(v.texts[Field::kBacklog], "Backed Up 4");
}

// Every buffer of a run that keeps up is put and taken again at once: the
// pair of notices leaves the text as it was and sets nothing.
TEST_F(FrontEndTest, ABufferPutAndTakenAtOnceLeavesTheBacklogTextUnset) {
  FakeView& v = MakeView();
  const uint64_t before = v.front_end.BacklogTextUpdates();
  for (int buffer = 0; buffer < 5; ++buffer) {
    std::thread sender([&] {
      platform::PostNotice(v.Handle(), platform::WM_QUEUEDEPTH, 0, 1);
      platform::PostNotice(v.Handle(), platform::WM_QUEUEDEPTH, 0, 0);
    });
    sender.join();
    v.Pump(40);
  }
  EXPECT_EQ(v.front_end.BacklogTextUpdates(), before);
  EXPECT_EQ(v.text_sets[Field::kBacklog], 0);
  EXPECT_EQ(v.texts[Field::kBacklog], "");
}

TEST_F(FrontEndTest, ABurstOfDepthNoticesSetsTheBacklogTextAFewTimesAndEndsOnTheLast) {
  FakeView& v = MakeView();
  const uint64_t before = v.front_end.BacklogTextUpdates();
  // Two notices per buffer of a fast run: 2000 in about 200 ms.
  std::thread sender([&] {
    for (intptr_t i = 1; i <= 2000; ++i) {
      platform::PostNotice(v.Handle(), platform::WM_QUEUEDEPTH, 0, i % 200);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    platform::PostNotice(v.Handle(), platform::WM_QUEUEDEPTH, 0, 7);
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150)) v.Pump(5);
  sender.join();
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kBacklog] == "Backed Up 7"; })) << v.texts[Field::kBacklog];
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const uint64_t updates = v.front_end.BacklogTextUpdates() - before;
  EXPECT_GE(updates, 1u);
  // At most one paint per 33 ms, plus the first and the last.
  EXPECT_LE(updates, static_cast<uint64_t>(took.count() / 33 + 3)) << took.count() << " ms";
  EXPECT_LT(updates, 2001u / 4);
  v.Pump(100);
  EXPECT_EQ(v.texts[Field::kBacklog], "Backed Up 7");
}

// ---------------------------------------------------------------------------
// The backlog halt.

TEST_F(FrontEndTest, DepthOf256WithoutARunOnlySetsTheBacklogText) {
  FakeView& v = MakeView();
  zenvar_sim::ClearCallLog();
  v.PostDepthFromAnotherThread(256);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kBacklog] == "Backed Up 256"; }));
  EXPECT_TRUE(v.lines.empty());
  EXPECT_EQ(v.stop_clicks, 0);
  EXPECT_TRUE(zenvar_sim::CallLog().empty());  // no Stop ran
}

TEST_F(FrontEndTest, DepthOf256DuringARunHaltsIt) {
  FakeView& v = MakeView();
  StartRun(v, logging::kFormatRaw);
  v.Pump(100);
  v.PostDepthFromAnotherThread(256);
  ASSERT_TRUE(v.WaitUntil([&] { return acquisition::DataThread == nullptr; }));
  // The worker's last text may still be queued when Stop has seen it done.
  ASSERT_TRUE(v.WaitUntil([&] { return v.HasLine("Worker thread exiting with 995."); })) << v.Joined();
  const auto index = [&](std::string_view l) { return std::find(v.lines.begin(), v.lines.end(), l) - v.lines.begin(); };
  const auto halt1 = index(acquisition::kBacklogHaltLine1);
  const auto halt2 = index(acquisition::kBacklogHaltLine2);
  ASSERT_LT(halt1, static_cast<long>(v.lines.size())) << v.Joined();
  EXPECT_EQ(halt2, halt1 + 1);
  EXPECT_GT(index("Worker thread exiting with 995."), halt2);
  EXPECT_EQ(v.CountLine(std::string(acquisition::kBacklogHaltLine1)), 1);
  // Stop was clicked, the halt's own way, once; the depth was shown first.
  EXPECT_EQ(v.stop_clicks, 1);
  EXPECT_FALSE(v.stop_enabled);
  EXPECT_TRUE(v.settings_enabled);
  EXPECT_TRUE(v.errors.empty());
  // Further deep notices find Stop disabled and halt nothing.
  v.PostDepthFromAnotherThread(300);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kBacklog] == "Backed Up 300"; }));
  EXPECT_EQ(v.CountLine(std::string(acquisition::kBacklogHaltLine1)), 1);
  EXPECT_EQ(v.stop_clicks, 1);
}

TEST_F(FrontEndTest, AStalledWriterHaltsTheRunAt256Buffers) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  FakeView& v = MakeView("pattern=counter");
  v.settings.rate = "4000000";
  StartRun(v, logging::kFormatRaw);
  // The disk opens once Stop has sent the DMA stop command, so that the
  // writer drains the queue and the worker ends.
  std::thread opener([] {
    for (int i = 0; i < 60000 && !disk_open.load(); ++i) {
      if (!zenvar_sim::GetStats(0).dma_running) disk_open.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    disk_open.store(true);
  });
  const bool halted = v.WaitUntil([&] { return acquisition::DataThread == nullptr; }, 60000);
  opener.join();
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_TRUE(halted) << v.Joined();
  ASSERT_TRUE(v.WaitUntil([&] { return v.HasLine("Worker thread exiting with 995."); })) << v.Joined();
  EXPECT_TRUE(v.HasLine(std::string(acquisition::kBacklogHaltLine1))) << v.Joined();
  EXPECT_TRUE(v.HasLine(std::string(acquisition::kBacklogHaltLine2))) << v.Joined();
  // Every buffer queued at the halt was written: the log holds whole buffers,
  // at least the 256 that waited.
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
  EXPECT_GE(fs::file_size(files[0]) / 0x7800, 256u);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kBacklog].empty(); })) << v.texts[Field::kBacklog];
}

// ---------------------------------------------------------------------------
// The progress text.

TEST_F(FrontEndTest, TheProgressTextShowsTheRunsFigures) {
  FakeView& v = MakeView("pattern=counter");
  ASSERT_EQ(v.timer_starts.at(0), std::make_pair(Timer::kProgress, 250));
  EXPECT_EQ(v.texts[Field::kProgress], "");
  StartRun(v, logging::kFormatRaw);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kProgress].rfind("Running for 0:00:0", 0) == 0; }))
      << v.texts[Field::kProgress];
  v.Pump(300);
  v.front_end.StopButtonClick();
  ASSERT_EQ(acquisition::DataThread, nullptr);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kProgress].rfind("Ran for ", 0) == 0; }))
      << v.texts[Field::kProgress];
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  ASSERT_GT(size, 0u);
  const std::string text = v.texts[Field::kProgress];
  const Lines lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[1], std::to_string(size / 4) + " sample words, " + std::to_string(size) + " bytes");
  ASSERT_GT(lines[2].size(), 8u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 8), " words/s") << lines[2];
  // About the designed rate: the run's words over its time, Go to Stop.
  const double rate = std::atof(lines[2].c_str());
  EXPECT_GT(rate, 30000);
  EXPECT_LT(rate, 100001);
  EXPECT_EQ(lines[3], files[0].filename().string());
  // Kept after the run, and set only when it changes.
  const int sets = v.text_sets[Field::kProgress];
  v.Pump(600);
  EXPECT_EQ(v.texts[Field::kProgress], text);
  EXPECT_EQ(v.text_sets[Field::kProgress], sets);
}

// A run of known length: the board refuses the transfer after 13 accepted,
// so the worker hands over 10 buffers and ends by itself.
TEST_F(FrontEndTest, TheProgressTextGivesTheFiguresOfARunOfKnownLength) {
  FakeView& v = MakeView("pattern=counter;refuse_after=13");
  StartRun(v, logging::kFormatRaw);
  ASSERT_TRUE(v.WaitUntil([&] { return v.texts[Field::kProgress].rfind("Ran for ", 0) == 0; }, 20000))
      << v.texts[Field::kProgress];
  ASSERT_EQ(v.lines.at(0).rfind("DMADataSize = ", 0), 0u) << v.lines[0];
  const uint64_t buffer_bytes = std::strtoull(v.lines[0].c_str() + 14, nullptr, 16);
  ASSERT_GT(buffer_bytes, 0u) << v.lines[0];
  const uint64_t words = 10 * buffer_bytes / 4;
  const std::string text = v.texts[Field::kProgress];
  const Lines lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[1], std::to_string(words) + " sample words, " + std::to_string(10 * buffer_bytes) + " bytes");
  // The board makes 100000 words a second: the run lasts at least that long.
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "Ran for %u:%u:%lf", &hours, &minutes, &seconds), 3) << lines[0];
  const double elapsed = hours * 3600 + minutes * 60 + seconds;
  EXPECT_GE(elapsed, words / 100000.0 - 0.1) << lines[0];
  EXPECT_LT(elapsed, 10.0) << lines[0];
  // The rate is the words over the elapsed time, which the text gives in
  // tenths cut short.
  const double rate = std::atof(lines[2].c_str());
  EXPECT_EQ(lines[2].substr(lines[2].size() - 8), " words/s") << lines[2];
  EXPECT_LE(rate, words / elapsed + 0.5) << lines[2];
  EXPECT_GE(rate, words / (elapsed + 0.1) - 0.5) << lines[2];
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 10 * buffer_bytes);
  EXPECT_EQ(lines[3], files[0].filename().string());
  // The worker has ended, though run control still holds it until the next
  // Go or Stop: the figures are those of its end and stay so.
  ASSERT_NE(acquisition::DataThread, nullptr);
  v.Pump(600);
  EXPECT_EQ(v.texts[Field::kProgress], text);
}

// ---------------------------------------------------------------------------
// The clicks and the error box.

TEST_F(FrontEndTest, AnExceptionThatLeavesGoGoesToTheErrorBoxAndTheProgramGoesOn) {
  FakeView& v = MakeView();
  v.settings.channels = "9";
  zenvar_sim::ClearCallLog();
  v.front_end.GoButtonClick();
  v.settings.channels = "abc";
  v.front_end.GoButtonClick();
  EXPECT_EQ(v.errors, (Lines{"Can't acquire 9 channels.", "'abc' is not a valid integer value."}));
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_TRUE(v.settings_enabled);
  EXPECT_FALSE(v.stop_enabled);
  EXPECT_TRUE(zenvar_sim::CallLog().empty());
}

TEST_F(FrontEndTest, TheDifferentialClickSetsTheChannelTextOnlyWhenTheRuleGivesOne) {
  struct Row {
    bool ticked;
    const char* text;
    const char* shown;  // nullptr: nothing set
  };
  const Row rows[] = {{true, "8", "4"}, {false, "4", "8"}, {true, "3", nullptr}, {true, "abc", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    FakeView& v = MakeView();
    v.settings.differential = r.ticked;
    v.settings.channels = r.text;
    v.front_end.DifferentialCheckClick();
    EXPECT_EQ(v.text_sets[Field::kChannels], r.shown ? 1 : 0);
    if (r.shown) {
      EXPECT_EQ(v.texts[Field::kChannels], r.shown);
    }
    EXPECT_TRUE(v.errors.empty());
  }
}

// ---------------------------------------------------------------------------
// The close.

TEST_F(FrontEndTest, ClosingDuringARunStopsItAndCompletesTheLog) {
  FakeView& v = MakeView();
  StartRun(v, logging::kFormatRaw);
  v.Pump(300);
  v.Close();
  EXPECT_TRUE(v.closed);
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(v.front_end.WorkerAbandoned());
  // The view's input was blocked while the close waited.
  EXPECT_EQ(v.blocks, (std::vector<bool>{true, false}));
  EXPECT_TRUE(v.WaitUntil([&] { return v.HasLine("Worker thread exiting with 995."); })) << v.Joined();
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(testing::HeldOpen(files[0]));
  const auto size = fs::file_size(files[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800, 0u);
  v.Pump(100);
  EXPECT_EQ(fs::file_size(files[0]), size);  // nobody writes any more
}

TEST_F(FrontEndTest, ClosingWhileTheLogStallsAsksFirstAndANoWaitsForTheDrain) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  FakeView& v = MakeView("pattern=counter");
  v.settings.rate = "2000000";
  StartRun(v, logging::kFormatRaw);
  // Several buffers wait behind the one the stalled writer holds.
  ASSERT_TRUE(v.WaitUntil([&] {
    const std::string& t = v.texts[Field::kBacklog];
    return t.rfind("Backed Up ", 0) == 0 && std::atoi(t.c_str() + 10) >= 3;
  }));
  bool open_while_asked = false;
  bool blocked_while_asked = false;
  std::string backlog_while_asked;
  v.answer = [&] {
    // Asked while the view is still open, its input blocked, showing the
    // backlog; then the disk comes back and the answer is no: the close
    // waits for the drain.
    open_while_asked = !v.closed;
    blocked_while_asked = v.input_blocked;
    backlog_while_asked = v.texts[Field::kBacklog];
    disk_open.store(true);
    return false;
  };
  // Once the disk is back the writer must write its next buffer within the
  // stall time, or the close asks again: a second leaves room for a loaded
  // machine (a sanitizer build, an emulator) to pause the writer.
  v.front_end.SetCloseStallMs(1000);
  v.Close();
  disk_open.store(true);
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_EQ(v.questions.size(), 1u);
  EXPECT_NE(v.questions[0].find(" to be written"), std::string::npos) << v.questions[0];
  EXPECT_TRUE(open_while_asked);
  EXPECT_TRUE(blocked_while_asked);
  EXPECT_EQ(backlog_while_asked.rfind("Backed Up ", 0), 0u) << backlog_while_asked;
  EXPECT_TRUE(v.closed);
  EXPECT_FALSE(v.front_end.WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The drain was waited for: the run ended at the close, its record
  // complete, and the log holds whole buffers, every one the writer took.
  const auto logs = LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  const auto size = fs::file_size(logs[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800, 0u);
  const std::string record = logging_testing::ReadFile(logs[0].string() + ".json");
  EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
  EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"bytes_written\": " + std::to_string(size)), std::string::npos) << record;
}

TEST_F(FrontEndTest, ClosingAfterAFailedStopEndsTheLeftOverWorker) {
  // The DMA stop command answers 1229 throughout: Go counts it as success,
  // Stop reports it and keeps the worker running.
  FakeView& v = MakeView("stop_answer=1229");
  StartRun(v, logging::kFormatRaw);
  v.Pump(200);
  v.front_end.StopButtonClick();
  EXPECT_TRUE(v.HasLine("Error 1229 stopping.")) << v.Joined();
  ASSERT_NE(acquisition::DataThread, nullptr);
  v.Close();
  EXPECT_TRUE(v.closed);
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(v.front_end.WorkerAbandoned());
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(testing::HeldOpen(files[0]));
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
}

TEST_F(FrontEndTest, ClosingWhileIdleTouchesNoBoard) {
  FakeView& v = MakeView();
  zenvar_sim::ClearCallLog();
  v.Close();
  EXPECT_TRUE(v.closed);
  EXPECT_TRUE(zenvar_sim::CallLog().empty());
  EXPECT_TRUE(LogFiles().empty());
}

TEST_F(FrontEndTest, ACloseDuringStopIsCarriedOutAfterIt) {
  FakeView& v = MakeView();
  StartRun(v, logging::kFormatRaw);
  v.Pump(200);
  // Delivered by Stop's own wait for the worker.
  bool close_sent = false;
  bool close_went = true;
  v.on_process = [&] {
    if (close_sent) return;
    close_sent = true;
    close_went = v.front_end.Close();
  };
  zenvar_sim::ClearCallLog();
  v.front_end.StopButtonClick();
  v.on_process = nullptr;
  EXPECT_TRUE(close_sent);
  EXPECT_FALSE(close_went);
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The close waited for Stop to end: the view was still open then, and the
  // board got one DMA stop command, Stop's own; the close follows from the
  // event loop.
  EXPECT_FALSE(v.closed);
  ASSERT_TRUE(v.WaitUntil([&] { return v.closed; }));
  const auto calls = zenvar_sim::CallLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PIO_DMAPiongControl(0,10)"), 1);
  EXPECT_FALSE(v.front_end.WorkerAbandoned());
  ASSERT_TRUE(v.WaitUntil([&] { return v.HasLine("Worker thread exiting with 995."); }));
  v.Pump(50);
  EXPECT_EQ(v.CountLine("Worker thread exiting with 995."), 1);
}

// Stop on a board that has hung (its DMA stop command ends nothing), then a
// close: the close asks after its stall time, as when no Stop was clicked,
// and a yes lets the view go.
TEST_F(FrontEndTest, ACloseAfterAStopOnAHungBoardAsksAfterTheStallTime) {
  FakeView& v = MakeView("pattern=counter;stop_ignored=1");
  StartRun(v, logging::kFormatRaw);
  v.Pump(200);
  v.front_end.SetCloseStallMs(200);
  // Delivered inside the Stop's wait, 50 ms into it. Should the close never
  // ask, the board recovers after 5 s so that the Stop ends and the test
  // fails.
  const auto stop_at = std::chrono::steady_clock::now();
  bool close_sent = false;
  bool rescued = false;
  v.on_process = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!close_sent && now - stop_at > std::chrono::milliseconds(50)) {
      close_sent = true;
      v.Close();
    }
    if (!rescued && v.questions.empty() && now - stop_at > std::chrono::seconds(5)) {
      rescued = true;
      zenvar_sim::Configure("");
    }
  };
  v.front_end.StopButtonClick();
  v.on_process = nullptr;
  EXPECT_FALSE(rescued) << "the close never asked";
  ASSERT_EQ(v.questions.size(), 1u);
  EXPECT_EQ(v.questions[0].rfind("The run has not ended, and its log has not grown for 1 second. ", 0), 0u)
      << v.questions[0];
  EXPECT_TRUE(v.WaitUntil([&] { return v.closed; }));
  EXPECT_TRUE(v.front_end.WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The worker let go of finishes once the board lets its transfers go; a
  // later close frees it.
  zenvar_sim::Configure("");
  EXPECT_TRUE(v.WaitUntil([&] { return acquisition::StopForClose(v); }));
}

}  // namespace
}  // namespace app
