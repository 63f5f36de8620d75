#include "acquisition/run_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/run_settings.h"
#include "acquisition/test_support.h"
#include "acquisition/test_window.h"
#include "acquisition/window_rules.h"
#include "device/registers.h"
#include "logging/log_format.h"
#include "logging/test_support.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"
#include "platform/test_support.h"
#include "platform/time_text.h"
#include "zenvar/zenvar_sim.h"

namespace acquisition {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using acquisition_testing::IsCounterStream;
using acquisition_testing::IsWholeCounterLog;

constexpr auto kPatience = std::chrono::seconds(10);

// The tests' window (acquisition_testing::TestWindow) that also keeps what
// run control's tests look at: every depth and the backlog label it gave,
// every EnableSettings call, how often ProcessMessages ran, and for every
// text notice the number of board calls made when it was posted.
class FakeWindow : public acquisition_testing::TestWindow {
 public:
  FakeWindow()
      : TestWindow([](platform::QueuedNotice& n) {
          if (n.message == platform::WM_LOGTEXT) n.mark = zenvar_sim::CallLog().size();
        }) {}

  std::vector<bool> enable_settings_calls;
  std::vector<intptr_t> depths;
  std::string depth_caption;
  int process_calls = 0;
  // For every text notice: the number of board calls made when it was posted.
  std::vector<size_t> text_call_positions;

  void EnableSettings(bool enable) override {
    TestWindow::EnableSettings(enable);
    enable_settings_calls.push_back(enable);
  }

  // Called at the start of every ProcessMessages, as a window's own events
  // (a close) reach it inside run control's waits.
  std::function<void()> on_process;

  void ProcessMessages() override {
    ++process_calls;
    if (on_process) on_process();
    TestWindow::ProcessMessages();
  }

  // Delivers notices until done() holds; false after the patience ran out.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      ProcessMessages();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool HasLine(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t CountLine(const std::string& line) const {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  void TextDelivered(const platform::QueuedNotice& n) override {
    text_call_positions.push_back(static_cast<size_t>(n.mark));
  }
  void DepthDelivered(const platform::QueuedNotice& n) override {
    depths.push_back(n.lparam);
    depth_caption = DepthCaption(n.lparam);
  }
};

// Board calls made by run control, without the worker's handle request
// (which comes from the worker's thread at a moment of its own).
Lines RunControlCalls() {
  Lines calls;
  for (const std::string& c : zenvar_sim::CallLog()) {
    if (c.rfind("PIO_GetDeviceHandle(", 0) != 0) calls.push_back(c);
  }
  return calls;
}

const Lines kStopCalls = {"PIO_Out32(0,0x40,0x0)", "PIO_PollForIRQ(0,0x0)",
                          "PIO_Out32(0,0x38,0xFCEE)", "PIO_PollForIRQ(0,0x0)",
                          "PIO_DMAPiongControl(0,10)"};

// Stop's own calls, in order, then nothing but DMA stop commands: the worker
// sends one itself, after Stop's, when it still has a transfer queued after
// Stop's command.
::testing::AssertionResult IsStopCalls(const Lines& calls, const Lines& stop_calls = kStopCalls) {
  if (calls.size() < stop_calls.size() ||
      !std::equal(stop_calls.begin(), stop_calls.end(), calls.begin())) {
    return ::testing::AssertionFailure() << ::testing::PrintToString(calls);
  }
  for (size_t i = stop_calls.size(); i < calls.size(); ++i) {
    if (calls[i] != stop_calls.back()) {
      return ::testing::AssertionFailure() << "extra call " << calls[i] << " in "
                                           << ::testing::PrintToString(calls);
    }
  }
  return ::testing::AssertionSuccess();
}

// Each test runs in a temporary directory of its own (log files land in the
// current directory) against a freshly configured simulator.
class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DataThread, nullptr);
    old_dir_ = fs::current_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("run_control_test." + std::to_string(random()));
      if (fs::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    Configure("");
  }

  void TearDown() override {
    // A test that left a worker behind: end its transfers, then free it.
    if (DataThread) {
      zenvar_sim::Configure("");
      DataThread.reset();
    }
    zenvar_sim::Configure("");
    fs::current_path(old_dir_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Configure(const std::string& settings) {
    std::string error;
    ASSERT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    zenvar_sim::ClearCallLog();
  }

  // The log files of this test's directory (the runs' records beside them
  // left out).
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".json" && e.path().extension() != ".tmp") files.push_back(e.path());
    }
    return files;
  }
  // The runs' records of this test's directory.
  std::vector<fs::path> RecordFiles() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    return files;
  }

  // Go, then the worker has handed over at least one buffer.
  void GoAndWaitForData(FakeWindow& w) {
    GoButtonClick(w);
    ASSERT_NO_FATAL_FAILURE(WaitForData(w));
  }

  // The running worker has handed over at least one buffer.
  void WaitForData(FakeWindow& w) {
    ASSERT_NE(DataThread, nullptr);
    ASSERT_TRUE(w.PumpUntil([&] {
      return std::any_of(w.depths.begin(), w.depths.end(), [](intptr_t d) { return d > 0; });
    })) << "no buffer reached the log queue; the window's lines: " << ::testing::PrintToString(w.lines)
         << "; transfers accepted " << zenvar_sim::GetStats(DeviceIndex.load()).transfers_accepted << ", completed "
         << zenvar_sim::GetStats(DeviceIndex.load()).transfers_completed << ", buffers put "
         << DataThread->Progress().buffers_put.load() << ", worker done " << DataThread->bDone() << ", window handle "
         << (w.Handle() == platform::kInvalidWindow ? std::string("invalid") : std::to_string(w.Handle()));
  }

  // Stop, then the notices still queued when it returned.
  void StopAndDrain(FakeWindow& w) {
    StopButtonClick(w);
    w.ProcessMessages();
  }

  // A Go that gave up before the run: the board saw calls and nothing more,
  // the settings are given back, Stop stays disabled, and no worker runs.
  void ExpectGoGaveUp(const FakeWindow& w, const Lines& calls) {
    EXPECT_EQ(zenvar_sim::CallLog(), calls);
    EXPECT_EQ(w.enable_settings_calls, (std::vector<bool>{false, true}));
    EXPECT_FALSE(w.stop_enabled);
    EXPECT_EQ(DataThread, nullptr);
  }

  // Go on a fast counter run into Raw, as the designed window sets it up
  // otherwise, with options, on a FIFO that loses no word; *go_at (where
  // given) is the moment just before the Go.
  void GoCounterRun(FakeWindow& w, const RunOptions& options,
                    std::chrono::steady_clock::time_point* go_at = nullptr) {
    Configure("pattern=counter;fifo_words=16777216");
    w.log_format_item = logging::kFormatRaw;
    w.rate_text = "1000000";  // a 0x7800-byte buffer every 7.68 ms
    if (go_at != nullptr) *go_at = std::chrono::steady_clock::now();
    GoButtonClick(w, options);
    ASSERT_NE(DataThread, nullptr);
  }

  // Go on board `board` with its DMA start refused (start_answer_once=5,
  // then more_settings): the worker runs, and its four transfers wait on
  // that board for a DMA that never started, so a Stop's stop command finds
  // none running.
  void GoWithTheDmaStartRefused(FakeWindow& w, int board, int log_format, const std::string& more_settings = "") {
    Configure("start_answer_once=5;" + more_settings);
    w.device_item = board;
    w.log_format_item = log_format;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    ASSERT_TRUE(w.PumpUntil([board] { return zenvar_sim::GetStats(board).outstanding == 4; }));
  }

  // A Stop whose DMA stop command fails ("Error 1229 stopping."): the worker
  // is left over in DataThread until a close or the next Go frees it.
  void StopLeavingTheWorker(FakeWindow& w) {
    TDataThread* const worker = DataThread.get();
    ASSERT_NE(worker, nullptr);
    StopAndDrain(w);
    ASSERT_TRUE(w.HasLine("Error 1229 stopping.")) << ::testing::PrintToString(w.lines);
    ASSERT_EQ(DataThread.get(), worker);
  }

  fs::path old_dir_;
  fs::path dir_;
};

TEST_F(RunControlTest, DesignedDefaultsRunFromGoToStop) {
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));

  EXPECT_EQ(ControlWord.load(), 0xFCEEu);
  EXPECT_EQ(logging::DMADataSize.load(), 0x7800u);
  EXPECT_EQ(logging::LogFormat.load(), 3);
  EXPECT_EQ(DeviceIndex.load(), 0u);
  EXPECT_EQ(DataThread->FNSuffix, "100000 Hz @ 1");
  EXPECT_EQ(DataThread->hDataWnd, w.Handle());
  ASSERT_GE(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0], "DMADataSize = 7800");
  EXPECT_EQ(w.lines[1], "Start/Stop = 3FCEE/0FCEE");
  EXPECT_FALSE(w.settings_enabled);
  EXPECT_TRUE(w.stop_enabled);

  const Lines go_calls = {"PIO_DMAPiongControl(0,10)",
                          "BRD_Reset(0)",
                          "PIO_Out32(0,0x20,0xF00)",
                          "PIO_In32(0,0x20)",
                          "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)",
                          "ADC_SetRate(0,0x0,100000)",
                          "PIO_DMAPiongControl(0,11)",
                          "PIO_Out32(0,0x40,0x10)",
                          "PIO_Out32(0,0x38,0x3FCEE)"};
  EXPECT_EQ(RunControlCalls(), go_calls);
  const Lines all = zenvar_sim::CallLog();
  EXPECT_EQ(std::count(all.begin(), all.end(), "PIO_GetDeviceHandle(0)"), 1);

  zenvar_sim::ClearCallLog();
  const int process_calls_before = w.process_calls;
  StopButtonClick(w);
  // Stop kept the window's messages flowing while it waited.
  EXPECT_GT(w.process_calls, process_calls_before);
  w.ProcessMessages();
  EXPECT_TRUE(IsStopCalls(RunControlCalls()));
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_TRUE(w.HasLine("Worker thread exiting with 995."));
  EXPECT_TRUE(w.settings_enabled);
  EXPECT_FALSE(w.stop_enabled);
  EXPECT_EQ(w.enable_settings_calls, (std::vector<bool>{false, true}));
  // The worker's last depth is 0, which clears the label.
  ASSERT_FALSE(w.depths.empty());
  EXPECT_EQ(w.depths.back(), 0);
  EXPECT_EQ(w.depth_caption, "");
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);

  // One log file, named after the start time and the settings, holding the
  // header and rows: the writer had closed it before Stop returned.
  const std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(logging_testing::IsStampedName(name, "100000 Hz @ 1 All.csv")) << name;
  std::ifstream in(files[0], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view header = logging::Header(logging::kFormatAllChannels);
  ASSERT_GT(content.size(), header.size());
  EXPECT_EQ(content.substr(0, header.size()), header);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
}

TEST_F(RunControlTest, ControlWordFollowsInputsAndChannelCount) {
  struct Row {
    bool differential;
    std::string channels;
    uint32_t word;
    std::string start_stop;
  };
  const std::vector<Row> rows = {
      {false, "1", 0x8CEE, "Start/Stop = 38CEE/08CEE"},
      {false, "2", 0x9CEE, "Start/Stop = 39CEE/09CEE"},
      {false, "4", 0xBCEE, "Start/Stop = 3BCEE/0BCEE"},
      {false, "5", 0xCCEE, "Start/Stop = 3CCEE/0CCEE"},
      {false, "8", 0xFCEE, "Start/Stop = 3FCEE/0FCEE"},
      {true, "1", 0x84EE, "Start/Stop = 384EE/084EE"},
      {true, "2", 0xA4EE, "Start/Stop = 3A4EE/0A4EE"},
      {true, "3", 0xC4EE, "Start/Stop = 3C4EE/0C4EE"},
      {true, "4", 0xE4EE, "Start/Stop = 3E4EE/0E4EE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE((r.differential ? "differential " : "single-ended ") + r.channels);
    Configure("");
    FakeWindow w;
    w.differential = r.differential;
    w.channel_text = r.channels;
    w.log_format_item = logging::kFormatNone;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    EXPECT_EQ(ControlWord.load(), r.word);
    EXPECT_EQ(w.lines, (Lines{"DMADataSize = 7800", r.start_stop}));
    EXPECT_EQ(DataThread->FNSuffix, r.differential ? "100000 Hz @ 1D" : "100000 Hz @ 1");
    char go_write[64];
    std::snprintf(go_write, sizeof go_write, "PIO_Out32(0,0x38,0x%X)", r.word | 0x30000u);
    EXPECT_EQ(RunControlCalls().back(), go_write);

    zenvar_sim::ClearCallLog();
    StopAndDrain(w);
    EXPECT_EQ(DataThread, nullptr);
    char stop_write[64];
    std::snprintf(stop_write, sizeof stop_write, "PIO_Out32(0,0x38,0x%X)", r.word);
    Lines stop_calls = kStopCalls;
    stop_calls[2] = stop_write;
    EXPECT_TRUE(IsStopCalls(RunControlCalls(), stop_calls));
  }
}

TEST_F(RunControlTest, SuffixCarriesRateRangeAndDifferential) {
  struct Row {
    std::string rate_text;
    char separator;
    int range_item;
    bool differential;
    std::string suffix;
    std::string set_rate;
    std::string set_range;
  };
  const std::vector<Row> rows = {
      {"100000", '.', 1, false, "100000 Hz @ 1", "ADC_SetRate(0,0x0,100000)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)"},
      {"1234.5", '.', 6, true, "1234.5 Hz @ 6D", "ADC_SetRate(0,0x0,1234.5)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x6)"},
      {"2500,25", ',', 0, false, "2500,25 Hz @ 0", "ADC_SetRate(0,0x0,2500.25)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x0)"},
      {" 1E3 ", '.', 2, false, "1000 Hz @ 2", "ADC_SetRate(0,0x0,1000)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x2)"},
      // No range item: -1 goes to the board as all ones and into the name
      // unsigned.
      {"50000", '.', -1, false, "50000 Hz @ 4294967295", "ADC_SetRate(0,0x0,50000)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0xFFFFFFFF)"},
      // The smallest rate above 0 is taken as it is.
      {"5e-324", '.', 1, false, "4.94065645841247E-324 Hz @ 1", "ADC_SetRate(0,0x0,4.94066e-324)",
       "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate_text);
    Configure("");
    FakeWindow w;
    w.rate_text = r.rate_text;
    w.locale.decimal_separator = r.separator;
    w.range_item = r.range_item;
    w.differential = r.differential;
    w.channel_text = "2";
    w.log_format_item = logging::kFormatNone;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    EXPECT_EQ(DataThread->FNSuffix, r.suffix);
    const Lines calls = RunControlCalls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[4], r.set_range);
    EXPECT_EQ(calls[5], r.set_rate);
    StopAndDrain(w);
    EXPECT_EQ(DataThread, nullptr);
  }
}

TEST_F(RunControlTest, RejectedSettingsReachNoBoard) {
  struct Row {
    std::string channels;
    std::string rate;
    char separator;
    int log_format;
    std::string message;
    bool run_error;  // else the conversion's error
    bool differential = false;
  };
  const std::vector<Row> rows = {
      {"0", "100000", '.', 3, "Can't acquire 0 channels.", true},
      // The control word holds 1 to 4 differential channels.
      {"5", "100000", '.', 3, "Can't acquire 5 differential channels; 1 to 4 are allowed.", true, true},
      {"8", "100000", '.', 3, "Can't acquire 8 differential channels; 1 to 4 are allowed.", true, true},
      {"9", "100000", '.', 3, "Can't acquire 9 channels.", true, true},
      {"0", "100000", '.', 3, "Can't acquire 0 channels.", true, true},
      // A rate must be a finite number above 0.
      {"8", "0", '.', 3, "Can't acquire at 0 Hz; the rate must be a number above 0.", true},
      {"8", "-5", '.', 3, "Can't acquire at -5 Hz; the rate must be a number above 0.", true},
      {"8", "-0", '.', 3, "Can't acquire at -0 Hz; the rate must be a number above 0.", true},
      // Beyond the largest double: the conversion itself refuses it.
      {"8", "1e999", '.', 3, "'1e999' is not a valid floating point value", false},
      {"8", "-1e999", '.', 3, "'-1e999' is not a valid floating point value", false},
      {"9", "100000", '.', 3, "Can't acquire 9 channels.", true},
      {"-1", "100000", '.', 3, "Can't acquire 4294967295 channels.", true},
      {"$FFFFFFF7", "100000", '.', 3, "Can't acquire 4294967287 channels.", true},
      {"abc", "100000", '.', 3, "'abc' is not a valid integer value", false},
      {"", "100000", '.', 3, "'' is not a valid integer value", false},
      {"8.0", "100000", '.', 3, "'8.0' is not a valid integer value", false},
      {"8", "1.5", ',', 3, "'1.5' is not a valid floating point value", false},
      {"8", "fast", '.', 3, "'fast' is not a valid floating point value", false},
      {"8", "100000", '.', 5, "Invalid log format #5.", true},
      {"8", "100000", '.', -1, "Invalid log format #-1.", true},
      // The channel count is checked before the rate.
      {"9", "fast", '.', 5, "Can't acquire 9 channels.", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("channels '" + r.channels + "', rate '" + r.rate + "'");
    Configure("boards=3");
    FakeWindow w;
    w.device_item = 2;
    w.differential = r.differential;
    w.channel_text = r.channels;
    w.rate_text = r.rate;
    w.locale.decimal_separator = r.separator;
    w.log_format_item = r.log_format;
    bool threw = false;
    try {
      GoButtonClick(w);
    } catch (const RunError& e) {
      threw = true;
      EXPECT_TRUE(r.run_error);
      EXPECT_EQ(std::string(e.what()), r.message);
    } catch (const platform::ConvertError& e) {
      threw = true;
      EXPECT_FALSE(r.run_error);
      EXPECT_EQ(std::string(e.what()), r.message);
    }
    EXPECT_TRUE(threw);
    ExpectGoGaveUp(w, Lines{});
    EXPECT_EQ(w.lines, Lines{});
    EXPECT_EQ(DeviceIndex.load(), 2u);
  }
}

TEST_F(RunControlTest, ChannelTextAcceptsHexAndBlanks) {
  for (const std::string text : {"$8", "0x8", "0X8", "x8", " 8", "+8", "08"}) {
    SCOPED_TRACE(text);
    Configure("");
    FakeWindow w;
    w.channel_text = text;
    w.log_format_item = logging::kFormatNone;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    EXPECT_EQ(ControlWord.load(), 0xFCEEu);
    EXPECT_TRUE(w.HasLine("Start/Stop = 3FCEE/0FCEE"));
    StopAndDrain(w);
    EXPECT_EQ(DataThread, nullptr);
  }
}

// Go's first stop command must answer 0 or 1229, and the DMA size the board
// then reports must make a large enough buffer; otherwise Go gives up after
// that call.
TEST_F(RunControlTest, TheFirstStopCommandAndTheDmaSizeProbeDecideWhetherGoGoesOn) {
  struct Row {
    std::string settings;
    Lines lines;
    bool proceeds;
    std::optional<uint32_t> size = std::nullopt;  // DMADataSize after Go, where the probe ran
    Lines calls = {};                             // where Go gives up: every call the board saw
  };
  const Lines go_lines = {"DMADataSize = 7800", "Start/Stop = 3FCEE/0FCEE"};
  // The board was reset and probed, and nothing after.
  const Lines probed = {"PIO_DMAPiongControl(0,10)", "BRD_Reset(0)", "PIO_Out32(0,0x20,0xF00)", "PIO_In32(0,0x20)"};
  const std::vector<Row> rows = {
      {"stop_answer_once=0", go_lines, true, 0x7800},
      {"stop_answer_once=1229", go_lines, true, 0x7800},
      {"stop_answer_once=31", {"Error 31 stopping."}, false, std::nullopt, {"PIO_DMAPiongControl(0,10)"}},
      {"stop_answer_once=4294967295", {"Error 4294967295 stopping."}, false, std::nullopt,
       {"PIO_DMAPiongControl(0,10)"}},
      {"dma_size=0xF00", go_lines, true, 0x7800},
      {"dma_size=0x100", {"DMADataSize = 800", "Start/Stop = 3FCEE/0FCEE"}, true, 0x800},
      {"dma_size=0xFF", {"DMADataSize = 7F8", "DMADataSize is too small."}, false, 0x7F8, probed},
      {"dma_size=0", {"DMADataSize = 0", "DMADataSize is too small."}, false, 0, probed},
      // Times 8 in 32 bits: 0x20000000 wraps to 0.
      {"dma_size=0x20000000", {"DMADataSize = 0", "DMADataSize is too small."}, false, 0, probed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings);
    Configure(r.settings);
    FakeWindow w;
    w.log_format_item = logging::kFormatNone;
    GoButtonClick(w);
    if (r.size) {
      EXPECT_EQ(logging::DMADataSize.load(), *r.size);
    }
    EXPECT_EQ(w.lines, r.lines);
    if (r.proceeds) {
      ASSERT_NE(DataThread, nullptr);
      EXPECT_TRUE(w.stop_enabled);
      EXPECT_EQ(w.enable_settings_calls, (std::vector<bool>{false}));
      StopAndDrain(w);
      EXPECT_EQ(DataThread, nullptr);
    } else {
      ExpectGoGaveUp(w, r.calls);
    }
  }
}

TEST_F(RunControlTest, NoBoardMeansAllOnesAndTheLibrarysAnswer) {
  Configure("boards=0");
  FakeWindow w;
  w.device_item = -1;
  GoButtonClick(w);
  EXPECT_EQ(DeviceIndex.load(), UINT64_MAX);
  EXPECT_EQ(w.lines, Lines{"Error 55 stopping."});
  ExpectGoGaveUp(w, {"PIO_DMAPiongControl(18446744073709551615,10)"});
}

TEST_F(RunControlTest, FailedStartCommandIsReportedAndGoGoesOn) {
  for (const uint32_t code : {5u, 1229u, 0x80000000u}) {
    SCOPED_TRACE(code);
    Configure("start_answer_once=" + std::to_string(code));
    FakeWindow w;
    w.log_format_item = logging::kFormatNone;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    EXPECT_EQ(w.lines, (Lines{"DMADataSize = 7800", "Error " + std::to_string(code) + " starting.",
                              "Start/Stop = 3FCEE/0FCEE"}));
    EXPECT_TRUE(w.stop_enabled);
    EXPECT_FALSE(w.settings_enabled);
    EXPECT_EQ(RunControlCalls().back(), "PIO_Out32(0,0x38,0x3FCEE)");
    // The worker runs: its transfers wait for a DMA that never started.
    ASSERT_TRUE(w.PumpUntil([] { return zenvar_sim::GetStats().outstanding == 4; }));
    // DMA never ran, so Stop's stop command answers 1229; the close then
    // ends the left-over worker.
    EXPECT_TRUE(StopForClose(w, 10000));
    w.ProcessMessages();
    EXPECT_TRUE(w.HasLine("Error 1229 stopping."));
    EXPECT_EQ(DataThread, nullptr);
  }
}

TEST_F(RunControlTest, FailedStopKeepsTheWorkerUntilTheNextGo) {
  // The DMA start is refused, so the worker's transfers wait and the stop
  // command at Stop finds no DMA running: it answers 1229.
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(GoWithTheDmaStartRefused(w, 0, logging::kFormatRaw));
  TDataThread* first = DataThread.get();

  zenvar_sim::ClearCallLog();
  StopAndDrain(w);
  EXPECT_TRUE(IsStopCalls(RunControlCalls()));
  EXPECT_TRUE(w.HasLine("Error 1229 stopping."));
  EXPECT_EQ(DataThread.get(), first);
  EXPECT_TRUE(w.settings_enabled);
  EXPECT_FALSE(w.stop_enabled);
  // The board's stop command did end the transfers, so the worker ends on
  // its own; it stays in DataThread all the same.
  ASSERT_TRUE(w.PumpUntil([&] { return w.HasLine("Worker thread exiting with 995."); }))
      << ::testing::PrintToString(w.lines);
  // Its last steps (the run's record) follow that line.
  EXPECT_TRUE(w.PumpUntil([&] { return first->bDone(); }));
  EXPECT_EQ(DataThread.get(), first);

  // The next Go frees it between its stop command and the board reset; then
  // DataThread holds the new worker alone.
  zenvar_sim::ClearCallLog();
  w.lines.clear();
  ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
  const Lines calls = RunControlCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "PIO_DMAPiongControl(0,10)");
  EXPECT_EQ(calls[1], "BRD_Reset(0)");
  EXPECT_FALSE(DataThread->bDone());
  EXPECT_EQ(w.lines[0], "DMADataSize = 7800");
  EXPECT_EQ(w.lines[1], "Start/Stop = 3FCEE/0FCEE");
  EXPECT_TRUE(w.stop_enabled);

  StopAndDrain(w);
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_EQ(w.CountLine("Worker thread exiting with 995."), 1u);
  EXPECT_EQ(zenvar_sim::GetStats().outstanding, 0u);
}

TEST_F(RunControlTest, GoFreesALiveLeftOverWorkerBeforeTheReset) {
  // A left-over worker still inside its transfer wait: run on board 1 with
  // the DMA start refused, and let the failed Stop's commands go to board 0,
  // as from a board that ignores them.
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(GoWithTheDmaStartRefused(w, 1, logging::kFormatNone));
  DeviceIndex.store(0);
  ASSERT_NO_FATAL_FAILURE(StopLeavingTheWorker(w));
  EXPECT_FALSE(DataThread->bDone());

  // Go on board 1: its stop command ends the transfers, and the worker's
  // exit text is posted (its destructor waited for it) before BRD_Reset.
  zenvar_sim::ClearCallLog();
  const size_t texts_before = w.text_call_positions.size();
  GoButtonClick(w);
  ASSERT_NE(DataThread, nullptr);
  const Lines all = zenvar_sim::CallLog();
  const auto reset = std::find(all.begin(), all.end(), "BRD_Reset(1)");
  ASSERT_NE(reset, all.end());
  const size_t reset_position = static_cast<size_t>(reset - all.begin());
  w.ProcessMessages();
  ASSERT_GT(w.text_call_positions.size(), texts_before);
  EXPECT_EQ(w.lines[w.lines.size() - (w.text_call_positions.size() - texts_before)],
            "Worker thread exiting with 995.");
  EXPECT_LE(w.text_call_positions[texts_before], reset_position);
  EXPECT_FALSE(DataThread->bDone());
  // The new worker runs: it hands over buffers.
  ASSERT_NO_FATAL_FAILURE(WaitForData(w));

  StopAndDrain(w);
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_EQ(w.CountLine("Worker thread exiting with 995."), 2u)
      << ::testing::PrintToString(w.lines);
}

// A Stop whose DMA stop command fails leaves the worker running; the user
// may then pick another board before the next Go. The worker keeps talking
// to the board its run was started on: a rejected Go moves none of its
// transfers, and the Go that frees it neither hangs nor disturbs the new run.
TEST_F(RunControlTest, GoAfterAFailedStopWithTheSameOrAnotherBoard) {
  struct Row {
    const char* name;
    int next_board;
    int next_format;
  };
  const Row rows[] = {
      {"same board", 1, logging::kFormatRaw},
      {"another board", 0, logging::kFormatRaw},
      {"another board and format", 0, logging::kFormatAllChannels},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Configure("boards=2;pattern=counter");
    FakeWindow w;
    w.device_item = 1;
    w.log_format_item = logging::kFormatRaw;
    ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
    // Stop's commands go to board 0, as to a board that never got them: the
    // stop fails and board 1 goes on converting into the worker's buffers.
    DeviceIndex.store(0);
    ASSERT_NO_FATAL_FAILURE(StopLeavingTheWorker(w));

    // A Go rejected on the other board writes DeviceIndex, yet the worker's
    // next transfers still go to board 1.
    w.device_item = 0;
    w.channel_text = "abc";
    EXPECT_THROW(GoButtonClick(w), platform::ConvertError);
    const uint64_t accepted = zenvar_sim::GetStats(1).transfers_accepted;
    ASSERT_TRUE(w.PumpUntil([&] { return zenvar_sim::GetStats(1).transfers_accepted >= accepted + 4; }));
    EXPECT_EQ(zenvar_sim::GetStats(0).transfers_accepted, 0u);

    // The next Go returns, the left-over worker is freed, the new run logs.
    w.device_item = r.next_board;
    w.channel_text = "8";
    w.log_format_item = r.next_format;
    w.lines.clear();
    const uint64_t completed_before = zenvar_sim::GetStats(r.next_board).transfers_completed;
    auto go = std::async(std::launch::async, [&] { GoButtonClick(w); });
    if (go.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "Go did not return";
      zenvar_sim::Configure("");  // ends every transfer, so Go can return
    }
    go.get();
    ASSERT_NE(DataThread, nullptr);
    EXPECT_EQ(DataThread->Board(), static_cast<uint64_t>(r.next_board));
    ASSERT_TRUE(w.PumpUntil([&] { return w.HasLine("Worker thread exiting with 995."); }));
    ASSERT_TRUE(w.PumpUntil([&] { return zenvar_sim::GetStats(r.next_board).transfers_completed >= completed_before + 8;
    }));
    StopAndDrain(w);
    EXPECT_EQ(DataThread, nullptr);

    // Two logs. The left-over worker's holds only whole Raw buffers of the
    // counter stream; the new one its own format.
    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string name = f.filename().string();
      const bool raw = name.size() > 8 && name.substr(name.size() - 8) == " Raw.bin";
      if (!raw) {
        EXPECT_EQ(r.next_format, logging::kFormatAllChannels) << name;
        EXPECT_EQ(content.substr(0, logging::Header(logging::kFormatAllChannels).size()),
                  logging::Header(logging::kFormatAllChannels));
        continue;
      }
      ASSERT_GT(content.size(), 0u) << name;
      ASSERT_TRUE(IsWholeCounterLog(content, 0x7800)) << name;
    }
    for (const fs::path& f : files) fs::remove(f);
  }
}

// Two runs that start within one second reach the same name; the second
// gets a name of its own and the first log stays whole.
TEST_F(RunControlTest, RunsStartedInTheSameSecondEachKeepAWholeLog) {
  struct Row {
    int format;
    std::string ending;
    size_t per_buffer;  // Raw: bytes per buffer; Single Sample: lines per buffer
  };
  const Row rows[] = {{logging::kFormatRaw, " Raw.bin", 0x7800}, {logging::kFormatSingleSample, " Single.csv", 0x7800 / 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ending);
    bool same_second = false;
    // Runs whose stamps fall into two seconds prove nothing; retry.
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
      Configure("pattern=counter");
      FakeWindow w;
      w.rate_text = "1000000";
      w.log_format_item = r.format;
      for (int run = 0; run < 2; ++run) {
        ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
        StopAndDrain(w);
        ASSERT_EQ(DataThread, nullptr);
        w.depths.clear();
      }
      std::vector<fs::path> files = LogFiles();
      ASSERT_EQ(files.size(), 2u);
      // The plain name before its " (2)" form.
      std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string().size() < b.filename().string().size();
      });
      const std::string first = files[0].filename().string();
      const std::string second = files[1].filename().string();
      same_second = first.substr(0, 16) == second.substr(0, 16);
      if (same_second) {
        EXPECT_TRUE(logging_testing::IsStampedName(first, "1000000 Hz @ 1" + r.ending)) << first;
        EXPECT_TRUE(logging_testing::IsStampedName(second, "1000000 Hz @ 1 (2)" + r.ending)) << second;
        EXPECT_TRUE(w.HasLine("Log file \"" + first + "\" exists; logging to \"" + second + "\"."))
            << ::testing::PrintToString(w.lines);
      }
      for (const fs::path& f : files) {
        std::string content;
        {
          // Closed before the file is removed: Windows refuses to remove an
          // open file.
          std::ifstream in(f, std::ios::binary);
          content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (r.format == logging::kFormatRaw) {
          ASSERT_GT(content.size(), 0u) << f;
          EXPECT_EQ(content.size() % r.per_buffer, 0u) << f;
        } else {
          const std::string_view header = logging::Header(r.format);
          ASSERT_GT(content.size(), header.size()) << f;
          EXPECT_EQ(content.substr(0, header.size()), header) << f;
          EXPECT_EQ(content.substr(content.size() - 2), "\r\n") << f;
          const size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
          EXPECT_EQ((lines - 1) % r.per_buffer, 0u) << f;
        }
        fs::remove(f);
      }
    }
    EXPECT_TRUE(same_second);
  }
}

TEST_F(RunControlTest, BacklogHaltStopsTheRunOnce) {
  FakeWindow w;
  w.log_format_item = logging::kFormatRaw;
  ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
  // Depths below the limit only set the label.
  platform::PostNotice(w.Handle(), platform::WM_QUEUEDEPTH, 0, 255);
  w.ProcessMessages();
  EXPECT_EQ(w.halts, 0);
  EXPECT_NE(DataThread, nullptr);
  EXPECT_TRUE(w.stop_enabled);

  // Two backed-up depths in a row: the first halts; the second arrives inside
  // Stop's wait, finds Stop disabled and halts nothing.
  std::thread poster([h = w.Handle()] {
    platform::PostNotice(h, platform::WM_QUEUEDEPTH, 0, 256);
    platform::PostNotice(h, platform::WM_QUEUEDEPTH, 0, 300);
  });
  poster.join();
  zenvar_sim::ClearCallLog();
  ASSERT_TRUE(w.PumpUntil([&] { return DataThread == nullptr; }));
  w.ProcessMessages();
  EXPECT_EQ(w.halts, 1);
  EXPECT_EQ(w.CountLine(std::string(kBacklogHaltLine1)), 1u);
  const auto halt = std::find(w.lines.begin(), w.lines.end(), std::string(kBacklogHaltLine1));
  ASSERT_NE(halt, w.lines.end());
  ASSERT_NE(halt + 1, w.lines.end());
  EXPECT_EQ(*(halt + 1), kBacklogHaltLine2);
  const auto exit_line =
      std::find(w.lines.begin(), w.lines.end(), "Worker thread exiting with 995.");
  ASSERT_NE(exit_line, w.lines.end());
  EXPECT_GT(exit_line, halt + 1);
  EXPECT_TRUE(IsStopCalls(RunControlCalls()));
  EXPECT_TRUE(w.settings_enabled);
  EXPECT_FALSE(w.stop_enabled);
  EXPECT_NE(std::find(w.depths.begin(), w.depths.end(), 300), w.depths.end());

  // After the run a backed-up depth only sets the label.
  platform::PostNotice(w.Handle(), platform::WM_QUEUEDEPTH, 0, 256);
  w.ProcessMessages();
  EXPECT_EQ(w.halts, 1);
  EXPECT_EQ(w.depth_caption, "Backed Up 256");
}

TEST_F(RunControlTest, StopForCloseWhenIdleTouchesNothing) {
  FakeWindow w;
  EXPECT_TRUE(StopForClose(w, 1000));
  EXPECT_EQ(zenvar_sim::CallLog(), Lines{});
  EXPECT_EQ(w.enable_settings_calls, std::vector<bool>{});
}

TEST_F(RunControlTest, StopForCloseStopsAnActiveRunAndClosesTheLog) {
  FakeWindow w;
  w.log_format_item = logging::kFormatRaw;
  ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
  zenvar_sim::ClearCallLog();
  EXPECT_TRUE(StopForClose(w));
  w.ProcessMessages();
  EXPECT_TRUE(IsStopCalls(RunControlCalls()));
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_TRUE(w.HasLine("Worker thread exiting with 995."));
  // The raw log holds whole buffers only: every queued one was written.
  const std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800u, 0u);
}

TEST_F(RunControlTest, StopForCloseEndsALeftOverWorker) {
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(GoWithTheDmaStartRefused(w, 0, logging::kFormatNone));
  ASSERT_NO_FATAL_FAILURE(StopLeavingTheWorker(w));
  ASSERT_FALSE(w.stop_enabled);

  zenvar_sim::ClearCallLog();
  EXPECT_TRUE(StopForClose(w, 10000));
  w.ProcessMessages();
  // One more stop command, and no Stop action (no register writes).
  EXPECT_TRUE(IsStopCalls(RunControlCalls(), Lines{"PIO_DMAPiongControl(0,10)"}));
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_EQ(w.CountLine("Worker thread exiting with 995."), 1u);
}


// A stand-in for a slow or stalled disk at the log writer's write: each write
// waits for a permit, which the test hands out.
class WriteGate {
 public:
  static WriteGate& Instance() {
    static WriteGate gate;
    return gate;
  }
  void Install() {
    Reset();
    logging::SetBeforeWriteHook([](size_t) { Instance().Pass(); });
  }
  void Uninstall() {
    Open();
    logging::SetBeforeWriteHook(nullptr);
  }
  void Permit(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Writes that have come to the gate since it was installed, passed or
  // still waiting: while the gate is shut, a writer that has come to it
  // holds the buffer it took and takes no other.
  uint64_t Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ = 0;
    arrivals_ = 0;
    open_ = false;
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    cv_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t permits_ = 0;
  uint64_t arrivals_ = 0;
  bool open_ = false;
};

class CloseDrainTest : public RunControlTest {
 protected:
  void SetUp() override {
    RunControlTest::SetUp();
    WriteGate::Instance().Install();
  }
  void TearDown() override {
    WriteGate::Instance().Uninstall();
    RunControlTest::TearDown();
  }

  // A fast counter run into Raw whose writer is held at the shut gate with
  // the first buffer until queued more wait; returns what was written and
  // what waited when the close began. The writer must have come to the gate
  // first: one that has not yet taken its first buffer (its thread starts
  // late on a loaded machine) would take one of those counted as waiting.
  void StartHeldRun(FakeWindow& w, uint64_t queued) {
    Configure("pattern=counter;fifo_words=16777216");
    w.rate_text = "2000000";
    w.log_format_item = logging::kFormatRaw;
    GoButtonClick(w);
    ASSERT_NE(DataThread, nullptr);
    ASSERT_TRUE(w.PumpUntil([&] {
      return WriteGate::Instance().Arrivals() >= 1 && DataThread->Progress().queued.load() >= queued;
    }));
    written_at_close_ = DataThread->Progress().buffers_written.load();
    queued_at_close_ = DataThread->Progress().queued.load();
  }

  // After the close: the run's one log is whole and holds every buffer
  // written or waiting when the close began.
  void ExpectTheCloseLostNothing() {
    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    size_t buffers = 0;
    EXPECT_TRUE(IsWholeCounterLog(platform::ReadWhole(files[0]), 0x7800, &buffers));
    EXPECT_GE(buffers, written_at_close_ + queued_at_close_);
  }

  // Answers the close's question with yes, or with no after opening the
  // gate (the disk comes back), and keeps what waits when it is asked: the
  // buffers queued by then (the worker, stopped, puts no more) and the one
  // the writer holds at the gate.
  void AnswerTheQuestion(FakeWindow& w, bool yes) {
    TDataThread* worker = DataThread.get();
    w.ask = [this, worker, yes](const std::string&) {
      waiting_at_question_ = worker->Progress().queued.load() + 1;
      if (!yes) WriteGate::Instance().Open();
      return yes;
    };
  }

  uint64_t written_at_close_ = 0;
  uint64_t queued_at_close_ = 0;
  uint64_t waiting_at_question_ = 0;
};

TEST_F(CloseDrainTest, CloseWaitsAsLongAsASlowWriterMakesProgress) {
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(StartHeldRun(w, 20));
  // A slow disk: one buffer through every 100 ms, so the drain of 20 or
  // more takes twice the close's stall time or longer, yet never stalls. The
  // stall time leaves the writer 900 ms for a buffer, and the worker as long
  // for its record after the last: a loaded emulated machine has paused
  // either for more than 100 ms.
  std::atomic<bool> done{false};
  std::thread disk([&] {
    while (!done.load()) {
      WriteGate::Instance().Permit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool ended = StopForClose(w, 1000);
  done.store(true);
  disk.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(w.questions.empty()) << w.questions.front();
  EXPECT_EQ(DataThread, nullptr);
  w.ProcessMessages();
  EXPECT_TRUE(w.HasLine("Worker thread exiting with 995."));
  // The backlog label counted down while the window waited.
  EXPECT_EQ(w.depth_caption, "");
  ExpectTheCloseLostNothing();
}

TEST_F(CloseDrainTest, StalledWriterAsksAndANoWaitsOn) {
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(StartHeldRun(w, 5));
  // No: the disk comes back, and the close waits for every buffer. The
  // stall time is the longest pause the rest of the run may make without a
  // buffer written, the worker's record after the last one included: a
  // second, where a loaded emulated machine has taken more than 100 ms.
  AnswerTheQuestion(w, /*yes=*/false);
  EXPECT_TRUE(StopForClose(w, 1000));
  ASSERT_EQ(w.questions.size(), 1u) << ::testing::PrintToString(w.questions);
  // It names the buffers that a yes would lose: those queued at the close,
  // and any the worker put before the Stop reached it (how many depends on
  // how soon this thread ran again, on a loaded machine tens of buffers).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.questions[0], m, std::regex("([0-9]+) buffers wait to be written")))
      << w.questions[0];
  EXPECT_GE(std::stoull(m[1]), queued_at_close_);
  EXPECT_EQ(std::stoull(m[1]), waiting_at_question_);
  EXPECT_EQ(DataThread, nullptr);
  ExpectTheCloseLostNothing();
}

TEST_F(CloseDrainTest, StalledWriterAsksAndAYesGivesUp) {
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(StartHeldRun(w, 5));
  TDataThread* worker = DataThread.get();
  // What the yes loses is what waits when it is asked.
  AnswerTheQuestion(w, /*yes=*/true);
  EXPECT_FALSE(StopForClose(w, 100));
  ASSERT_EQ(w.questions.size(), 1u) << ::testing::PrintToString(w.questions);
  const uint64_t lost = waiting_at_question_;
  EXPECT_NE(w.questions[0].find(" " + std::to_string(lost) + " buffers wait to be written; closing now loses them"),
            std::string::npos)
      << w.questions[0] << " (" << lost << " lost)";
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_FALSE(worker->bDone());
  // Kept, not freed: once the disk comes back it finishes on its own memory,
  // and the next close frees it.
  WriteGate::Instance().Open();
  ASSERT_TRUE(w.PumpUntil([&] { return worker->bDone(); }));
  EXPECT_TRUE(StopForClose(w, 100));
  w.ProcessMessages();
  EXPECT_TRUE(w.HasLine("Worker thread exiting with 995."));
}

nlohmann::json ReadRecord(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Every run that logs leaves its record beside the log, complete however the
// run ended.
TEST_F(CloseDrainTest, EveryWayARunEndsLeavesACompleteRecord) {
  enum class Way { kStop, kBacklogHalt, kWorkerError, kWriteError, kWindowClosed, kNextGo };
  struct Row {
    const char* name;
    Way way;
    const char* ended_by;
    int32_t worker_code;
  };
  const Row rows[] = {
      {"stop", Way::kStop, "stop", 995},
      {"backlog halt", Way::kBacklogHalt, "backlog halt", 995},
      {"worker error", Way::kWorkerError, "worker error", 1117},
#ifndef _WIN32
      // A file-size limit stands in for a full disk (see
      // WriteErrorLeavesACompleteRecord for Windows).
      {"write error", Way::kWriteError, "write error", 995},
#endif
      {"window closed", Way::kWindowClosed, "window closed", 995},
      {"next go", Way::kNextGo, "next go", 995},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteGate::Instance().Install();
    WriteGate::Instance().Open();
    Configure(r.way == Way::kWorkerError ? "boards=2;fail_after=3" : "boards=2");
    FakeWindow w;
    ListBoards();  // as the window does when it is created
    w.log_format_item = logging::kFormatRaw;
    if (r.way == Way::kBacklogHalt || r.way == Way::kWriteError) w.rate_text = "2000000";
#ifndef _WIN32
    std::unique_ptr<platform::FileSizeLimit> limit;
    if (r.way == Way::kWriteError) {
      limit = std::make_unique<platform::FileSizeLimit>(0x7800 * 3);  // as a full disk
      ASSERT_TRUE(limit->ok());
    }
#endif
    if (r.way == Way::kBacklogHalt) WriteGate::Instance().Install();  // closed: the queue backs up
    ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));

    // While the run goes on, the record says what it was started with and
    // that it is not complete.
    const std::vector<fs::path> records = RecordFiles();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].string(), LogFiles().at(0).string() + ".json");
    const nlohmann::json started = ReadRecord(records[0]);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["complete"], false);
    EXPECT_EQ(started["log_file"], LogFiles()[0].filename().string());
    EXPECT_EQ(started["board"]["position"], 0);
    EXPECT_EQ(started["board"]["name"], "Simulated A/D board 0");
    EXPECT_EQ(started["board"]["device_id"], 0x1C0A);
    EXPECT_EQ(started["board"]["device_id_hex"], "1C0A");
    EXPECT_EQ(started["range"]["index"], 1);
    EXPECT_EQ(started["range"]["full_scale_volts"], 5.0);
    EXPECT_EQ(started["inputs"], "single-ended");
    EXPECT_EQ(started["channels"], 8);
    const double rate = r.way == Way::kBacklogHalt || r.way == Way::kWriteError ? 2e6 : 1e5;
    EXPECT_EQ(started["rate_hz"], rate);
    EXPECT_EQ(started["rate_per_channel_hz"], rate / 8);
    EXPECT_EQ(started["dma_data_size"], 0x7800);
    EXPECT_EQ(started["dma_data_size_hex"], "7800");
    EXPECT_EQ(started["log_format"]["name"], "Raw");
    EXPECT_TRUE(std::regex_match(started["start_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << started["start_time"];
    EXPECT_EQ(started["program"]["name"], "Logger");
    EXPECT_FALSE(started["program"]["version"].get<std::string>().empty());

    switch (r.way) {
      case Way::kStop:
        StopAndDrain(w);
        break;
      case Way::kBacklogHalt: {
        // Open the disk once the queue is deep enough for the halt; the
        // halt's Stop then waits for every buffer.
        const logging::LogProgress* progress = &DataThread->Progress();
        std::thread opener([progress] {
          while (progress->deepest.load() < 256) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          WriteGate::Instance().Open();
        });
        const bool halted = w.PumpUntil([&] { return w.halts > 0 && DataThread == nullptr; });
        opener.join();
        ASSERT_TRUE(halted);
        break;
      }
      case Way::kWorkerError:
        ASSERT_TRUE(w.PumpUntil([&] { return w.HasLine("Worker thread exiting with 1117."); }));
        StopAndDrain(w);
        break;
      case Way::kWriteError:
        // The writer stops at the file's limit; the backlog halt ends the run.
        ASSERT_TRUE(w.PumpUntil([&] { return w.halts > 0 && DataThread == nullptr; }));
        break;
      case Way::kWindowClosed:
        EXPECT_TRUE(StopForClose(w));
        break;
      case Way::kNextGo:
        DeviceIndex.store(1);  // the failed Stop's commands miss the run's board
        ASSERT_NO_FATAL_FAILURE(StopLeavingTheWorker(w));
        w.log_format_item = logging::kFormatNone;
        GoButtonClick(w);
        StopAndDrain(w);
        break;
    }
    w.ProcessMessages();
#ifndef _WIN32
    limit.reset();
#endif
    ASSERT_EQ(DataThread, nullptr);

    const nlohmann::json done = ReadRecord(records[0]);
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["complete"], true);
    EXPECT_EQ(done["ended_by"], r.ended_by);
    EXPECT_EQ(done["worker_code"], r.worker_code);
    EXPECT_EQ(done["start_time"], started["start_time"]);
    EXPECT_GE(done["end_time"].get<std::string>(), done["start_time"].get<std::string>());
    const auto log_size = fs::file_size(LogFiles()[0]);
    EXPECT_EQ(done["bytes_written"], log_size);
    EXPECT_EQ(done["buffers_logged"].get<uint64_t>() * 0x7800, log_size);
    EXPECT_EQ(done["sample_words_logged"].get<uint64_t>() * 4, log_size);
    if (r.way == Way::kBacklogHalt) {
      EXPECT_GE(done["deepest_backlog"], 256);
    }
    if (r.way == Way::kWriteError) {
      EXPECT_NE(done["write_error"].get<std::string>().find("Error writing file"), std::string::npos);
    } else {
      EXPECT_TRUE(done["write_error"].is_null());
    }
    // The run's lines, as the message view showed them, in order: Go's
    // first, the worker's exit text last.
    const std::vector<std::string> messages = done["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "DMADataSize = 7800");
    EXPECT_EQ(messages[1], "Start/Stop = 3FCEE/0FCEE");
    EXPECT_EQ(messages.back(), "Worker thread exiting with " + std::to_string(r.worker_code) + ".");
    for (const std::string& m : messages) EXPECT_TRUE(w.HasLine(m)) << m;
    if (r.way == Way::kBacklogHalt) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), std::string(kBacklogHaltLine1)), messages.end());
    }
    if (r.way == Way::kNextGo) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), "Error 1229 stopping."), messages.end());
    }
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

#ifdef _WIN32
TEST_F(CloseDrainTest, WriteErrorLeavesACompleteRecord) {
  GTEST_SKIP() << "the write-error run needs writes that fail part way; Windows has no per-process file-size "
                  "limit to make them fail (ulimit -f, SIGXFSZ)";
}
#endif

// A record's local time ("2026-12-16T10:15:00.123+01:00") as milliseconds
// on a day count; the offset is left out (a run's two times share it).
int64_t RecordTimeMs(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &ms) != 7) {
    ADD_FAILURE() << "not a record time: " << text;
    return 0;
  }
  // Days from civil (proleptic Gregorian), so months and years roll over.
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t days = era * 146097LL + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + ms;
}

// A run whose worker has ended while run control still holds it (an error
// ended it, or a Stop whose command failed): its figures are those of its
// end, as its record gives them, and they no longer change.
TEST_F(RunControlTest, AHeldWorkersFiguresEndWhenItEnded) {
  struct Row {
    const char* name;
    const char* settings;
    bool click_stop;  // a Stop whose DMA stop command fails
  };
  const Row rows[] = {
      {"worker error", "pattern=counter;refuse_after=8", false},
      {"failed stop", "pattern=counter;stop_answer=1229", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Configure(r.settings);
    FakeWindow w;
    w.log_format_item = logging::kFormatRaw;
    ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
    if (r.click_stop) {
      // The worker ends by itself only when the failed Stop's command ends
      // a transfer it waits for. Transfers that had all completed before the
      // command (a worker held up on a loaded machine) would leave it
      // queueing onto stopped DMA, running until the next Go. With the
      // conversions off, the worker's four transfers stay outstanding until
      // the command ends them.
      device::StopConversions(DeviceIndex.load(), ControlWord.load());
      ASSERT_TRUE(w.PumpUntil([] { return zenvar_sim::GetStats().outstanding == 4; }));
      ASSERT_NO_FATAL_FAILURE(StopLeavingTheWorker(w));
    }
    ASSERT_TRUE(w.PumpUntil([&] { return DataThread->bDone(); }));
    ASSERT_NE(DataThread, nullptr);
    const std::optional<RunSummary> first = RunSummaryNow();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->running);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::optional<RunSummary> later = RunSummaryNow();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->elapsed, first->elapsed);
    EXPECT_EQ(later->sample_words, first->sample_words);
    EXPECT_EQ(later->bytes, first->bytes);

    // The record's start and end: the log's creation, a moment after the
    // worker's, and the worker's end.
    const std::vector<fs::path> records = RecordFiles();
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json record = ReadRecord(records[0]);
    ASSERT_TRUE(record.is_object());
    ASSERT_EQ(record["complete"], true);
    const int64_t recorded_ms =
        RecordTimeMs(record["end_time"].get<std::string>()) - RecordTimeMs(record["start_time"].get<std::string>());
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(first->elapsed).count();
    EXPECT_GE(elapsed_ms + 2, recorded_ms);
    EXPECT_LE(elapsed_ms, recorded_ms + 150);
    EXPECT_EQ(first->bytes, record["bytes_written"].get<uint64_t>());

    DataThread.reset();
    w.ProcessMessages();
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

// A Stop that waits for a worker on a hung board (the DMA stop command ends
// nothing; the conversions stop), and then the window's close: the close
// waits inside the Stop's wait as a close waits, and asks after the stall
// time without progress, counted from the close; no waits on, yes gives up.
TEST_F(RunControlTest, ACloseDuringAStopOnAHungBoardAsksAfterTheStallTime) {
  struct Row {
    const char* name;
    bool give_up;  // the answer; on a no the board recovers meanwhile
  };
  const Row rows[] = {{"yes", true}, {"no, and the board recovers", false}};
  constexpr uint32_t kStallMs = 300;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Configure("pattern=counter;stop_ignored=1");
    FakeWindow w;
    w.log_format_item = logging::kFormatRaw;
    ASSERT_NO_FATAL_FAILURE(GoAndWaitForData(w));
    TDataThread* const worker = DataThread.get();

    CloseGate gate;
    std::vector<std::string> errors;
    const auto block = [](bool) {};
    const auto show_error = [&](const std::string& text) { errors.push_back(text); };
    bool close_sent = false;
    bool close_result = true;
    bool rescued = false;
    std::chrono::steady_clock::time_point close_at;
    std::chrono::steady_clock::duration asked_after{};
    // The close reaches the window inside the Stop's wait. A close that
    // never asks would leave the Stop waiting for ever: after 5 s the board
    // recovers, so the test ends and fails.
    w.on_process = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (close_sent) {
        if (w.questions.empty() && !rescued && now - close_at > std::chrono::seconds(5)) {
          rescued = true;
          zenvar_sim::Configure("");
        }
        return;
      }
      close_sent = true;
      close_at = now;
      close_result = gate.Close(w, kStallMs, block, show_error);
    };
    w.ask = [&](const std::string&) {
      asked_after = std::chrono::steady_clock::now() - close_at;
      if (!r.give_up) zenvar_sim::Configure("");  // its transfers end
      return r.give_up;
    };
    const bool close_due = gate.RunStop([&] { StopButtonClick(w); });
    w.on_process = nullptr;

    EXPECT_FALSE(rescued) << "the close never asked";
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(w.questions[0].rfind("The run has not ended, and its log has not grown for 1 second. ", 0), 0u)
        << w.questions[0];
    EXPECT_GE(asked_after, std::chrono::milliseconds(kStallMs));
    EXPECT_FALSE(close_result);  // the window stays until the Stop has ended
    EXPECT_TRUE(close_due);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(DataThread, nullptr);
    // The close that was due, carried out.
    EXPECT_TRUE(gate.Close(w, kStallMs, block, show_error));
    EXPECT_EQ(gate.Abandoned(), r.give_up);

    const std::vector<fs::path> records = RecordFiles();
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json record = ReadRecord(records[0]);
    ASSERT_TRUE(record.is_object());
    if (r.give_up) {
      // Let go of, not freed: still waiting on the hung board, its record
      // incomplete. Once the board lets its transfers go it finishes, and a
      // later close frees it.
      EXPECT_FALSE(worker->bDone());
      EXPECT_EQ(record["complete"], false);
      zenvar_sim::Configure("");
      EXPECT_TRUE(w.PumpUntil([&] { return StopForClose(w, kStallMs); }));
    } else {
      EXPECT_EQ(record["complete"], true);
      EXPECT_EQ(record["ended_by"], "stop");
      EXPECT_EQ(record["buffers_logged"].get<uint64_t>() * 0x7800, fs::file_size(LogFiles().at(0)));
    }
    w.ProcessMessages();
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

TEST_F(RunControlTest, StopForCloseLetsGoOfAWorkerThatCannotEnd) {
  // The worker waits for transfers on board 1 that never complete (DMA was
  // not started), and the board ignores every stop command, as a board that
  // has hung.
  FakeWindow w;
  ASSERT_NO_FATAL_FAILURE(GoWithTheDmaStartRefused(w, 1, logging::kFormatNone, "stop_ignored=1"));
  TDataThread* worker = DataThread.get();

  zenvar_sim::ClearCallLog();
  EXPECT_FALSE(StopForClose(w, 200));
  // The Stop action, then one more stop command (and the worker's own, sent
  // when it sees the termination request with its oldest transfer still
  // pending); the worker is let go of, not freed: it is still alive and
  // waiting.
  Lines expected = {"PIO_Out32(1,0x40,0x0)", "PIO_PollForIRQ(1,0x0)", "PIO_Out32(1,0x38,0xFCEE)",
                    "PIO_PollForIRQ(1,0x0)", "PIO_DMAPiongControl(1,10)", "PIO_DMAPiongControl(1,10)"};
  const Lines calls = RunControlCalls();
  EXPECT_TRUE(IsStopCalls(calls, expected));
  EXPECT_LE(calls.size(), expected.size() + 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_TRUE(w.HasLine("Error 1229 stopping."));
  EXPECT_FALSE(worker->bDone());
  EXPECT_EQ(zenvar_sim::GetStats(1).outstanding, 4u);

  // Further closes keep reporting it while it waits.
  EXPECT_FALSE(StopForClose(w, 0));
  EXPECT_FALSE(worker->bDone());

  // Its transfers ended, the kept worker finishes normally on its still-valid
  // memory; the next close frees it and finds nothing left.
  zenvar_sim::Configure("");
  ASSERT_TRUE(w.PumpUntil([&] { return w.HasLine("Worker thread exiting with 995."); }));
  EXPECT_TRUE(worker->bDone());
  zenvar_sim::ClearCallLog();
  EXPECT_TRUE(StopForClose(w, 0));
  EXPECT_EQ(zenvar_sim::CallLog(), Lines{});
}

// A split Raw run of the counter pattern, by size and by time: each part a
// whole log of its own with its own complete record naming the run, its
// part and its first word; the parts, one after another, hold every word of
// the run once and in order.
TEST_F(RunControlTest, ASplitRunsPartsHoldEveryWordOnceInOrder) {
  struct Row {
    const char* name;
    RunOptions options;
  };
  const Row rows[] = {
      {"by size", {.split = {3 * 0x7800, {}}}},
      {"by time", {.split = {0, std::chrono::milliseconds(150)}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeWindow w;
    ASSERT_NO_FATAL_FAILURE(GoCounterRun(w, r.options));
    ASSERT_TRUE(w.PumpUntil([&] { return DataThread->Record->Part() >= 4; }));
    StopAndDrain(w);
    ASSERT_EQ(DataThread, nullptr);

    const std::vector<logging_testing::LogPart> parts = logging_testing::PartsOf(dir_);
    ASSERT_GE(parts.size(), 4u);
    const std::regex name_form(R"(\d{8}_\d{6} 1000000 Hz @ 1( \(\d+\))? Raw\.bin)");
    std::string run;
    int64_t first_ms = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      const logging_testing::LogPart& p = parts[k];
      const nlohmann::json& j = p.record;
      SCOPED_TRACE("part " + std::to_string(k + 1) + ": " + p.name);
      ASSERT_TRUE(j.is_object());
      EXPECT_TRUE(std::regex_match(p.name, name_form)) << p.name;
      const bool last = k + 1 == parts.size();
      logging_testing::ExpectCompletePartRecord(p, k, parts[0].record["run_id"], run.size() / 4, last, "stop");
      EXPECT_EQ(j["buffers_logged"].get<uint64_t>() * 0x7800, p.bytes.size());
      EXPECT_EQ(j["sample_words_logged"].get<uint64_t>() * 4, p.bytes.size());
      EXPECT_GE(j["buffers_logged"], 1);
      if (r.options.split.max_bytes != 0) {
        if (last) {
          EXPECT_LE(j["buffers_logged"], 3);
        } else {
          EXPECT_EQ(j["buffers_logged"], 3);
        }
      } else {
        // Part k + 1 begins once k periods have passed since the first part
        // began, with the next buffer. The first part's stamp is taken once
        // its file exists, a moment after its periods begin.
        const int64_t ms = RecordTimeMs(j["start_time"]);
        if (k == 0) first_ms = ms;
        EXPECT_GE(ms - first_ms, static_cast<int64_t>(k) * 150 - 20);
        EXPECT_LT(ms - first_ms, static_cast<int64_t>(k) * 150 + 1000);
      }
      const std::vector<std::string> messages = j["messages"];
      if (k == 0) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "DMADataSize = 7800");
      }
      if (last) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Worker thread exiting with 995.");
      }
      run += p.bytes;
    }
    EXPECT_TRUE(IsCounterStream(run));
    // The progress shows the part being written, and at the end the last.
    const std::optional<RunSummary> summary = RunSummaryNow();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->log_file, parts.back().name);
    EXPECT_EQ(summary->bytes, run.size());
    EXPECT_EQ(summary->sample_words, run.size() / 4);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

// Markers put while a run goes on, split or not: each in the record of the
// part that holds its sample word (the word the worker handed over next,
// so the last part also takes those put after its last buffer), in order,
// with the time since Go; none once the run has ended. The note is in every
// part's record; the window's own runs have neither.
TEST_F(RunControlTest, MarkersLandInTheRecordOfThePartThatHoldsTheirWord) {
  struct Row {
    const char* name;
    RunOptions options;
  };
  const Row rows[] = {
      {"one file", {}},
      {"split", {.split = {2 * 0x7800, {}}, .note = "Probe 7 \xC3\xA4, operator K."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeWindow w;
    std::chrono::steady_clock::time_point go;
    ASSERT_NO_FATAL_FAILURE(GoCounterRun(w, r.options, &go));
    std::vector<std::string> put;
    for (int i = 0; i < 12; ++i) {
      put.push_back("mark " + std::to_string(i) + (i % 3 == 0 ? " \xCE\xB1\xCE\xB2" : ""));
      EXPECT_TRUE(AddMarker(put.back()));
      ASSERT_TRUE(w.PumpUntil([&] {
        return DataThread->Progress().buffers_put.load() > static_cast<uint64_t>(i);
      }));
    }
    // A run without limits never ends by itself.
    EXPECT_FALSE(EndRunAtLimit(w));
    StopAndDrain(w);
    const double ran_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - go).count();
    EXPECT_FALSE(AddMarker("after the run"));

    const std::vector<logging_testing::LogPart> parts = logging_testing::PartsOf(dir_);
    ASSERT_EQ(parts.size() > 1, r.options.split.Active());
    size_t seen = 0;
    double last_time = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      const nlohmann::json& j = parts[k].record;
      SCOPED_TRACE("part " + std::to_string(k + 1));
      if (r.options.note) {
        EXPECT_EQ(j["note"], *r.options.note);
      } else {
        EXPECT_TRUE(j["note"].is_null());
      }
      const uint64_t first = j["first_sample_word"];
      const uint64_t end = first + j["sample_words_logged"].get<uint64_t>();
      for (const auto& m : j["markers"]) {
        ASSERT_LT(seen, put.size());
        EXPECT_EQ(m["text"], put[seen]);
        const uint64_t word = m["sample_word"];
        EXPECT_EQ(word % 7680, 0u) << "a marker is put at a buffer's first word";
        EXPECT_GE(word, first);
        if (k + 1 < parts.size()) {
          EXPECT_LT(word, end);
        } else {
          EXPECT_LE(word, end);
        }
        const double t = m["time_s"];
        EXPECT_GE(t, last_time);
        EXPECT_LE(t, ran_s);
        last_time = t;
        ++seen;
      }
    }
    EXPECT_EQ(seen, put.size()) << "every marker once";
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

// A run limited by its sample words or its duration ends as Stop ends it:
// Stop's commands to the board, the worker ended, the queue written out,
// the record complete with the limit in ended_by. The worker hands no
// buffer over past the limit, however late the end comes: a sample-word
// limit is rounded up to whole buffers, a duration holds what was handed
// over within it.
TEST_F(RunControlTest, ALimitEndsTheRunAsStopDoes) {
  struct Row {
    const char* name;
    RunOptions options;
    const char* ended_by;
  };
  const Row rows[] = {
      {"samples, rounded up", {.sample_words = 3 * 7680 + 1}, "samples"},
      {"samples, whole buffers", {.sample_words = 2 * 7680}, "samples"},
      {"duration", {.duration = std::chrono::milliseconds(400)}, "duration"},
      {"samples before the duration", {.sample_words = 7680, .duration = std::chrono::milliseconds(60000)}, "samples"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeWindow w;
    ASSERT_NO_FATAL_FAILURE(GoCounterRun(w, r.options));
    if (!r.options.sample_words) {
      EXPECT_FALSE(EndRunAtLimit(w)) << "ended before its duration";
    }
    ASSERT_TRUE(w.PumpUntil([&] { return DataThread->LimitReached().has_value(); }));
    // The board goes on filling transfers; none of them reaches the log.
    const uint64_t completed = zenvar_sim::GetStats().transfers_completed;
    ASSERT_TRUE(w.PumpUntil([&] { return zenvar_sim::GetStats().transfers_completed >= completed + 8; }));
    const uint64_t put = DataThread->Progress().buffers_put.load();
    zenvar_sim::ClearCallLog();
    ASSERT_TRUE(w.PumpUntil([&] { return EndRunAtLimit(w); }));
    w.ProcessMessages();
    EXPECT_EQ(DataThread, nullptr);
    EXPECT_TRUE(IsStopCalls(RunControlCalls()));
    EXPECT_TRUE(w.HasLine("Worker thread exiting with 995."));
    EXPECT_TRUE(w.settings_enabled);
    EXPECT_FALSE(w.stop_enabled);
    EXPECT_FALSE(EndRunAtLimit(w));

    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    size_t buffers = 0;
    EXPECT_TRUE(IsWholeCounterLog(platform::ReadWhole(files[0]), 0x7800, &buffers));
    EXPECT_EQ(buffers, put);
    if (r.options.sample_words) {
      EXPECT_EQ(buffers, (*r.options.sample_words + 7679) / 7680);
    } else {
      // 400 ms of conversions at 1 MHz fill 52.1 buffers.
      EXPECT_GE(buffers, 1u);
      EXPECT_LE(buffers, 53u);
    }
    const nlohmann::json done = ReadRecord(files[0].string() + ".json");
    EXPECT_EQ(done["complete"], true);
    EXPECT_EQ(done["ended_by"], r.ended_by);
    EXPECT_EQ(done["worker_code"], 995);
    EXPECT_EQ(done["buffers_logged"], buffers);
    const std::vector<std::string> messages = done["messages"];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Worker thread exiting with 995.");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

// The check of the buffer size before the run (the free-space check of a
// front end) sees the board's size and may refuse the run: Go then throws
// its text, makes no worker and no file, starts nothing on the board, and
// gives the settings back. A check that accepts lets the run go on.
TEST_F(RunControlTest, ACheckOfTheBufferSizeCanRefuseTheRun) {
  FakeWindow w;
  uint32_t seen = 0;
  RunOptions options;
  options.check_buffer_size = [&](uint32_t size) {
    seen = size;
    return std::string("The run's logs need 9 GB; the disk has 2 GB free.");
  };
  try {
    GoButtonClick(w, options);
    ADD_FAILURE() << "the run was not refused";
  } catch (const RunError& e) {
    EXPECT_EQ(std::string(e.what()), "The run's logs need 9 GB; the disk has 2 GB free.");
  }
  EXPECT_EQ(seen, 0x7800u);
  EXPECT_EQ(DataThread, nullptr);
  EXPECT_TRUE(w.settings_enabled);
  EXPECT_FALSE(w.stop_enabled);
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_TRUE(RecordFiles().empty());
  for (const std::string& call : zenvar_sim::CallLog()) {
    EXPECT_NE(call, "PIO_DMAPiongControl(0,11)");
    EXPECT_EQ(call.rfind("ADC_", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("PIO_Out32(0,0x38", 0), std::string::npos) << call;
  }

  options.check_buffer_size = [](uint32_t) { return std::string(); };
  GoButtonClick(w, options);
  ASSERT_NE(DataThread, nullptr);
  ASSERT_TRUE(w.PumpUntil([&] { return DataThread->Progress().buffers_put.load() > 0; }));
  StopAndDrain(w);
  EXPECT_EQ(LogFiles().size(), 1u);
}

}  // namespace
}  // namespace acquisition
