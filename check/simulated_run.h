#pragma once
// One acquisition on the simulated board through the worker, the log queue
// and the writer, as the window's Go makes it, for the programs that make
// logs to compare or to read (pipeline_check, the Python tests'
// make_test_log). The board is unpaced, so the words are the same on every
// run and every system, and it ends the run itself: four transfers stay
// outstanding, so it refuses the one after buffers + 3 accepted, and the
// worker ends with 87 once it has handed over the buffers asked for. The log
// (and the record, when there is one) lands in the current folder.
//
// Threads: the caller's, which also takes the worker's notices; one run at a
// time in a process (the board's and the run's settings are process-wide).
#include <cstdint>
#include <memory>
#include <string>

#include "logging/run_record.h"

namespace check {

struct SimulatedRun {
  uint32_t control_word = 0;      // the A/D control word (device::ControlWordFor)
  uint32_t range_code = 0;        // ADC_SetRange1's
  double rate_hz = 0;             // conversions per second
  uint32_t buffer_bytes = 0x800;  // the DMA buffer size
  uint32_t buffers = 1;           // the filled buffers the worker hands over
  uint32_t log_format = 0;        // logging::kFormat*
  std::string suffix;             // the log name's suffix (the worker's FNSuffix)
  std::string sim;                // more settings of the simulated board, ZENVAR_SIM's form; may be empty
};

// The worker's line when the board's refusal ended the run as planned.
inline constexpr const char* kPlannedEnd = "Worker thread exiting with 87.";

struct RunEnd {
  // The board took the settings and DMA started: the worker ran.
  bool started = false;
  // The worker ended within two minutes.
  bool done = false;
  // The last text line of the worker, the writer and the record: the
  // worker's exit line, unless a record could not be written after it.
  std::string last_line;
  // The run's record (without a record, or before its log existed: empty).
  std::string record_path;

  bool AsPlanned() const { return started && done && last_line == kPlannedEnd; }
};

// record, when not null, is the run's record: the worker writes it beside
// the log. Throws std::system_error when the system gives no notice queue.
RunEnd RunUntilRefused(const SimulatedRun& run, std::unique_ptr<logging::RunRecord> record = nullptr);

}  // namespace check
