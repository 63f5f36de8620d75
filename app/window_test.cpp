// The tests both main windows run through their real controls, against the
// simulated board: the designed window as the toolkit shows it, and that each
// event reaches FrontEnd and what FrontEnd decides reaches the controls (the
// behaviour itself is tested once, against a fake view, in
// front_end_test.cpp).
//
// LOGGER_WINDOW_LOGS, when set to a folder, receives a copy of the logs (and
// records) of the Go-to-Stop runs, for comparing them with the Linux build's
// (scripts/windows).
#include "app/window_test.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <thread>

#include "acquisition/run_control.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "zenvar/zenvar_sim.h"

namespace app {

void PrintTo(const Rect& r, std::ostream* out) { *out << r.left << "," << r.top << " " << r.width << "x" << r.height; }

namespace window_test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing::disk_open;
using testing::HeldOpen;
using logging_testing::ReadFile;
using testing::WaitForDisk;

void WindowTest::SetUp() {
  folder_ = std::make_unique<logging_testing::ScratchDir>();
  dir_ = folder_->path();
  ASSERT_TRUE(zenvar_sim::Configure(""));
  window_ = MakeWindowUnderTest();
}

void WindowTest::TearDown() {
  // A failed test may leave a run behind; closing the window ends it.
  if (window_->Exists() && window_->Open()) window_->Close();
  window_->Destroy();
  window_.reset();
  acquisition::DataThread.reset();
  zenvar_sim::Configure("");
  folder_.reset();
}

bool WindowTest::WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    W().Pump(5);
  }
  return true;
}

void WindowTest::StartRun(int log_format) {
  W().Choose("LogFormatRadios." + std::to_string(log_format));
  ASSERT_EQ(W().View().LogFormatItemIndex(), log_format);
  W().Click("GoButton");
  ASSERT_NE(acquisition::DataThread, nullptr) << MemoJoined();
  ASSERT_TRUE(W().Enabled("StopButton"));
}

bool WindowTest::MemoHas(const std::string& line) {
  const Lines lines = W().MemoLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string WindowTest::MemoJoined() {
  std::string all;
  for (const auto& l : W().MemoLines()) all += l + " | ";
  return all;
}

namespace {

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

// ---------------------------------------------------------------------------
// The designed window.

TEST_F(WindowTest, ControlsHaveTheirDesignedParentPlaceAndSize) {
  W().Make("");
  EXPECT_EQ(W().ClientArea(), (Rect{0, 0, 446, 532}));
  for (const auto& row : window_cases::kDesignedControls) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(W().ParentName(row.name), row.parent == nullptr ? "" : row.parent);
    EXPECT_EQ(W().PlaceOf(row.name), row.place);
    EXPECT_TRUE(W().Visible(row.name));
  }
}

TEST_F(WindowTest, ResizingKeepsControlPanelAtTheRightEdgeAndGivesTheRestToLogMemo) {
  W().Make("");
  for (const auto& row : window_cases::kResizeCases) {
    SCOPED_TRACE(row.width);
    W().Resize(row.width, row.height);
    ASSERT_EQ(W().ClientArea(), (Rect{0, 0, row.width, row.height}));
    EXPECT_EQ(W().PlaceOf("ControlPanel"), row.panel);
    EXPECT_EQ(W().PlaceOf("LogMemo"), row.memo);
    // The stacked children keep their designed places inside the panel.
    EXPECT_EQ(W().PlaceOf("DepthLabel"), (Rect{0, 385, 294, 17}));
    EXPECT_EQ(W().PlaceOf("HzEdit"), (Rect{8, 72, 278, 21}));
  }
}

TEST_F(WindowTest, ControlsShowTheirDesignedDefaults) {
  W().Make("");
  struct TextRow {
    const char* name;
    const char* text;
  };
  const TextRow texts[] = {
      {"GroupBox1", "Device"},
      {"RangeRadios", "Range"},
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
      {"LogFormatRadios", "Log Format"},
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
  for (const TextRow& row : texts) EXPECT_EQ(W().Text(row.name), row.text) << row.name;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(W().Checked("RangeRadios." + std::to_string(i)), i == 1) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(W().Checked("LogFormatRadios." + std::to_string(i)), i == 3) << i;
  EXPECT_EQ(W().View().RangeItemIndex(), 1);
  EXPECT_EQ(W().View().LogFormatItemIndex(), 3);
  EXPECT_FALSE(W().Checked("DifferentialCheck"));
  EXPECT_TRUE(W().Enabled("GoButton"));
  EXPECT_FALSE(W().Enabled("StopButton"));
  for (const char* name : {"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit", "LogFormatRadios",
                           "LogMemo"}) {
    EXPECT_TRUE(W().Enabled(name)) << name;
  }
  EXPECT_TRUE(W().IsMainForm());
  EXPECT_EQ(platform::MainWindow(), W().Handle());
  EXPECT_NE(W().Handle(), platform::kInvalidWindow);
}

TEST_F(WindowTest, TabOrderFollowsTheDesign) {
  W().Make("");
  // Stop is disabled at start, and a disabled control takes no focus;
  // enabled, it takes its place.
  W().View().EnableStop(true);
  EXPECT_EQ(W().TabOrder(), (Lines{"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit",
                                   "LogFormatRadios", "GoButton", "StopButton", "LogMemo"}));
}

TEST_F(WindowTest, MainFormIsClearedWithTheWindow) {
  W().Make("");
  const platform::WindowHandle handle = W().Handle();
  W().Destroy();
  EXPECT_FALSE(W().MainFormSet());
  EXPECT_EQ(platform::MainWindow(), platform::kInvalidWindow);
  EXPECT_FALSE(platform::PostNotice(handle, platform::WM_QUEUEDEPTH, 0, 1));
}

// ---------------------------------------------------------------------------
// The board list.

TEST_F(WindowTest, BoardListShowsEveryBoardWithItsDeviceId) {
  for (const auto& row : window_cases::BoardListCases()) {
    SCOPED_TRACE(row.settings);
    W().Make(row.settings);
    EXPECT_EQ(W().DeviceItems(), row.items);
    EXPECT_EQ(W().SelectedDeviceItem(), row.items.empty() ? -1 : 0);
    EXPECT_EQ(W().View().DeviceItemIndex(), row.items.empty() ? -1 : 0);
  }
}

// ---------------------------------------------------------------------------
// The Differential rule, through clicks on the box.

TEST_F(WindowTest, DifferentialClickAdjustsTheChannelCount) {
  W().Make("");
  for (const auto& row : window_cases::kDifferentialCases) {
    SCOPED_TRACE(std::string(row.ticked_before ? "untick " : "tick ") + row.text);
    W().SetChecked("DifferentialCheck", row.ticked_before);  // no click: the rule does not run
    W().SetText("ChEdit", row.text);
    W().Click("DifferentialCheck");
    EXPECT_EQ(W().Checked("DifferentialCheck"), !row.ticked_before);
    EXPECT_EQ(W().Text("ChEdit"), row.after);
  }
  EXPECT_TRUE(W().Errors().empty());
  EXPECT_FALSE(W().BoxOpen());
}

// ---------------------------------------------------------------------------
// Notices.

TEST_F(WindowTest, DepthNoticesSetTheBacklogLabel) {
  W().Make("");
  for (const auto& row : window_cases::kDepthCaptionCases) {
    SCOPED_TRACE(row.depth);
    // Posted from another thread, as the worker and the log writer do.
    bool posted = false;
    std::thread sender([&] { posted = platform::PostNotice(W().Handle(), platform::WM_QUEUEDEPTH, 0, row.depth); });
    sender.join();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(WaitUntil([&] { return W().Text("DepthLabel") == row.caption; })) << W().Text("DepthLabel");
  }
  // Without a run (StopButton disabled) even 256 halts nothing.
  EXPECT_TRUE(W().Text("LogMemo").empty());
  EXPECT_TRUE(W().Enabled("GoButton"));
}

TEST_F(WindowTest, TextNoticesAppendLinesInTheirOrder) {
  W().Make("");
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) platform::PostText(W().Handle(), "line " + std::to_string(i));
    platform::PostText(W().Handle(), "\u00B15V ok");
  });
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return W().MemoLines().size() == 51; })) << MemoJoined();
  const Lines lines = W().MemoLines();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(lines[50], "\u00B15V ok");
}

TEST_F(WindowTest, DepthOf256DuringARunHaltsIt) {
  W().Make("");
  StartRun(logging::kFormatRaw);
  W().Pump(100);
  bool posted = false;
  std::thread sender([&] { posted = platform::PostNotice(W().Handle(), platform::WM_QUEUEDEPTH, 0, 256); });
  sender.join();
  ASSERT_TRUE(posted);
  ASSERT_TRUE(WaitUntil([&] { return acquisition::DataThread == nullptr; }));
  // The worker's last text may still be queued when Stop has seen it done.
  ASSERT_TRUE(WaitUntil([&] { return MemoHas("Worker thread exiting with 995."); })) << MemoJoined();
  const Lines lines = W().MemoLines();
  auto index = [&](std::string_view l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  const auto halt1 = index(acquisition::kBacklogHaltLine1);
  const auto halt2 = index(acquisition::kBacklogHaltLine2);
  ASSERT_LT(halt1, static_cast<long>(lines.size())) << MemoJoined();
  EXPECT_EQ(halt2, halt1 + 1);
  EXPECT_GT(index("Worker thread exiting with 995."), halt2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), acquisition::kBacklogHaltLine1), 1);
  EXPECT_FALSE(W().Enabled("StopButton"));
  EXPECT_TRUE(W().Enabled("GoButton"));
  EXPECT_TRUE(W().Errors().empty());
  // Further deep notices find Stop disabled and halt nothing.
  ASSERT_TRUE(platform::PostNotice(W().Handle(), platform::WM_QUEUEDEPTH, 0, 300));
  ASSERT_TRUE(WaitUntil([&] { return W().Text("DepthLabel") == "Backed Up 300"; }));
  const Lines after = W().MemoLines();
  EXPECT_EQ(std::count(after.begin(), after.end(), acquisition::kBacklogHaltLine1), 1);
}

// ---------------------------------------------------------------------------
// The error box.

TEST_F(WindowTest, RejectedGoShowsTheErrorBoxTextAndCreatesNoFile) {
  for (const auto& row : window_cases::kRejectedGoCases) {
    SCOPED_TRACE(row.text);
    W().Make("");
    W().SetText("ChEdit", row.channels);
    W().SetText("HzEdit", row.rate);
    if (row.log_format < 0) {
      W().UncheckAll("LogFormatRadios");
      EXPECT_EQ(W().View().LogFormatItemIndex(), -1);
    }
    zenvar_sim::ClearCallLog();
    W().Click("GoButton");
    ASSERT_EQ(W().Errors().size(), 1u);
    EXPECT_EQ(W().Errors()[0], row.text);
    // The program goes on: settings enabled again, no run, nothing sent, no
    // file.
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(W().Enabled("GoButton"));
    EXPECT_TRUE(W().Enabled("DeviceCombo"));
    EXPECT_TRUE(W().Enabled("HzEdit"));
    EXPECT_TRUE(W().Enabled("RangeRadios.0"));
    EXPECT_FALSE(W().Enabled("StopButton"));
    EXPECT_TRUE(zenvar_sim::CallLog().empty());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// ---------------------------------------------------------------------------
// Runs on the simulated board.

TEST_F(WindowTest, AGoToStopRunWithTheDesignedDefaultsWritesTheLog) {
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
    W().Make("pattern=counter");
    StartRun(row.log_format);
    // While running: the settings are locked, ChEdit and the format are not.
    EXPECT_FALSE(W().Enabled("GoButton"));
    for (const char* name : {"DeviceCombo", "RangeRadios", "RangeRadios.0", "DifferentialCheck", "HzEdit"}) {
      EXPECT_FALSE(W().Enabled(name)) << name;
    }
    EXPECT_TRUE(W().Enabled("ChEdit"));
    EXPECT_TRUE(W().Enabled("LogFormatRadios"));
    W().Pump(400);
    W().Click("StopButton");
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(W().Enabled("GoButton"));
    EXPECT_FALSE(W().Enabled("StopButton"));
    EXPECT_TRUE(W().Enabled("HzEdit"));
    ASSERT_TRUE(WaitUntil([&] { return MemoHas("Worker thread exiting with 995."); })) << MemoJoined();
    W().Pump(50);
    EXPECT_EQ(W().MemoLines(),
              (Lines{"DMADataSize = 7800", "Start/Stop = 3FCEE/0FCEE", "Worker thread exiting with 995."}));
    EXPECT_TRUE(W().Errors().empty());

    const auto files = FilesInDir();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(std::string("\\d{8}_\\d{6} 100000 Hz @ 1") + row.ending))) << name;
    // The file is closed: the check sees a file held open, and this one is
    // not.
    {
      std::ifstream held(files[0], std::ios::binary);
      ASSERT_TRUE(HeldOpen(files[0]));
    }
    EXPECT_FALSE(HeldOpen(files[0]));
    const std::string content = ReadFile(files[0]);
    const std::string header(logging::Header(row.log_format));
    ASSERT_GT(content.size(), header.size());
    EXPECT_EQ(content.substr(0, header.size()), header);
    if (row.log_format == logging::kFormatRaw) {
      EXPECT_EQ(content.size() % 0x7800, 0u) << content.size();
    } else {
      EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    }
    KeepForComparison(files);
    // The progress label shows the run's final figures.
    ASSERT_TRUE(WaitUntil([&] { return W().Text("ProgressLabel").rfind("Ran for ", 0) == 0; }))
        << W().Text("ProgressLabel");
    EXPECT_NE(W().Text("ProgressLabel").find(name), std::string::npos) << W().Text("ProgressLabel");
  }
}

TEST_F(WindowTest, ClosingDuringARunStopsItAndCompletesTheLog) {
  W().Make("");
  StartRun(logging::kFormatRaw);
  W().Pump(300);
  W().Close();
  EXPECT_FALSE(W().Open());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(W().WorkerAbandoned());
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(HeldOpen(files[0]));
  const auto size = fs::file_size(files[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800, 0u);
  W().Pump(100);
  EXPECT_EQ(fs::file_size(files[0]), size);  // nobody writes any more
}

TEST_F(WindowTest, ClosingWhileTheLogStallsKeepsTheWindowAndAsksFirst) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  W().Make("pattern=counter");
  W().SetText("HzEdit", "2000000");
  StartRun(logging::kFormatRaw);
  // Several buffers wait behind the one the stalled writer holds.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string t = W().Text("DepthLabel");
    return t.rfind("Backed Up ", 0) == 0 && std::atoi(t.c_str() + 10) >= 3;
  }));
  Lines captions_while_asked;
  bool visible_while_asked = false;
  W().SetAnswer([&] {
    // Asked while the window is still open, showing the backlog; then the
    // disk comes back and the answer is no: the close waits for the drain.
    visible_while_asked = W().Open();
    captions_while_asked.push_back(W().Text("DepthLabel"));
    disk_open.store(true);
    return false;
  });
  // Once the disk is back the writer must write its next buffer within the
  // stall time, or the close asks again: a second leaves room for a loaded
  // machine (a sanitizer build, an emulator) to pause the writer.
  W().SetCloseStallMs(1000);
  W().Close();
  disk_open.store(true);
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_EQ(W().Questions().size(), 1u);
  EXPECT_NE(W().Questions()[0].find(" to be written"), std::string::npos) << W().Questions()[0];
  EXPECT_TRUE(visible_while_asked);
  EXPECT_EQ(captions_while_asked[0].rfind("Backed Up ", 0), 0u) << captions_while_asked[0];
  EXPECT_FALSE(W().Open());
  EXPECT_FALSE(W().WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
  EXPECT_GT(fs::file_size(files[0]), 0u);
}

TEST_F(WindowTest, ACloseDuringStopIsCarriedOutAfterIt) {
  W().Make("");
  StartRun(logging::kFormatRaw);
  W().Pump(200);
  // Delivered by Stop's own wait for the worker.
  W().PostClose();
  zenvar_sim::ClearCallLog();
  W().Click("StopButton");
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The close waited for Stop to end: the window was still open then, and
  // the board got one DMA stop command, Stop's own.
  EXPECT_TRUE(W().Open());
  ASSERT_TRUE(WaitUntil([&] { return !W().Open(); }));
  const auto calls = zenvar_sim::CallLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PIO_DMAPiongControl(0,10)"), 1);
  EXPECT_FALSE(W().WorkerAbandoned());
}

}  // namespace
}  // namespace window_test
}  // namespace app
