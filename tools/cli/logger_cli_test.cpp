// logger-cli run as a child process on the simulated board, against the
// window's run control run in this process with the same settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/run_control.h"
#include "acquisition/test_support.h"
#include "acquisition/test_window.h"
#include "acquisition/window_rules.h"
#include "logging/log_space.h"
#include "platform/test_support.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/test_child.h"
#include "zenvar/zenvar_sim.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using acquisition_testing::IsCounterStream;
using testing::Child;

constexpr uint32_t kBufferBytes = 30720;  // the simulated board's default DMADataSize
constexpr uint32_t kBufferWords = kBufferBytes / 4;

// A folder of its own for each test and child (a cross build runs every
// test in one folder).
fs::path NewFolder(const std::string& name) {
  return platform::MakeUniqueDirectory(fs::current_path(), name + "-");
}

// The folder's entries that are logs or records (a record's temporary file
// is hidden and gone once the run is over).
std::vector<std::string> LogFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : platform::FolderEntries(dir)) {
    if (!name.starts_with(".")) names.push_back(name);
  }
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

json ReadJson(const fs::path& path) { return json::parse(platform::ReadWhole(path)); }

// The one log of a given ending in dir, and its record.
fs::path OnlyLog(const fs::path& dir, const std::string& ending) {
  std::vector<fs::path> found;
  for (const std::string& name : LogFiles(dir)) {
    if (name.ends_with(ending)) found.push_back(dir / fs::u8path(name));
  }
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " logs ending in \"" << ending << "\" in " << dir.string();
    return {};
  }
  return found[0];
}

// The record's fields that say what was logged and how; not the times, the
// run's ID or the names, which differ between two runs.
json Comparable(json record) {
  for (const char* key : {"start_time", "end_time", "run_id", "log_file", "deepest_backlog"}) record.erase(key);
  return record;
}

// The window of run control's own tests: the designed defaults, the notices
// delivered as the main window delivers them.
using ReferenceWindow = acquisition_testing::TestWindow;

// A run of the window's run control in dir with the window's settings (as
// window has them) and options, ended at its limit; its log's path.
fs::path ReferenceRun(const fs::path& dir, ReferenceWindow& window, const acquisition::RunOptions& options) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(zenvar_sim::Configure("pattern=counter"));
  acquisition::ListBoards();
  acquisition::GoButtonClick(window, options);
  EXPECT_TRUE(platform::WaitFor(
      [&] {
        window.ProcessMessages();
        return acquisition::EndRunAtLimit(window);
      },
      std::chrono::seconds(60)));
  window.ProcessMessages();
  fs::current_path(before);
  EXPECT_EQ(acquisition::DataThread, nullptr);
  const std::vector<std::string> logs = LogFiles(dir);
  EXPECT_EQ(logs.size(), 2u) << "a log and its record";
  return logs.empty() ? fs::path() : dir / fs::u8path(logs[0]);
}

// The JSON lines of standard output, each parsed; a line that does not
// parse fails the test.
std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> objects;
  for (const std::string& line : Lines(out)) {
    if (line.empty()) continue;
    const json j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
    if (j.is_object()) objects.push_back(j);
  }
  return objects;
}

std::vector<json> Events(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> found;
  for (const json& j : lines) {
    if (j.value("event", "") == event) found.push_back(j);
  }
  return found;
}

// What the window's error box says for a setting Go rejects.
std::string WindowRefusal(const std::function<void(ReferenceWindow&)>& set) {
  ReferenceWindow window;
  set(window);
  std::string text;
  acquisition::RunForErrorBox([&] { acquisition::GoButtonClick(window); },
                              [&](const std::string& t) { text = t; });
  return text;
}

// The tests' fixture: the one log that a child's run left in its folder,
// with its record.
class LoggerCliTest : public ::testing::Test {
 protected:
  // The one log ending in ending in dir into log_, its record into record_;
  // a fatal failure where there is not exactly one.
  void ReadOnlyLog(const fs::path& dir, const std::string& ending = " Raw.bin") {
    log_ = OnlyLog(dir, ending);
    ASSERT_FALSE(log_.empty());
    record_ = ReadJson(log_.string() + ".json");
  }
  // ReadOnlyLog of a Raw run whose record is complete and says it ended by
  // ended_by.
  void ReadCompleteRawLog(const fs::path& dir, const std::string& ended_by) {
    ASSERT_NO_FATAL_FAILURE(ReadOnlyLog(dir));
    EXPECT_EQ(record_["complete"], true);
    EXPECT_EQ(record_["ended_by"], ended_by);
  }

  fs::path log_;
  json record_;
};

TEST_F(LoggerCliTest, RejectedSettingsSayTheWindowsMessageAndLogNothing) {
  struct Row {
    std::vector<std::string> args;
    std::function<void(ReferenceWindow&)> window;  // the same setting in the window, or none
    std::string message;                            // for the console's own checks
  };
  const std::vector<Row> rows = {
      {{"--channels", "9"}, [](ReferenceWindow& w) { w.channel_text = "9"; }, ""},
      {{"--channels", "0"}, [](ReferenceWindow& w) { w.channel_text = "0"; }, ""},
      {{"--channels", "x"}, [](ReferenceWindow& w) { w.channel_text = "x"; }, ""},
      {{"--channels", "-1"}, [](ReferenceWindow& w) { w.channel_text = "-1"; }, ""},
      {{"--differential", "--channels", "8"},
       [](ReferenceWindow& w) {
         w.differential = true;
         w.channel_text = "8";
       },
       ""},
      {{"--rate", "0"}, [](ReferenceWindow& w) { w.rate_text = "0"; }, ""},
      {{"--rate", "-5"}, [](ReferenceWindow& w) { w.rate_text = "-5"; }, ""},
      {{"--rate", "abc"}, [](ReferenceWindow& w) { w.rate_text = "abc"; }, ""},
      {{"--rate", "inf"}, [](ReferenceWindow& w) { w.rate_text = "inf"; }, ""},
      {{"--board", "2"}, nullptr,
       "logger-cli: there is no board 2; the boards are 0 to 1 (logger-cli boards lists them)."},
      {{"--range", "7"}, nullptr,
       "logger-cli: --range \"7\" is none of the ranges: 0 \u00B112V, 1 \u00B15V, 2 \u00B12.5V, 3 \u00B11.25V, "
       "4 \u00B1.625V, 5 \u00B1.3125V, 6 \u00B110V"},
      {{"--format", "csv"}, nullptr, "logger-cli: --format \"csv\" is none of none, raw, single, all, clear"},
      {{"--duration", "0s"}, nullptr,
       "logger-cli: --duration \"0s\" is not a length of time above 0 (a number with ms, s, m or h after it: 10s, "
       "5m, 2h)"},
      {{"--samples", "0"}, nullptr, "logger-cli: --samples \"0\" is not a number of sample words above 0"},
      {{"--split-size", "1X"}, nullptr,
       "logger-cli: --split-size \"1X\" is not a size above 0 (bytes, or a number with k, M, G or T after it: "
       "100M)"},
      {{"--rate"}, nullptr, "logger-cli: --rate needs a value"},
      {{"--bogus"}, nullptr, "logger-cli: unknown option \"--bogus\" (--help lists them)"},
  };
  for (const Row& row : rows) {
    const fs::path dir = NewFolder("rejected");
    std::vector<std::string> args{"run", "--duration", "5s"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string expected = row.message;
    if (row.window) expected = WindowRefusal(row.window);
    SCOPED_TRACE(expected);
    ASSERT_FALSE(expected.empty());
    Child child(args, dir, "");
    EXPECT_EQ(child.Wait(), kExitUsage);
    EXPECT_TRUE(HasLine(child.Err(), expected)) << child.Err();
    EXPECT_EQ(child.Out(), "");
    EXPECT_EQ(LogFiles(dir), std::vector<std::string>{});
  }
}

// A counted run logs what the window's run control logs with the same
// settings and limit: the same bytes, the same record but for its times,
// ID and name.
TEST_F(LoggerCliTest, CountedRunLogsWhatRunControlLogs) {
  struct Row {
    std::string format;
    int code;
    std::string ending;
  };
  for (const Row& row : {Row{"raw", 1, " Raw.bin"}, Row{"all", 3, " All.csv"}, Row{"single", 2, " Single.csv"},
                         Row{"clear", 4, " Clear All.txt"}}) {
    SCOPED_TRACE(row.format);
    const uint64_t samples = 2 * kBufferWords + 100;  // three buffers
    const fs::path cli_dir = NewFolder("counted-cli-" + row.format);
    Child child({"run", "--format", row.format, "--samples", std::to_string(samples), "--range", "\u00B12.5V",
                 "--channels", "3", "--note", "operator: J\u00FCrgen"},
                cli_dir, "pattern=counter");
    ASSERT_EQ(child.Wait(), kExitOk) << child.Err();

    const fs::path ref_dir = NewFolder("counted-window-" + row.format);
    ReferenceWindow window;
    window.log_format_item = row.code;
    window.range_item = 2;
    window.channel_text = "3";
    ReferenceRun(ref_dir, window, {.sample_words = samples, .note = "operator: J\u00FCrgen"});

    const fs::path cli_log = OnlyLog(cli_dir, row.ending);
    const fs::path ref_log = OnlyLog(ref_dir, row.ending);
    ASSERT_FALSE(cli_log.empty());
    ASSERT_FALSE(ref_log.empty());
    EXPECT_TRUE(platform::ReadWhole(cli_log) == platform::ReadWhole(ref_log)) << "the logs differ";
    const json cli_record = ReadJson(cli_log.string() + ".json");
    const json ref_record = ReadJson(ref_log.string() + ".json");
    EXPECT_EQ(Comparable(cli_record), Comparable(ref_record));
    EXPECT_EQ(cli_record["ended_by"], "samples");
    EXPECT_EQ(cli_record["buffers_logged"], 3);
    EXPECT_EQ(cli_record["note"], "operator: J\u00FCrgen");
    // The message view's lines, on standard error as the window shows them.
    for (const json& line : cli_record["messages"]) {
      EXPECT_TRUE(HasLine(child.Err(), line.get<std::string>())) << line;
    }
  }
}

// A timed run ends as Stop ends it once its time is up: its words are the
// run's first ones, whole buffers, as many as the time allows at most.
TEST_F(LoggerCliTest, TimedRunLogsTheRunsFirstBuffersUpToItsTime) {
  const fs::path cli_dir = NewFolder("timed-cli");
  Child child({"run", "--format", "raw", "--duration", "1500ms"}, cli_dir, "pattern=counter");
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
  ASSERT_NO_FATAL_FAILURE(ReadCompleteRawLog(cli_dir, "duration"));
  const uint64_t buffers = record_["buffers_logged"];
  EXPECT_GE(buffers, 1u);
  EXPECT_LE(buffers, logging::BuffersForDuration(1.5, 100000, kBufferBytes));
  const std::string bytes = platform::ReadWhole(log_);
  EXPECT_EQ(bytes.size(), buffers * kBufferBytes);
  EXPECT_TRUE(IsCounterStream(bytes, 8, 1)) << "not the run's first words in order";

  // The same record as the window's run of the same settings, but for how
  // long it ran.
  const fs::path ref_dir = NewFolder("timed-window");
  ReferenceWindow window;
  window.log_format_item = 1;
  const fs::path ref_log = ReferenceRun(ref_dir, window, {.duration = std::chrono::milliseconds(1500)});
  json ref = Comparable(ReadJson(OnlyLog(ref_dir, " Raw.bin").string() + ".json"));
  json cli = Comparable(record_);
  for (const char* key : {"buffers_logged", "sample_words_logged", "bytes_written"}) {
    ref.erase(key);
    cli.erase(key);
  }
  EXPECT_EQ(cli, ref);
}

#ifndef _WIN32
// SIGINT stops the run as Stop does: the queue written out, the record
// complete and true to the file.
TEST_F(LoggerCliTest, InterruptedRunEndsWithACompleteRecord) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const fs::path dir = NewFolder("interrupted");
    Child child({"run", "--format", "raw", "--json"}, dir, "pattern=counter");
    ASSERT_TRUE(child.WaitForOutput("\"event\":\"progress\"")) << child.Err();
    child.Signal(signal);
    ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
    ASSERT_NO_FATAL_FAILURE(ReadCompleteRawLog(dir, "stop"));
    EXPECT_EQ(record_["worker_code"], 995);
    const uint64_t buffers = record_["buffers_logged"];
    EXPECT_GE(buffers, 1u);
    EXPECT_EQ(fs::file_size(log_), buffers * kBufferBytes);
    EXPECT_EQ(record_["bytes_written"], buffers * kBufferBytes);
    EXPECT_TRUE(IsCounterStream(platform::ReadWhole(log_), 8, 1));
    EXPECT_TRUE(HasLine(child.Err(), "Worker thread exiting with 995.")) << child.Err();
    const std::vector<json> end = Events(JsonLines(child.Out()), "end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["stopped_by"], "signal");
    EXPECT_EQ(end[0]["ended_by"], "stop");
  }
}

// On a terminal a progress line follows the run and shows its end; not
// with --quiet, and never on a file (the other tests' standard error).
TEST_F(LoggerCliTest, ProgressLineOnlyOnATerminalAndNotQuiet) {
  struct Row {
    bool quiet;
    bool shown;
  };
  for (const Row row : {Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(row.quiet ? "--quiet" : "a terminal");
    const fs::path dir = NewFolder("progress");
    std::vector<std::string> args{"run", "--format", "raw", "--duration", "1200ms"};
    if (row.quiet) args.push_back("--quiet");
    Child child(args, dir, "pattern=counter", Child::Stream::kErrorToTerminal);
    ASSERT_EQ(child.Wait(), kExitOk);
    const std::string err = child.Err();
    EXPECT_NE(err.find("Worker thread exiting with 995."), std::string::npos) << err;
    EXPECT_EQ(err.find("\rRunning for 0:00:0") != std::string::npos, row.shown) << err;
    EXPECT_EQ(err.find(" | no backlog | ") != std::string::npos, row.shown) << err;
    EXPECT_EQ(err.find("\rRan for 0:00:01.") != std::string::npos, row.shown) << err;
    const fs::path log = OnlyLog(dir, " Raw.bin");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(err.find(" | " + log.filename().string()) != std::string::npos, row.shown) << err;
  }
  {
    // A narrow terminal: the line stays within one row, or its carriage
    // return would redraw the wrapped line's last row only.
    const fs::path dir = NewFolder("progress-narrow");
    Child child({"run", "--format", "raw", "--duration", "800ms"}, dir, "pattern=counter",
                Child::Stream::kErrorToTerminal, 60);
    ASSERT_EQ(child.Wait(), kExitOk);
    const std::string err = child.Err();
    size_t drawn = 0;
    for (size_t start = 0; start < err.size();) {
      size_t end = err.find_first_of("\r\n", start);
      if (end == std::string::npos) end = err.size();
      const std::string row = err.substr(start, end - start);
      if (row.starts_with("Running for") || row.starts_with("Ran for")) ++drawn;
      EXPECT_LE(row.size(), 59u) << row;
      start = end + 1;
    }
    EXPECT_GE(drawn, 2u) << err;
  }
  const fs::path dir = NewFolder("progress-file");
  Child child({"run", "--format", "raw", "--duration", "600ms"}, dir, "pattern=counter");
  ASSERT_EQ(child.Wait(), kExitOk);
  EXPECT_EQ(child.Err().find("Running for"), std::string::npos) << child.Err();
}

// A script that stopped reading the JSON lines does not end the run half
// way: it ends at its limit, its record complete.
TEST_F(LoggerCliTest, RunOutlivesAGoneReaderOfItsOutput) {
  const fs::path dir = NewFolder("gone-reader");
  Child child({"run", "--format", "raw", "--json", "--duration", "1500ms"}, dir, "pattern=counter",
              Child::Stream::kOutputToGonePipe);
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
  ASSERT_NO_FATAL_FAILURE(ReadCompleteRawLog(dir, "duration"));
  EXPECT_TRUE(HasLine(child.Err(), "Worker thread exiting with 995.")) << child.Err();
}

// A board whose DMA never stops: the Stop waits; the second signal gives
// up, says what is lost, and exits with its own status.
TEST_F(LoggerCliTest, SecondSignalGivesUpOnARunThatDoesNotEnd) {
  const fs::path dir = NewFolder("given-up");
  Child child({"run", "--format", "raw", "--json"}, dir, "pattern=counter;stop_ignored=1");
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"progress\"")) << child.Err();
  child.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(child.Exited()) << "the first signal must wait for the run";
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), kExitGaveUp);
  EXPECT_NE(child.Err().find("logger-cli: gave up on the run: "), std::string::npos) << child.Err();
  const std::vector<json> end = Events(JsonLines(child.Out()), "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["ended_by"], "given up");
  ASSERT_NO_FATAL_FAILURE(ReadOnlyLog(dir));
  EXPECT_EQ(record_["complete"], false);
}
#endif

// The control input's stop ends the run as Stop does, on every system.
TEST_F(LoggerCliTest, ControlStopEndsTheRunWithACompleteRecord) {
  const fs::path dir = NewFolder("control-stop");
  Child child({"run", "--format", "raw", "--json", "--control"}, dir, "pattern=counter");
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"progress\"")) << child.Err();
  child.Write("status\n");
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"status\"")) << child.Err();
  child.Write("stop\n");
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
  ASSERT_NO_FATAL_FAILURE(ReadCompleteRawLog(dir, "stop"));
  const uint64_t buffers = record_["buffers_logged"];
  EXPECT_EQ(fs::file_size(log_), buffers * kBufferBytes);
  const std::vector<json> lines = JsonLines(child.Out());
  const std::vector<json> status = Events(lines, "status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["running"], true);
  EXPECT_EQ(status[0]["log_file"], log_.filename().string());
  const std::vector<json> end = Events(lines, "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["stopped_by"], "control");
  EXPECT_EQ(end[0]["sample_words"], buffers * kBufferWords);
  EXPECT_EQ(end[0]["bytes"], buffers * kBufferBytes);
}

// A split Raw run: every part a log of its own with its own record, the
// parts together every word of the run once and in order.
TEST_F(LoggerCliTest, SplitRawRunHoldsEveryWordOnceAndInOrder) {
  const fs::path dir = NewFolder("split");
  const uint64_t buffers = 10;
  Child child({"run", "--format", "raw", "--samples", std::to_string(buffers * kBufferWords), "--split-size",
               std::to_string(3 * kBufferBytes), "--channels", "5", "--json"},
              dir, "pattern=counter");
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
  std::vector<json> records;
  for (const std::string& name : LogFiles(dir)) {
    if (name.ends_with(".json")) records.push_back(ReadJson(dir / fs::u8path(name)));
  }
  ASSERT_EQ(records.size(), 4u);  // 3 + 3 + 3 + 1 buffers
  std::sort(records.begin(), records.end(), [](const json& a, const json& b) { return a["part"] < b["part"]; });
  std::string words;
  for (size_t k = 0; k < records.size(); ++k) {
    const json& r = records[k];
    SCOPED_TRACE(r["log_file"].get<std::string>());
    EXPECT_EQ(r["run_id"], records[0]["run_id"]);
    EXPECT_EQ(r["part"], k + 1);
    EXPECT_EQ(r["first_sample_word"], words.size() / 4);
    EXPECT_EQ(r["complete"], true);
    EXPECT_EQ(r["ended_by"], k + 1 < records.size() ? "split" : "samples");
    const std::string part = platform::ReadWhole(dir / fs::u8path(r["log_file"].get<std::string>()));
    EXPECT_EQ(part.size(), r["buffers_logged"].get<uint64_t>() * kBufferBytes);
    words += part;
  }
  EXPECT_EQ(words.size(), buffers * kBufferBytes);
  EXPECT_TRUE(IsCounterStream(words, 5, 1)) << "a word lost, repeated or out of order";
  const std::vector<json> lines = JsonLines(child.Out());
  // The parts said as they began, in order (a part shorter than the
  // console's look can go unsaid on a slow machine; its record says it).
  const std::vector<json> parts = Events(lines, "part");
  EXPECT_GE(parts.size(), 1u);
  for (size_t k = 0; k < parts.size(); ++k) {
    EXPECT_GE(parts[k]["part"], 2);
    EXPECT_LE(parts[k]["part"], 4);
    if (k > 0) {
      EXPECT_GT(parts[k]["part"], parts[k - 1]["part"]);
    }
    const size_t part = parts[k]["part"].get<size_t>();
    if (part >= 1 && part <= records.size()) {
      EXPECT_EQ(parts[k]["log_file"], records[part - 1]["log_file"]);
    }
  }
  ASSERT_EQ(Events(lines, "end").size(), 1u);
  EXPECT_EQ(Events(lines, "end")[0]["parts"], 4);
}

// --json: every line of standard output parses, in the order of the run;
// markers from the start and from the control input land in the record.
TEST_F(LoggerCliTest, JsonLinesParseAndMarkersLandInTheRecord) {
  const fs::path dir = NewFolder("json");
  Child child({"run", "--format", "all", "--json", "--control", "--mark-on-start", "begin"}, dir, "pattern=counter");
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"progress\"")) << child.Err();
  child.Write("mark valve \u00BD open\n");
  ASSERT_TRUE(child.WaitForOutput("valve")) << child.Err();
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"progress\"", 2)) << "no second progress line";
  child.Write("mark second\nstop\n");
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();

  const std::vector<json> lines = JsonLines(child.Out());
  ASSERT_GE(lines.size(), 5u);
  // The start comes before every progress and marker line.
  bool started = false;
  for (const json& j : lines) {
    const std::string event = j.value("event", "");
    if (event == "start") started = true;
    if (event == "progress" || event == "marker") {
      EXPECT_TRUE(started) << j.dump();
    }
  }
  EXPECT_EQ(lines.front()["event"], "message");
  EXPECT_EQ(lines.back()["event"], "end");
  const std::vector<json> start = Events(lines, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["settings"]["format"], "All Channels");
  EXPECT_EQ(start[0]["settings"]["range_text"], "\u00B15V");
  EXPECT_GE(Events(lines, "progress").size(), 2u);
  EXPECT_EQ(Events(lines, "marker").size(), 3u);
  const std::vector<json> end = Events(lines, "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["ended_by"], "stop");
  EXPECT_EQ(end[0]["status"], kExitOk);
  // Every message line of standard error is a JSON message too.
  for (const json& m : Events(lines, "message")) {
    EXPECT_TRUE(HasLine(child.Err(), m["text"].get<std::string>()));
  }

  ASSERT_NO_FATAL_FAILURE(ReadOnlyLog(dir, " All.csv"));
  EXPECT_EQ(end[0]["record"].get<std::string>(), log_.string() + ".json");
  const json& markers = record_["markers"];
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0]["text"], "begin");
  EXPECT_EQ(markers[1]["text"], "valve \u00BD open");
  EXPECT_EQ(markers[2]["text"], "second");
  EXPECT_EQ(markers[0]["sample_word"], 0);
  for (size_t k = 0; k < markers.size(); ++k) {
    EXPECT_EQ(markers[k]["sample_word"].get<uint64_t>() % kBufferWords, 0u);
    if (k > 0) {
      EXPECT_GT(markers[k]["sample_word"], markers[k - 1]["sample_word"]);
      EXPECT_GT(markers[k]["time_s"], markers[k - 1]["time_s"]);
    }
  }
}

// A "None" run keeps no record, so its markers are said not to be kept.
TEST_F(LoggerCliTest, MarkerOfARunWithoutARecordIsNotKept) {
  const fs::path dir = NewFolder("none");
  Child child({"run", "--format", "none", "--samples", "10000", "--json", "--mark-on-start", "begin"}, dir,
              "pattern=counter");
  ASSERT_EQ(child.Wait(), kExitOk) << child.Err();
  const std::vector<json> markers = Events(JsonLines(child.Out()), "marker");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0]["kept"], false);
  EXPECT_TRUE(HasLine(child.Err(), "logger-cli: the marker \"begin\" was not kept: the run keeps no record."))
      << child.Err();
  EXPECT_EQ(LogFiles(dir), std::vector<std::string>{});
}

// A run of known length that the disk cannot hold is refused before the
// worker or a file exists, unless --force.
TEST_F(LoggerCliTest, RunThatCannotFitIsRefusedUnlessForced) {
  const fs::path dir = NewFolder("space");
  const std::string huge = "1000000000000000";  // 4 PB of Raw words
  {
    Child child({"run", "--format", "raw", "--samples", huge}, dir, "");
    EXPECT_EQ(child.Wait(), kExitUsage);
    const std::vector<std::string> err = Lines(child.Err());
    ASSERT_FALSE(err.empty());
    const uint64_t need =
        logging::LogSpaceNeeded(1, kBufferBytes, 8, logging::BuffersForSampleWords(1000000000000000, kBufferBytes))
            .Total();
    EXPECT_TRUE(err.back().starts_with("The run's logs need " + std::to_string(need) +
                                       " bytes, and the disk of \".\" has "))
        << child.Err();
    EXPECT_TRUE(err.back().ends_with(" bytes free; --force starts the run all the same.")) << child.Err();
    EXPECT_EQ(LogFiles(dir), std::vector<std::string>{});
  }
  {
    Child child({"run", "--format", "raw", "--samples", huge, "--duration", "300ms", "--force"}, dir, "");
    EXPECT_EQ(child.Wait(), kExitOk) << child.Err();
    ASSERT_NO_FATAL_FAILURE(ReadOnlyLog(dir));
    EXPECT_EQ(record_["ended_by"], "duration");
  }
}

// A run the worker ends on its own (a transfer the board refuses) fails;
// the board list is the window's.
TEST_F(LoggerCliTest, FailedRunAndBoardList) {
  const fs::path dir = NewFolder("failed");
  {
    Child child({"run", "--format", "raw", "--json"}, dir, "refuse_after=3;refuse_code=87");
    EXPECT_EQ(child.Wait(), kExitFailed) << child.Err();
    EXPECT_TRUE(HasLine(child.Err(), "Worker thread exiting with 87.")) << child.Err();
    const std::vector<json> end = Events(JsonLines(child.Out()), "end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["ended_by"], "worker error");
    EXPECT_EQ(end[0]["worker_code"], 87);
  }
  {
    Child child({"boards"}, dir, "boards=3;name1=Bench%20rig;id1=0x42");
    EXPECT_EQ(child.Wait(), kExitOk);
    EXPECT_EQ(Lines(child.Out()), (std::vector<std::string>{"[0] Simulated A/D board 0 - DeviceID: 1C0A",
                                                             "[1] Bench rig - DeviceID: 0042",
                                                             "[2] Simulated A/D board 2 - DeviceID: 3A02"}));
  }
  {
    Child child({"boards", "--json"}, dir, "boards=2;name1=Bench%20rig");
    EXPECT_EQ(child.Wait(), kExitOk);
    const std::vector<json> boards = JsonLines(child.Out());
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[1]["name"], "Bench rig");
    EXPECT_EQ(boards[1]["device_id_hex"], "2F01");
    EXPECT_EQ(boards[1]["position"], 1);
  }
  EXPECT_EQ(LogFiles(dir).size(), 2u) << "the failed run's log and record";
}

}  // namespace
}  // namespace cli
