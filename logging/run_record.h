#pragma once
// The record of a run: a small JSON file beside its log, named after it
// ("<log file name>.json"), that says what the log holds and how the run
// went, for the people and tools that read the log later.
//
// Written twice: when the log file is created (what the run was started
// with, "complete": false), and once more when the run's worker ends (how it
// went, "complete": true). A run whose log is split into parts has a record
// beside each part, written in the same two steps: once when the part is
// created, and complete when it ends (at the split, or at the run's end);
// every record names the run (its run_id), its part and the run's index of
// its first sample word. Each write goes to a temporary file in the log's
// folder under a name nobody can guess, synced and then renamed over the
// record (platform::ReplacementFile), so a reader never sees half a record,
// also after a power cut. The final record's temporary file is created, with
// its room on the disk reserved, when the first record is written: a run
// that fills the disk still ends with a complete record. A record that
// cannot be written never stops the run: the failure comes back as a text
// for the message view, once per run.
//
// Ownership and threads: the worker owns the record for its whole life; run
// control fills the description before the worker starts and adds its lines,
// its markers and the way the run ended from the main thread; the log writer
// calls LogCreated on the worker's thread, and, for each later part,
// EndPart and LogCreated on its own; the worker calls Finish. Every method
// may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/replace_file.h"
#include "platform/time_text.h"

namespace logging {

struct LogProgress;

// What a run was started with; fixed before the worker starts.
struct RunDescription {
  int32_t board_position = -1;
  std::string board_name;  // UTF-8
  uint32_t device_id = 0;
  uint32_t range_index = 0;
  bool differential = false;
  uint32_t channels = 0;
  double rate_hz = 0;  // all channels together
  uint32_t dma_data_size = 0;
  int32_t log_format = 0;
  // Free text given at the start (an operator, a sample's ID), UTF-8; none
  // for the window's runs.
  std::optional<std::string> note;
};

// An event marker put while the run went on.
struct RunMarker {
  uint64_t sample_word = 0;  // the run's index of the sample word it was put at
  double time_s = 0;         // seconds since the run's start
  std::string text;          // UTF-8
  bool operator==(const RunMarker&) const = default;
};

// The full-scale voltage of a range index (the board's ranges ±12, ±5, ±2.5,
// ±1.25, ±.625, ±.3125, ±10 V for 0..6); none for any other index.
std::optional<double> RangeFullScaleVolts(uint32_t range_index);
// Counts of a sample word at full scale: volts = counts * full scale / this.
inline constexpr double kCountsAtFullScale = 32767.0;

// How a run ended, as far as the main thread knows it; a worker error or a
// failed write, which the record learns itself, take precedence.
// kDuration and kSamples: the run reached the limit it was started with.
enum class RunEnding { kUnknown, kStop, kBacklogHalt, kWindowClosed, kNextGo, kDuration, kSamples };

class RunRecord {
 public:
  explicit RunRecord(RunDescription description);

  const RunDescription& Description() const { return description_; }
  // The run's ID, the same in the record of every part: 128 random bits in
  // the form of a UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case
  // hex). Constant after construction.
  const std::string& RunId() const { return run_id_; }

  // A line the message view shows for this run, in order.
  void AddLine(const std::string& line);
  // The way the main thread ended (or is ending) the run; the last one set
  // counts.
  void SetEnding(RunEnding ending);
  // The log writer's failed write (its message); the first one counts.
  void SetWriteError(const std::string& message);
  // A marker with text (UTF-8) at time_s seconds since the run's start, at
  // the sample word the worker hands to the log next: progress.buffers_put
  // whole buffers, read under the record's lock, so that a part that ends
  // meanwhile never misses a marker of its own. It goes into the final
  // record of the part that holds its sample word (the last part when the
  // run ends before that word). False once the record is final.
  bool AddMarker(const std::string& text, const LogProgress& progress, double time_s);

  // The log file exists under log_path (full path): notes the start time and
  // writes the incomplete record. Returns a text for the message view when
  // the record cannot be written and no failure was reported before; else
  // empty. A call after EndPart begins the next part: it follows the one
  // that ended, its first sample word the one after that part's last.
  std::string LogCreated(const std::string& log_path);
  // The current part ended at a split, its file synced, holding buffers
  // buffers in bytes bytes (header included), the run's deepest backlog so
  // far deepest: writes its complete record, "ended_by": "split", with the
  // lines and markers of that part. Returns a text as LogCreated does.
  std::string EndPart(uint64_t buffers, uint64_t bytes, uint64_t deepest);
  // The run's worker has ended with worker_code, its log closed: writes the
  // complete record with progress's figures (of a split log, the last
  // part's: the run's less the parts before it). Nothing when no log was
  // created. Returns a text as LogCreated does.
  std::string Finish(const LogProgress& progress, uint32_t worker_code);

  // The record's path (of a split log, the current part's); empty before
  // LogCreated.
  std::string Path() const;
  // The current part, from 1; 0 before LogCreated.
  uint32_t Part() const;

 private:
  enum When { kDuringRun, kAfterRun };
  // The message view's text for a failure (empty: none), once per run.
  std::string Report(const std::string& failure, When when);
  // Under mutex_: the pending markers before end_word, taken off the list.
  std::vector<RunMarker> TakeMarkersBefore(uint64_t end_word);
  // Under mutex_: writes json as the current part's complete record into
  // its reserved file; the failure's text, or empty.
  std::string CommitFinal(const std::string& json);

  // Constant after construction.
  const RunDescription description_;
  const std::string run_id_;

  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  // The current part's lines (the first part's from Go's first line on).
  std::vector<std::string> lines_;
  // Markers not yet in a final record, in the order they were put (which is
  // the order of their sample words).
  std::vector<RunMarker> markers_;
  bool final_written_ = false;  // the run's final record is written
  uint32_t part_ = 0;
  // The parts before the current one: their buffers and bytes.
  uint64_t done_buffers_ = 0;
  uint64_t done_bytes_ = 0;
  // The current part's first buffer in the run.
  uint64_t part_first_buffer_ = 0;
  RunEnding ending_ = RunEnding::kUnknown;
  std::optional<std::string> write_error_;
  std::string log_path_;
  platform::LocalTime start_{};
  bool failure_reported_ = false;
  // The current part's final record's temporary file, its room reserved;
  // from LogCreated to the part's end (EndPart or Finish).
  std::unique_ptr<platform::ReplacementFile> final_;
};

// Disk room reserved for the final record: the fields take about 1.5 KB,
// the run's lines about 100 bytes each, so this holds some 600 lines. A
// longer record still needs room of its own when it is written.
inline constexpr size_t kFinalRecordReserve = 64 * 1024;

// "2026-12-16T10:15:00.123+01:00".
std::string IsoLocalTime(const platform::LocalTime& t);

// The program's version, as the build gives it.
const char* ProgramVersion();

}  // namespace logging
