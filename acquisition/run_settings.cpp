/*
 * Storage for the run settings declared in the header; each starts at zero.
 */
#include "acquisition/run_settings.h"

namespace acquisition {

std::atomic<uint64_t> DeviceIndex{0};
std::atomic<uint32_t> ControlWord{0};

}  // namespace acquisition
