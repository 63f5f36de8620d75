// make_test_log DIR CHANNELS RATE RANGE BYTES BUFFERS [SIM]
//
// For the Python reader's tests: one Raw run on the simulated board (its
// wave, unpaced, so the words are the same on every run) through the worker,
// the log queue and the writer, with the run's record, as the window's Go
// makes it: the log and its record land in DIR. CHANNELS scanned at RATE
// conversions per second in range code RANGE, buffers of BYTES, BUFFERS of
// them handed over (the board refuses the transfer after those); SIM adds
// settings of the simulated board (ZENVAR_SIM's form, e.g.
// "invalid_every=997;short_after=3"). Prints the log's path. Exit status 0
// when the worker ended as a refused transfer ends it and the record is
// there, else 1; 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "check/simulated_run.h"
#include "device/registers.h"
#include "logging/log_format.h"
#include "logging/run_record.h"

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8) {
    std::fprintf(stderr, "usage: make_test_log DIR CHANNELS RATE RANGE BYTES BUFFERS [SIM]\n");
    return 2;
  }
  const long channels = std::atol(argv[2]);
  const double rate = std::atof(argv[3]);
  const long range = std::atol(argv[4]);
  const unsigned long size = std::strtoul(argv[5], nullptr, 0);
  const long buffers = std::atol(argv[6]);
  if (channels < 1 || channels > 8 || !(rate > 0) || range < 0 || range > 6 || size < 4 || size % 4 != 0 ||
      buffers < 1) {
    std::fprintf(stderr, "make_test_log: bad CHANNELS, RATE, RANGE, BYTES or BUFFERS\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  check::SimulatedRun run;
  // Single-ended channels 0 to channels - 1, as Go writes them.
  run.control_word = device::ControlWordFor(static_cast<uint32_t>(channels), /*differential=*/false);
  run.range_code = static_cast<uint32_t>(range);
  run.rate_hz = rate;
  run.buffer_bytes = static_cast<uint32_t>(size);
  run.buffers = static_cast<uint32_t>(buffers);
  run.log_format = logging::kFormatRaw;
  run.suffix = std::to_string(channels) + "ch";
  if (argc == 8) run.sim = argv[7];
  logging::RunDescription d;
  d.board_position = 0;
  d.board_name = "Simulated A/D board 0";
  d.device_id = 0x1C0A;
  d.range_index = run.range_code;
  d.channels = static_cast<uint32_t>(channels);
  d.rate_hz = rate;
  d.dma_data_size = run.buffer_bytes;
  d.log_format = logging::kFormatRaw;
  const check::RunEnd end = check::RunUntilRefused(run, std::make_unique<logging::RunRecord>(d));
  if (!end.started) return 1;
  if (!end.AsPlanned() || end.record_path.empty() || !std::filesystem::exists(end.record_path)) {
    std::fprintf(stderr, "make_test_log: the run did not end as planned (%s)\n", end.last_line.c_str());
    return 1;
  }
  std::printf("%s\n", end.record_path.substr(0, end.record_path.size() - 5).c_str());  // without ".json"
  return 0;
}
