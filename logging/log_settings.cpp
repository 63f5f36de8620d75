/*
 * Defines the two atomic run settings: a zero buffer size and the All Channels format.
 */
#include "logging/log_settings.h"

#include "logging/log_format.h"

namespace logging {

std::atomic<uint32_t> DMADataSize{0};
std::atomic<int32_t> LogFormat{kFormatAllChannels};

}  // namespace logging
