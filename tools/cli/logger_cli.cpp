/*
 * Runs logger-cli's commands: help, the version, the board list, or one acquisition run driven
 * through app::FrontEnd with a ConsoleView in place of the windows. A run changes folder, builds
 * the output, the console's events, the view and the front end, checks the board and clicks Go
 * with the run's options. It then waits for the worker's record, says the start, and loops until
 * the worker is gone, a close is due, Stop was disabled, or a limit ends the run. It then closes
 * the front end and reads the last part's record to say how the run ended. The give_up lambda is
 * the one way out that skips this end; it ends the process itself.
 */
#include "tools/cli/logger_cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"
#include "app/front_end.h"
#include "app/window_design.h"
#include "logging/log_settings.h"
#include "logging/log_space.h"
#include "platform/disk_space.h"
#include "platform/time_text.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/console.h"
#include "tools/cli/console_view.h"

#ifndef LOGGER_VERSION
#define LOGGER_VERSION "unknown"
#endif

namespace cli {

namespace {

using nlohmann::ordered_json;

// Outcome leaves this worker code out when it decides "worker error", so a worker ended by a stop
// does not count as failed.
constexpr uint32_t kErrorOperationAborted = 995;  // the worker ended as asked
// The longest wait between two looks at the run's limits.
constexpr uint32_t kLimitLookMs = 100;
// How long the start waits for the worker to create its log, to name it.
constexpr auto kLogCreatePatience = std::chrono::seconds(10);

// Splits at the last slash or backslash, so both separators work; "d\\run.json" gives "run.json",
// and a path with neither is returned whole.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing separator so a file name can be added straight on, as RunCommand does; with
// no separator the folder is empty, meaning the current one.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Without JSON, prints each library item as it stands. With JSON, each item becomes an object with
// its position, name and device id, both in decimal and as at least four hex digits; a position
// the library cannot describe gets an empty name and id 0. An empty list is said on err but still
// returns kExitOk.
int ListBoardsCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> items = acquisition::ListBoards();
  if (items.empty()) err << "logger-cli: the board library lists no board.\n";
  for (size_t i = 0; i < items.size(); ++i) {
    if (!options.json) {
      out << items[i] << '\n';
      continue;
    }
    const std::optional<acquisition::ListedBoard> board = acquisition::ListedBoardAt(static_cast<int32_t>(i));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", board ? board->device_id : 0u);
    ordered_json j{{"position", i},
                   {"name", board ? board->name : std::string()},
                   {"device_id", board ? board->device_id : 0u},
                   {"device_id_hex", hex},
                   {"item", items[i]}};
    // The replace handler puts a replacement character in place of invalid UTF-8 in a name, where
    // dump would otherwise throw.
    out << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  }
  out.flush();
  return kExitOk;
}

// The check Go runs once the buffer size is known: a run of known length
// whose logs cannot fit on the disk is refused.
std::string SpaceRefusal(const CliOptions& options, ConsoleView& view, uint32_t dma_data_size) {
  // With --force there is no check; a run bounded by neither duration nor samples has no known
  // size, so it is not checked either.
  if (options.force || (!options.duration && !options.samples)) return {};
  try {
    // Go has checked both texts before it asks.
    const auto channels = static_cast<uint32_t>(platform::StrToInt(view.ChannelText()));
    const double rate = platform::StrToFloat(view.RateText(), view.LocaleSettings());
    // Starts unbounded, so with only a duration the min below takes the duration's count.
    uint64_t buffers = UINT64_MAX;
    if (options.samples) buffers = logging::BuffersForSampleWords(*options.samples, dma_data_size);
    double seconds = 0;
    if (options.duration) {
      seconds = std::chrono::duration<double>(*options.duration).count();
      buffers = std::min(buffers, logging::BuffersForDuration(seconds, rate, dma_data_size));
    } else {
      // Only a sample count: seconds are buffers times words per buffer over the rate; 100 buffers
      // of 4096 bytes are 102400 words, which at a rate of 1024 is 100 seconds.
      seconds = static_cast<double>(buffers) * (dma_data_size / 4) / rate;
    }
    logging::LogSplit split;
    split.max_bytes = options.split_size;
    split.every = options.split_every;
    const logging::SpaceNeeded need =
        logging::LogSpaceNeeded(options.format, dma_data_size, channels, buffers, split, seconds);
    const uint64_t free = platform::FreeDiskBytes(".");
    if (need.Total() <= free) return {};
    // need.exact false means the total is an upper bound, said as "up to".
    return "The run's logs need " + std::string(need.exact ? "" : "up to ") + std::to_string(need.Total()) +
           " bytes, and the disk of \"" + options.dir.value_or(".") + "\" has " + std::to_string(free) +
           " bytes free; --force starts the run all the same.";
  } catch (const std::exception& e) {
    // Any exception while estimating also refuses the run, with its message.
    return std::string(e.what()) + " --force starts the run without the space check.";
  }
}

struct RunEnd {
  std::string ended_by;
  int status = kExitOk;
};

// How the run ended, from its last record when it has one, else from what
// the console saw.
RunEnd Outcome(const ConsoleView& view, const std::optional<acquisition::RunSummary>& summary,
               const std::optional<logging::RunEnding>& limit, bool halted, bool stop_failed,
               const std::string& record_path, std::optional<bool>& complete) {
  RunEnd end;
  // The record's own ended_by wins. A record that is missing or does not parse is skipped, since
  // parsing without exceptions leaves a non-object. complete is set only from a boolean, so the
  // caller's empty optional means unknown.
  if (!record_path.empty()) {
    std::ifstream in(std::filesystem::u8path(record_path), std::ios::binary);
    const ordered_json record = ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (record.is_object()) {
      if (record.contains("ended_by") && record["ended_by"].is_string()) end.ended_by = record["ended_by"];
      if (record.contains("complete") && record["complete"].is_boolean()) complete = record["complete"].get<bool>();
    }
  }
  // The fallbacks go in order: a halt that also left a worker error code still says "backlog
  // halt".
  if (end.ended_by.empty()) {
    if (halted) {
      end.ended_by = "backlog halt";
    } else if (summary && summary->worker_code && *summary->worker_code != kErrorOperationAborted) {
      end.ended_by = "worker error";
    } else if (limit) {
      end.ended_by = *limit == logging::RunEnding::kDuration ? "duration" : "samples";
    } else {
      end.ended_by = "stop";
    }
  }
  // Only an end the user or a limit asked for succeeds; even then a failed stop command or a board
  // error the view saw makes the status kExitFailed.
  const bool asked = end.ended_by == "stop" || end.ended_by == "duration" || end.ended_by == "samples";
  if (!asked || stop_failed || view.BoardErrorSeen()) end.status = kExitFailed;
  return end;
}

ordered_json SettingsJson(const CliOptions& options, const std::string& channels) {
  ordered_json s;
  s["board"] = options.board;
  const std::optional<acquisition::ListedBoard> board = acquisition::ListedBoardAt(options.board);
  s["board_name"] = board ? board->name : std::string();
  s["range"] = options.range;
  // Indexes the item tables directly, so it relies on options.range and options.format already
  // being valid positions.
  s["range_text"] = std::string(app::kRangeItems[options.range]);
  s["differential"] = options.differential;
  s["channels"] = channels;
  s["rate"] = options.rate;
  s["format"] = std::string(app::kLogFormatItems[options.format]);
  // Read when called, after Go, so it is the run's buffer size.
  s["dma_data_size"] = logging::DMADataSize.load();
  return s;
}

int RunCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
  // The folder changes first, so the logs and the free-space check use it; a folder that cannot be
  // used is a usage error.
  if (options.dir) {
    try {
      ChangeDirectory(*options.dir);
    } catch (const std::exception& e) {
      err << "logger-cli: " << e.what() << '\n';
      return kExitUsage;
    }
  }
  // The same flag makes the view watch the queue and lets the front end start, so a quiet or
  // redirected run wakes less.
  const bool progress = !options.quiet && StandardErrorIsTerminal();
  ConsoleOutput output(out, err, options.json, progress);
  std::optional<ConsoleEvents> events;
  try {
    // ConsoleEvents throws when its events or reader thread cannot be made, hence the optional
    // built inside try.
    events.emplace(options.control);
  } catch (const std::exception& e) {
    err << "logger-cli: " << e.what() << '\n';
    return kExitFailed;
  }

  // The second stop request: every buffer handed to the log and not yet
  // written (those queued and the one in a stalled write) is lost, the
  // record stays incomplete, and the process ends at once (the worker
  // still runs).
  ConsoleView* view_ptr = nullptr;
  // view_ptr is set only once the view exists, so the record is null if this runs earlier. Lost
  // buffers are put minus written; e.g. 7 put and 4 written with 4096-byte buffers lose 3 buffers,
  // 3072 sample words.
  const auto give_up = [&] {
    const acquisition::TDataThread* worker = acquisition::DataThread.get();
    const uint64_t queued =
        worker ? worker->Progress().buffers_put.load() - worker->Progress().buffers_written.load() : 0;
    const uint64_t words = queued * (logging::DMADataSize.load() / 4);
    output.EndProgress();
    if (worker) {
      output.Line("logger-cli: gave up on the run: " + std::to_string(queued) + " buffers (" + std::to_string(words) +
                  " sample words) not yet written to the log are lost, and its record stays incomplete.");
    } else {
      output.Line("logger-cli: gave up.");
    }
    ordered_json j{{"event", "end"}, {"ended_by", "given up"}, {"status", kExitGaveUp},
                   {"lost_buffers", queued}, {"lost_sample_words", words}};
    j["record"] = view_ptr && !view_ptr->RecordPath().empty() ? ordered_json(view_ptr->RecordPath())
                                                              : ordered_json(nullptr);
    output.Json(j);
    output.Flush();
    EndProcessNow(kExitGaveUp);
  };
  ConsoleView view(options, output, *events, /*watch_queue=*/progress, give_up);
  view_ptr = &view;
  app::FrontEnd front_end(view);
  view.Attach(&front_end);

  const std::vector<std::string> boards = acquisition::ListBoards();
  // A negative board also fails here: cast to size_t it becomes a huge index.
  if (static_cast<size_t>(options.board) >= boards.size()) {
    err << "logger-cli: there is no board " << options.board << "; "
        << (boards.empty() ? std::string("the board library lists none")
                           : "the boards are 0 to " + std::to_string(boards.size() - 1))
        << " (logger-cli boards lists them).\n";
    return kExitUsage;
  }
  // The window's Differential rule, for a channel count the user left as
  // the window shows it.
  if (options.differential && !options.channels) front_end.DifferentialCheckClick();
  if (progress) front_end.Start();

  acquisition::RunOptions run_options;
  if (options.samples) run_options.sample_words = options.samples;
  if (options.duration) run_options.duration = options.duration;
  run_options.split.max_bytes = options.split_size;
  run_options.split.every = options.split_every;
  run_options.note = options.note;
  run_options.check_buffer_size = [&](uint32_t size) { return SpaceRefusal(options, view, size); };
  front_end.GoButtonClick(run_options);
  // One pass over the events, so an error box from Go is seen before the worker check.
  view.ProcessMessages();

  // No worker after Go: an error box means Go refused the settings (a usage error), else the board
  // failed.
  if (!acquisition::DataThread) {
    // Refused (the error box's text is said) or failed at the board.
    const bool rejected = view.ErrorBoxText().has_value();
    output.Json(ordered_json{{"event", "end"}, {"ended_by", rejected ? "rejected" : "not started"},
                             {"status", rejected ? kExitUsage : kExitFailed}});
    return rejected ? kExitUsage : kExitFailed;
  }

  // The start, once the worker has created the log and its record.
  const auto patience = std::chrono::steady_clock::now() + kLogCreatePatience;
  // Looks every 1 ms until the record has a path, the worker is done, or kLogCreatePatience
  // passes; format 0 skips the wait.
  while (options.format != 0 && acquisition::DataThread && acquisition::DataThread->Record &&
         acquisition::DataThread->Record->Path().empty() && !acquisition::DataThread->bDone() &&
         std::chrono::steady_clock::now() < patience) {
    view.WaitForEvents(1);
    view.ProcessMessages();
  }
  view.TrackParts();
  {
    ordered_json j{{"event", "start"}};
    j["settings"] = SettingsJson(options, view.ChannelText());
    const std::u8string dir = std::filesystem::current_path().u8string();
    j["dir"] = std::string(dir.begin(), dir.end());
    j["duration_s"] = options.duration ? ordered_json(std::chrono::duration<double>(*options.duration).count())
                                       : ordered_json(nullptr);
    j["samples"] = options.samples ? ordered_json(*options.samples) : ordered_json(nullptr);
    j["split_every_s"] = options.split_every.count() > 0
                             ? ordered_json(std::chrono::duration<double>(options.split_every).count())
                             : ordered_json(nullptr);
    j["split_size"] = options.split_size ? ordered_json(options.split_size) : ordered_json(nullptr);
    j["note"] = options.note ? ordered_json(*options.note) : ordered_json(nullptr);
    const std::string& record = view.RecordPath();
    // The log's name is the record path without its last five characters, the ".json" record paths
    // end in; "d/run.json" gives "run".
    j["log_file"] = record.empty() ? ordered_json(nullptr) : ordered_json(FileNameOf(record.substr(0, record.size() - 5)));
    j["record"] = record.empty() ? ordered_json(nullptr) : ordered_json(record);
    output.Json(j);
  }
  if (options.mark_on_start) {
    const bool kept = acquisition::AddMarker(*options.mark_on_start);
    // The marker is said in JSON even when not kept; the line on err explains why.
    output.Json(ordered_json{{"event", "marker"}, {"text", *options.mark_on_start}, {"kept", kept}, {"elapsed_s", 0.0}});
    if (!kept) output.Line("logger-cli: the marker \"" + *options.mark_on_start + "\" was not kept: the run keeps no record.");
  }

  std::optional<logging::RunEnding> limit;
  bool stop_failed = false;
  // Each pass takes the events first, so a stop request or a close is seen before the worker is
  // looked at; otherwise it waits at most kLimitLookMs, so a reached limit is found within that
  // time.
  for (;;) {
    view.ProcessMessages();
    acquisition::TDataThread* worker = acquisition::DataThread.get();
    if (worker == nullptr || view.CloseDue()) break;
    if (!view.StopEnabled()) {
      // A Stop whose DMA stop command failed left its worker: the close
      // sends the command once more and waits for it, as the window's does.
      stop_failed = true;
      break;
    }
    if (worker->bDone()) {
      // Ended on its own (a transfer refused or failed): the Stop a user
      // would click then frees it.
      view.ClickStop();
      continue;
    }
    const std::optional<logging::RunEnding> reached = worker->LimitReached();
    // When EndRunAtLimit does not end the run, the loop falls to the wait and checks the limit
    // again on the next pass.
    if (reached && acquisition::EndRunAtLimit(view)) {
      limit = reached;
      continue;
    }
    view.WaitForEvents(kLimitLookMs);
  }
  const bool ended = front_end.Close();
  // A close that does not end the run, or a worker the front end abandoned, gives up as a second
  // stop request would; give_up never returns.
  if (!ended || front_end.WorkerAbandoned()) give_up();
  // Takes the notices that the close left in the queue.
  view.ProcessMessages();

  const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
  // The last part's record: the one the summary's log file names.
  std::string record_path = view.RecordPath();
  if (summary && !summary->log_file.empty() && !record_path.empty()) {
    // The part seen last may lag the run's last part, so the summary's log file names it; "d/"
    // with log file "log2" gives "d/log2.json".
    record_path = FolderOf(record_path) + summary->log_file + ".json";
  }
  std::optional<bool> complete;
  const RunEnd end = Outcome(view, summary, limit, view.HaltSeen(), stop_failed, record_path, complete);
  if (progress) {
    // The run's last figures ("Ran for ..."), as the window's label ends.
    front_end.TimerFired(app::FrontEndView::Timer::kProgress);
    output.EndProgress();
  }
  ordered_json j{{"event", "end"}, {"ended_by", end.ended_by}, {"status", end.status}};
  j["stopped_by"] = view.StoppedBy().empty() ? ordered_json(nullptr) : ordered_json(view.StoppedBy());
  j["record"] = record_path.empty() ? ordered_json(nullptr) : ordered_json(record_path);
  j["complete"] = complete ? ordered_json(*complete) : ordered_json(nullptr);
  j["log_file"] = summary && !summary->log_file.empty() ? ordered_json(summary->log_file) : ordered_json(nullptr);
  j["parts"] = view.Part();
  // Without a summary the figures are zero and the nullable fields null.
  j["elapsed_s"] = summary ? std::chrono::duration<double>(summary->elapsed).count() : 0.0;
  j["sample_words"] = summary ? summary->sample_words : 0;
  j["bytes"] = summary ? summary->bytes : 0;
  j["worker_code"] = summary && summary->worker_code ? ordered_json(*summary->worker_code) : ordered_json(nullptr);
  output.Json(j);
  return end.status;
}

}  // namespace

int RunLoggerCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CliOptions options;
  try {
    // A usage error exits before any command runs.
    options = ParseArguments(args);
  } catch (const UsageError& e) {
    err << "logger-cli: " << e.what() << '\n';
    return kExitUsage;
  }
  switch (options.command) {
    case Command::kHelp:
      out << HelpText();
      return kExitOk;
    case Command::kVersion:
      out << "logger-cli " << LOGGER_VERSION << '\n';
      return kExitOk;
    case Command::kBoards:
      return ListBoardsCommand(options, out, err);
    case Command::kRun:
      return RunCommand(options, out, err);
  }
  // Reached only for a command that none of the cases above name.
  return kExitUsage;
}

}  // namespace cli
