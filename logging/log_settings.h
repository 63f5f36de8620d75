#pragma once
// The two run settings the log writer reads. They are written only by Go on
// the main thread and read by the worker and the writer, so each is read and
// written as a whole value, atomically. They live here, below acquisition/,
// because the writer needs them and logging/ knows nothing above it;
// acquisition/run_settings.h gathers all four run settings.
#include <atomic>
#include <cstdint>

namespace logging {

// Bytes per DMA buffer.
extern std::atomic<uint32_t> DMADataSize;
// Log format code (log_format.h).
extern std::atomic<int32_t> LogFormat;

}  // namespace logging
