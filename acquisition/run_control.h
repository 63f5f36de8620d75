#pragma once
// Go and Stop. Both run on the main thread and talk to the window only
// through RunWindow, so they run under test against a fake window.
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "acquisition/data_thread.h"
#include "platform/notice.h"
#include "platform/time_text.h"

namespace acquisition {

// What run control needs from the main window.
class RunWindow {
 public:
  virtual ~RunWindow() = default;
  virtual int DeviceItemIndex() = 0;     // -1 when no item is selected
  virtual int RangeItemIndex() = 0;      // -1 when none
  virtual bool DifferentialTicked() = 0;
  virtual std::string ChannelText() = 0;  // UTF-8
  virtual std::string RateText() = 0;     // UTF-8
  virtual int LogFormatItemIndex() = 0;   // -1 when none
  virtual platform::FormatSettings LocaleSettings() = 0;
  virtual void EnableSettings(bool enable) = 0;
  virtual void EnableStop(bool enable) = 0;
  virtual void AppendLine(const std::string& line) = 0;
  virtual platform::WindowHandle Handle() = 0;
  // Delivers every notice waiting for the main thread. Go and Stop may call
  // it from inside a notice handler (the backlog halt runs Stop there), so it
  // must be safe to re-enter.
  virtual void ProcessMessages() = 0;
  // Whether StopButton is enabled (a run is active and no Stop is under way).
  virtual bool StopEnabled() = 0;
  // Asks the user a yes-or-no question (UTF-8), modally; true for yes.
  virtual bool AskYesNo(const std::string& question) = 0;
};

// A rejected setting; what() is the text the error box shows.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current worker; main thread only. Null when there is none.
extern std::unique_ptr<TDataThread> DataThread;

// A run's figures for the window's progress label.
struct RunSummary {
  bool running = false;
  std::chrono::steady_clock::duration elapsed{};  // since Go, up to now or the run's end
  uint64_t sample_words = 0;                      // sample words written to the log
  uint64_t bytes = 0;                             // bytes in the log file
  std::string log_file;                           // the log's file name (no folder); empty for "None"
  // The worker's exit code once it has ended (995: it ended as asked); none
  // while it runs.
  std::optional<uint32_t> worker_code;
};
// Main thread: the current run's figures, or the last run's once it has
// ended; none before the first run.
std::optional<RunSummary> RunSummaryNow();

// What a front end may ask of a run beyond the window's settings. The
// window asks none of it: its runs have one file each, no limit, no note.
// Every member has its default, so a designated initialiser names only what
// it sets.
struct RunOptions {
  // The run ends, as Stop ends it, once this many sample words have been
  // handed to the log: rounded up to whole buffers, since a log holds whole
  // buffers only (TDataThread::SampleWordLimit).
  std::optional<uint64_t> sample_words{};
  // The run ends, as Stop ends it, this long after Go: what a Stop at that
  // moment would have logged (TDataThread::DurationLimit).
  std::optional<std::chrono::milliseconds> duration{};
  // How the log is split into parts (logging::LogSplit); off by default.
  logging::LogSplit split{};
  // Free text kept in the run's record (UTF-8).
  std::optional<std::string> note{};
  // Called once the board's buffer size (DMADataSize) is known, after Go's
  // reset and the size probe, before the worker or any file exists: a text
  // that is not empty refuses the run, and Go throws RunError with it (the
  // settings enabled again, nothing more sent to the board). For the check
  // that the run's logs fit on the disk (logging/log_space.h,
  // platform/disk_space.h).
  std::function<std::string(uint32_t dma_data_size)> check_buffer_size{};
};

// The Go action. Throws RunError or platform::ConvertError when a setting is
// rejected (nothing sent to the board then), or RunError when
// options.check_buffer_size refuses the run.
void GoButtonClick(RunWindow& window, const RunOptions& options = {});
// The Stop action. Never throws on its own account.
void StopButtonClick(RunWindow& window);

// Main thread, for a front end whose runs have limits (RunOptions), called
// between its messages: when the current run's worker has reached its
// limit (TDataThread::LimitReached) and Stop is enabled, runs the Stop
// action as a click on Stop does (the DMA stop command, the worker ended,
// the queue written out, the record complete), the record's ended_by
// "samples" or "duration". The worker hands no buffer over past its limit,
// so the log does not depend on how soon this is called; the run's end
// does. Returns whether it ended the run. A worker that an error ended
// before its limit is left as it is, as the window leaves it.
bool EndRunAtLimit(RunWindow& window);

// Main thread: a marker with text (UTF-8) in the current run's record
// (TDataThread::AddMarker): its sample word the one the worker hands to the
// log next, its time since Go. False when no run goes on, or the run keeps
// no record ("None").
bool AddMarker(const std::string& text);

// The backlog halt of the depth notice handler: when depth is 256 or more and
// Stop is enabled, appends the two halt lines and runs the Stop action, as a
// click on Stop does. Returns whether it halted. The caller sets the backlog
// label itself (DepthCaption in window_rules.h).
bool BacklogHalt(RunWindow& window, intptr_t depth);
// The halt's two lines, appended (and kept in the run's record); the Stop
// action that follows is recorded as the backlog halt. For a window that
// clicks its own Stop button after it.
void NoteBacklogHalt(RunWindow& window);

// How long a close waits with no buffer written before it asks whether to
// give up.
inline constexpr uint32_t kCloseStallMs = 10000;

// For the window's close; main thread. When Stop is enabled, runs the Stop
// action, so that every queued buffer is written and the log file closed;
// then, when a worker is still held (its DMA stop command failed), sends the
// DMA stop command to that worker's board once more and asks it to
// terminate. Each wait for the worker processes messages (the backlog label
// counts the queue down) and lasts as long as the log writer makes progress:
// no acquired data is dropped without the user's say. Only when no buffer has
// been written for stall_ms and the worker has not ended does it ask, through
// AskYesNo, whether to give up, naming the buffers that would be lost; a no
// waits on, and asks again after the next stall. A worker given up on is not
// freed (its thread may still be inside a transfer wait that uses the
// worker's memory): DataThread lets go of it, a process-wide list keeps it,
// and the function returns false; the caller should then end the process
// without running static destructors (std::quick_exit). A later call first
// frees the workers so kept that have finished since. Returns true when no
// worker is left, kept ones included.
bool StopForClose(RunWindow& window, uint32_t stall_ms = kCloseStallMs);

// For a close that arrives while the Stop action waits for its worker (the
// close reaches the window inside that wait's message processing); main
// thread. Waits for that worker as StopForClose waits for its own: messages
// processed, for as long as the log writer writes buffers, and after
// stall_ms with no buffer written and the worker not done, the same
// question through AskYesNo, counted from the close's arrival; a no waits
// on. A worker given up on is let go of and kept as StopForClose keeps it,
// and the waiting Stop then ends without touching it again. Returns false
// then, true once the worker has ended (or when there is none); the Stop
// frees an ended worker itself. Sends nothing to the board: Stop has done
// that. Returns only when the run is over or given up on, so that a close
// that cannot be put off (the session ending) is complete when it returns.
bool AwaitStopForClose(RunWindow& window, uint32_t stall_ms = kCloseStallMs);

}  // namespace acquisition
