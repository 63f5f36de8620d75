#pragma once
// The four run settings, process-wide. Go writes them on the main thread
// before it creates the worker; the worker and the log writer only read them.
// A Go that follows a failed Stop rewrites them while the left-over worker
// still runs, so each is an atomic whole value.
#include <atomic>
#include <cstdint>

#include "logging/log_settings.h"  // DMADataSize, LogFormat

namespace acquisition {

// Board index of the chosen board, sign-extended (no board: all ones).
extern std::atomic<uint64_t> DeviceIndex;
// A/D control word.
extern std::atomic<uint32_t> ControlWord;

}  // namespace acquisition
