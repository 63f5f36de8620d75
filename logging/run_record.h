#pragma once
// The record of a run: a small JSON file beside its log, named after it
// ("<log file name>.json"), that says what the log holds and how the run
// went, for the people and tools that read the log later.
//
// Written twice: when the log file is created (what the run was started
// with, "complete": false), and once more when the run's worker ends (how it
// went, "complete": true). Each write goes to a temporary file in the log's
// folder under a name nobody can guess, synced and then renamed over the
// record (platform::ReplacementFile), so a reader never sees half a record,
// also after a power cut. The final record's temporary file is created, with
// its room on the disk reserved, when the first record is written: a run
// that fills the disk still ends with a complete record. A record that
// cannot be written never stops the run: the failure comes back as a text
// for the message view, once per run.
//
// Ownership and threads: the worker owns the record for its whole life; run
// control fills the description before the worker starts and adds its lines
// and the way the run ended from the main thread; the log writer calls
// LogCreated on the worker's thread; the worker calls Finish. Every method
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
};

// The full-scale voltage of a range index (the board's ranges ±12, ±5, ±2.5,
// ±1.25, ±.625, ±.3125, ±10 V for 0..6); none for any other index.
std::optional<double> RangeFullScaleVolts(uint32_t range_index);
// Counts of a sample word at full scale: volts = counts * full scale / this.
inline constexpr double kCountsAtFullScale = 32767.0;

// How a run ended, as far as the main thread knows it; a worker error or a
// failed write, which the record learns itself, take precedence.
enum class RunEnding { kUnknown, kStop, kBacklogHalt, kWindowClosed, kNextGo };

class RunRecord {
 public:
  explicit RunRecord(RunDescription description);

  const RunDescription& Description() const { return description_; }

  // A line the message view shows for this run, in order.
  void AddLine(const std::string& line);
  // The way the main thread ended (or is ending) the run; the last one set
  // counts.
  void SetEnding(RunEnding ending);
  // The log writer's failed write (its message); the first one counts.
  void SetWriteError(const std::string& message);

  // The log file exists under log_path (full path): notes the start time and
  // writes the incomplete record. Returns a text for the message view when
  // the record cannot be written and no failure was reported before; else
  // empty.
  std::string LogCreated(const std::string& log_path);
  // The run's worker has ended with worker_code, its log closed: writes the
  // complete record with progress's figures. Nothing when no log was
  // created. Returns a text as LogCreated does.
  std::string Finish(const LogProgress& progress, uint32_t worker_code);

  // The record's path; empty before LogCreated.
  std::string Path() const;

 private:
  enum When { kDuringRun, kAfterRun };
  // The message view's text for a failure (empty: none), once per run.
  std::string Report(const std::string& failure, When when);

  const RunDescription description_;
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::vector<std::string> lines_;
  RunEnding ending_ = RunEnding::kUnknown;
  std::optional<std::string> write_error_;
  std::string log_path_;
  platform::LocalTime start_{};
  bool failure_reported_ = false;
  // The final record's temporary file, its room reserved; from LogCreated
  // to Finish.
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
