#include "acquisition/run_control.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "acquisition/run_settings.h"
#include "acquisition/window_rules.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "platform/thread.h"

namespace acquisition {

std::unique_ptr<TDataThread> DataThread;

namespace {

constexpr uint32_t kErrorConnectionInvalid = 1229;  // counts as success at Go's first stop
constexpr uint32_t kMinDmaDataSize = 2048;
constexpr uint32_t kMaxDifferentialChannels = 4;

// How long one pass of the wait for the worker waits on its done event after
// processing the messages. A pass that spun without waiting would take a
// whole core from the worker and the log writer that are draining the queue
// (two cores on the target machines); the wait ends the moment the worker is
// done, and 1 ms keeps the message view and the backlog label current.
constexpr uint32_t kWaitPassMs = 1;

// Workers that did not finish at close. None is freed before it has
// finished: its thread may still be inside a transfer wait that uses its
// memory. Held here, not dropped, so that the memory stays reachable for the
// rest of the process; the list itself is never destroyed, not even by the
// exit's static destructors.
std::vector<TDataThread*>& AbandonedWorkers() {
  static auto* workers = new std::vector<TDataThread*>;
  return *workers;
}

std::string Hex(uint32_t value, int min_digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", min_digits, static_cast<unsigned>(value));
  return text;
}

// "Error 31 stopping." and its kin; codes in unsigned decimal.
std::string ErrorLine(uint32_t code, std::string_view what) {
  std::string line = "Error " + std::to_string(code) + " ";
  line += what;
  line += ".";
  return line;
}

// How a wait for the worker ended.
enum class WaitEnd {
  kDone,    // the worker is done
  kGone,    // a message handler freed or let go of the worker meanwhile
  kGaveUp,  // the user chose to give up on it
};

// Processes the window's messages, then looks at the worker's done state,
// until it is done. The message handlers that run here may free the worker
// themselves (a close of the window during the wait runs StopForClose): the
// wait then ends at once with kGone, and the caller must not touch worker
// again. With stall (a close), a stretch of stall in which the log writer
// writes no buffer asks the user whether to give up.
WaitEnd WaitForWorker(RunWindow& window, TDataThread* worker,
                      std::optional<std::chrono::milliseconds> stall) {
  const logging::LogProgress& progress = worker->Progress();
  uint64_t written = progress.buffers_written.load();
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    window.ProcessMessages();
    if (DataThread.get() != worker) return WaitEnd::kGone;
    if (worker->WaitDone(kWaitPassMs)) return WaitEnd::kDone;
    if (!stall) continue;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t now_written = progress.buffers_written.load();
    if (now_written != written) {
      written = now_written;
      last_progress = now;
      continue;
    }
    if (now - last_progress < *stall) continue;
    // What a yes loses: every buffer handed over and not written, the one
    // the writer holds in its stalled write as well as those queued.
    const uint64_t unwritten = progress.buffers_put.load() - progress.buffers_written.load();
    const bool give_up =
        window.AskYesNo(CloseStallQuestion(unwritten, static_cast<uint32_t>(stall->count())));
    // The question's own event loop may have run the handlers meanwhile.
    if (DataThread.get() != worker) return WaitEnd::kGone;
    if (worker->bDone()) return WaitEnd::kDone;
    if (give_up) return WaitEnd::kGaveUp;
    written = progress.buffers_written.load();
    last_progress = std::chrono::steady_clock::now();
  }
}

// A line for the message view that belongs to the current run: also kept in
// the run's record.
void Say(RunWindow& window, const std::string& line) {
  window.AppendLine(line);
  if (DataThread && DataThread->Record) DataThread->Record->AddLine(line);
}

// Notes in the current run's record how the main thread is ending it.
void NoteEnding(logging::RunEnding ending) {
  if (DataThread && DataThread->Record) DataThread->Record->SetEnding(ending);
}

// Set by NoteBacklogHalt: the next Stop action is the backlog halt's.
bool backlog_halt_pending = false;

// The last run's figures, taken when its worker was freed.
std::optional<RunSummary> last_summary;

RunSummary SummaryOf(const TDataThread& worker, bool running) {
  RunSummary s;
  s.running = running;
  // A worker that has ended, whether freed or still held (a failed Stop, an
  // error that ended it), has run for a fixed time: to its end, as its
  // record says, not to now.
  const auto ended = worker.Ended();
  s.elapsed = ended.value_or(std::chrono::steady_clock::now()) - worker.Created();
  if (ended) s.worker_code = worker.ReturnValue();
  const uint32_t size = worker.Record ? worker.Record->Description().dma_data_size : logging::DMADataSize.load();
  s.sample_words = worker.Progress().buffers_written.load() * (size / 4);
  s.bytes = worker.Progress().bytes_written.load();
  if (worker.Record) {
    const std::string path = worker.Record->Path();
    if (!path.empty()) {
      const size_t slash = path.find_last_of("/\\");
      s.log_file = path.substr(slash == std::string::npos ? 0 : slash + 1);
      s.log_file.resize(s.log_file.size() - 5);  // the record's ".json"
    }
  }
  return s;
}

// Frees the current worker; DataThread is null before its destructor runs.
// Its final figures are kept for the progress label.
void FreeWorker() {
  std::unique_ptr<TDataThread> worker(DataThread.release());
  worker->Terminate();
  worker->WaitFor();
  last_summary = SummaryOf(*worker, false);
  worker.reset();
}

// The Stop action; stall (a close) lets the user give up on a worker whose
// log makes no progress; none for a click. A worker given up on stays in
// DataThread. Returns how the wait ended; kDone also when nothing was waited
// for.
WaitEnd StopAction(RunWindow& window, std::optional<std::chrono::milliseconds> stall,
                   logging::RunEnding ending) {
  if (backlog_halt_pending) {
    backlog_halt_pending = false;
    ending = logging::RunEnding::kBacklogHalt;
  }
  NoteEnding(ending);
  window.EnableStop(false);
  const uint64_t board = DeviceIndex.load();
  device::StopConversions(board, ControlWord.load());
  const uint32_t code = device::DmaCommand(board, device::kDmaStop);
  WaitEnd end = WaitEnd::kDone;
  if (code != 0) {
    // The worker is left running; the next Go (or the close) ends it.
    Say(window, ErrorLine(code, "stopping"));
  } else if (TDataThread* worker = DataThread.get()) {
    worker->Terminate();
    end = WaitForWorker(window, worker, stall);
    if (end == WaitEnd::kDone) FreeWorker();
  }
  window.EnableSettings(true);
  return end;
}

}  // namespace

void GoButtonClick(RunWindow& window, const RunOptions& options) {
  window.EnableSettings(false);
  const uint64_t board = device::BoardIndex(window.DeviceItemIndex());
  DeviceIndex.store(board);
  const int32_t range_index = window.RangeItemIndex();
  const bool differential = window.DifferentialTicked();

  // Settings that do not pass: the settings come back, nothing reaches the
  // board, and the exception carries the error box's message.
  uint32_t channels = 0;
  double rate = 0;
  platform::FormatSettings format_settings;
  try {
    channels = static_cast<uint32_t>(platform::StrToInt(window.ChannelText()));
    if (channels == 0 || channels > 8) {
      throw RunError("Can't acquire " + std::to_string(channels) + " channels.");
    }
    // The control word has room for 1 to 4 differential channels; a larger
    // count would silently acquire fewer.
    if (differential && channels > kMaxDifferentialChannels) {
      throw RunError("Can't acquire " + std::to_string(channels) +
                     " differential channels; 1 to 4 are allowed.");
    }
    format_settings = window.LocaleSettings();
    const std::string rate_text = window.RateText();
    rate = platform::StrToFloat(rate_text, format_settings);
    // A rate the board cannot run at (0, negative, infinite) would start a
    // run that logs nothing.
    if (!std::isfinite(rate) || !(rate > 0)) {
      throw RunError("Can't acquire at " + rate_text + " Hz; the rate must be a number above 0.");
    }
    const int32_t log_format = window.LogFormatItemIndex();
    if (log_format < 0 || log_format > 4) {
      throw RunError("Invalid log format #" + std::to_string(log_format) + ".");
    }
    logging::LogFormat.store(log_format);
  } catch (const RunError&) {
    window.EnableSettings(true);
    throw;
  } catch (const platform::ConvertError&) {
    window.EnableSettings(true);
    throw;
  }

  uint32_t code = device::DmaCommand(board, device::kDmaStop);
  if (code != 0 && code != kErrorConnectionInvalid) {
    window.AppendLine(ErrorLine(code, "stopping"));
    window.EnableSettings(true);
    return;
  }

  // A worker left by a failed Stop. Its destructor asks it to terminate; the
  // worker ends its own transfers with a DMA stop command to its own board,
  // which need not be the one this Go chose.
  if (DataThread) {
    NoteEnding(logging::RunEnding::kNextGo);
    FreeWorker();
  }

  BRD_Reset(board);
  // Part of the board's reset sequence, not a timing fix: the board is
  // given 1 ms after its reset before its registers are written. Nothing in
  // this program waits on it; the simulated board needs none.
  platform::Thread::Sleep(1);

  PIO_Out32(board, device::kDmaSizeRegister, device::kDmaSizeProbe);
  const uint32_t dma_data_size = PIO_In32(board, device::kDmaSizeRegister) * 8u;
  logging::DMADataSize.store(dma_data_size);
  // Go's lines go into the new run's record once it exists.
  std::vector<std::string> go_lines;
  const auto go_say = [&](const std::string& line) {
    window.AppendLine(line);
    go_lines.push_back(line);
  };
  go_say("DMADataSize = " + Hex(dma_data_size, 1));
  if (dma_data_size < kMinDmaDataSize) {
    window.AppendLine("DMADataSize is too small.");
    window.EnableSettings(true);
    return;
  }
  if (options.check_buffer_size) {
    const std::string refusal = options.check_buffer_size(dma_data_size);
    if (!refusal.empty()) {
      window.EnableSettings(true);
      throw RunError(refusal);
    }
  }

  const auto range_code = static_cast<uint32_t>(range_index);
  ADC_SetRange1(board, 0, 0xFFFFFFFFu, range_code);
  ADC_SetRate(board, 0, rate);

  // Differential counts stop at 4 (refused above): the control word has no
  // room for more.
  const uint32_t control_word = device::ControlWordFor(channels, differential);
  ControlWord.store(control_word);

  code = device::DmaCommand(board, device::kDmaStart);
  if (code != 0) go_say(ErrorLine(code, "starting"));

  DataThread = std::make_unique<TDataThread>();
  DataThread->hDataWnd = window.Handle();
  DataThread->FNSuffix = platform::FloatToStrGeneral(rate, format_settings) + " Hz @ " +
                         std::to_string(range_code) + (differential ? "D" : "");
  {
    logging::RunDescription description;
    description.board_position = window.DeviceItemIndex();
    if (const auto listed = ListedBoardAt(description.board_position)) {
      description.board_name = listed->name;
      description.device_id = listed->device_id;
    }
    description.range_index = range_code;
    description.differential = differential;
    description.channels = channels;
    description.rate_hz = rate;
    description.dma_data_size = dma_data_size;
    description.log_format = logging::LogFormat.load();
    description.note = options.note;
    DataThread->Record = std::make_unique<logging::RunRecord>(std::move(description));
    for (const std::string& line : go_lines) DataThread->Record->AddLine(line);
  }
  DataThread->SampleWordLimit = options.sample_words;
  DataThread->DurationLimit = options.duration;
  DataThread->Split = options.split;
  DataThread->Start();
  // A moment for the worker, not a wait for it: it gets the device handle,
  // creates the log and queues its first transfers while the conversions
  // have not begun, so that a run's first words go straight into its first
  // transfer. Nothing depends on its length: words made before a transfer
  // is queued wait in the board's FIFO.
  platform::Thread::Sleep(1);

  Say(window, "Start/Stop = " + Hex(control_word | device::kStartBits, 5) + "/" +
                    Hex(control_word, 5));
  device::StartConversions(board, control_word);
  window.EnableStop(true);
}

std::optional<RunSummary> RunSummaryNow() {
  if (DataThread) return SummaryOf(*DataThread, !DataThread->bDone());
  return last_summary;
}

void StopButtonClick(RunWindow& window) { StopAction(window, std::nullopt, logging::RunEnding::kStop); }

bool EndRunAtLimit(RunWindow& window) {
  if (!DataThread || DataThread->bDone() || !window.StopEnabled()) return false;
  const std::optional<logging::RunEnding> limit = DataThread->LimitReached();
  if (!limit) return false;
  StopAction(window, std::nullopt, *limit);
  return true;
}

bool AddMarker(const std::string& text) {
  if (!DataThread || DataThread->bDone()) return false;
  return DataThread->AddMarker(text);
}

void NoteBacklogHalt(RunWindow& window) {
  Say(window, std::string(kBacklogHaltLine1));
  Say(window, std::string(kBacklogHaltLine2));
  backlog_halt_pending = true;
}

bool BacklogHalt(RunWindow& window, intptr_t depth) {
  if (!BacklogHaltNeeded(depth, window.StopEnabled())) return false;
  NoteBacklogHalt(window);
  StopButtonClick(window);
  return true;
}

// Frees the workers let go of earlier that have finished since; true when
// none is left.
bool FreeFinishedAbandonedWorkers() {
  std::vector<TDataThread*>& workers = AbandonedWorkers();
  for (auto it = workers.begin(); it != workers.end();) {
    if ((*it)->bDone()) {
      delete *it;
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  return workers.empty();
}

bool StopForClose(RunWindow& window, uint32_t stall_ms) {
  const bool none_abandoned = FreeFinishedAbandonedWorkers();
  const std::chrono::milliseconds stall(stall_ms);
  WaitEnd end = WaitEnd::kDone;
  if (window.StopEnabled()) end = StopAction(window, stall, logging::RunEnding::kWindowClosed);
  // A close run by a handler inside the wait has dealt with the worker.
  if (end == WaitEnd::kGone) return DataThread == nullptr && AbandonedWorkers().empty();
  TDataThread* worker = DataThread.get();
  if (worker == nullptr) return none_abandoned;
  if (end == WaitEnd::kDone) {
    // A worker whose stop failed: one more stop command, to its own board,
    // to end its transfers, then the wait.
    NoteEnding(logging::RunEnding::kWindowClosed);
    device::DmaCommand(worker->Board(), device::kDmaStop);
    worker->Terminate();
    end = WaitForWorker(window, worker, stall);
    if (end == WaitEnd::kDone) {
      FreeWorker();
      return none_abandoned;
    }
    if (end == WaitEnd::kGone) return DataThread == nullptr && AbandonedWorkers().empty();
  }
  // Given up on: kept, not freed.
  AbandonedWorkers().push_back(DataThread.release());
  return false;
}

bool AwaitStopForClose(RunWindow& window, uint32_t stall_ms) {
  TDataThread* worker = DataThread.get();
  if (worker == nullptr) return true;
  if (WaitForWorker(window, worker, std::chrono::milliseconds(stall_ms)) != WaitEnd::kGaveUp) return true;
  // Given up on: kept, not freed. DataThread no longer names it, which ends
  // the Stop's own wait.
  AbandonedWorkers().push_back(DataThread.release());
  return false;
}

}  // namespace acquisition
