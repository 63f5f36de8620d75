// pipeline_check FORMAT BUFFERS [BYTES]
//
// Runs one acquisition on the simulated board (counter pattern, unpaced, so
// the words are the same on every run and every system) through the worker,
// the log queue and the writer, and leaves its log file in the current
// folder: FORMAT is the log format code (1 Raw, 2 Single Sample, 3 All
// Channels, 4 Clear All), BUFFERS the number of filled buffers the worker
// hands over (the board refuses the transfer after those), BYTES the DMA
// buffer size (default 0x800). Prints the worker's exit line. Exit status 0
// when the worker ended as a refused transfer ends it, else 1; 2 for a bad
// command line.
#include <cstdio>
#include <cstdlib>

#include "check/simulated_run.h"
#include "device/registers.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: pipeline_check FORMAT BUFFERS [BYTES]\n");
    return 2;
  }
  const int format = std::atoi(argv[1]);
  const long buffers = std::atol(argv[2]);
  const unsigned long size = argc == 4 ? std::strtoul(argv[3], nullptr, 0) : 0x800;
  if (format < 1 || format > 4 || buffers < 1 || size < 4 || size % 4 != 0) {
    std::fprintf(stderr, "pipeline_check: bad FORMAT, BUFFERS or BYTES\n");
    return 2;
  }
  check::SimulatedRun run;
  run.control_word = device::ControlWordFor(8, /*differential=*/false);
  run.range_code = 1;
  run.rate_hz = 100000;
  run.buffer_bytes = static_cast<uint32_t>(size);
  run.buffers = static_cast<uint32_t>(buffers);
  run.log_format = static_cast<uint32_t>(format);
  run.suffix = "pipeline";
  run.sim = "pattern=counter";
  const check::RunEnd end = check::RunUntilRefused(run);
  if (!end.started) return 1;
  std::printf("%s\n", end.last_line.c_str());
  return end.AsPlanned() ? 0 : 1;
}
