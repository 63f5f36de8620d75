#include "logging/log_space.h"

#include <cmath>
#include <limits>

#include "logging/log_format.h"
#include "logging/render.h"
#include "logging/run_record.h"

namespace logging {

namespace {

// Room for one part's record as written: its fields (about 1.5 KB), some
// lines and markers.
constexpr uint64_t kRecordBytesPerPart = 4096;

// a * b, held at the largest number rather than wrapped.
uint64_t Times(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t Plus(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

uint64_t BuffersForSampleWords(uint64_t sample_words, uint32_t dma_data_size) {
  const uint64_t words_per_buffer = dma_data_size / 4;
  if (words_per_buffer == 0) return 0;
  return sample_words / words_per_buffer + (sample_words % words_per_buffer != 0 ? 1 : 0);
}

uint64_t BuffersForDuration(double seconds, double rate_hz, uint32_t dma_data_size) {
  const uint64_t words_per_buffer = dma_data_size / 4;
  if (words_per_buffer == 0 || !(seconds > 0) || !(rate_hz > 0)) return 0;
  const double buffers = std::ceil(seconds * rate_hz / static_cast<double>(words_per_buffer));
  if (!(buffers < 1.8e19)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(buffers);
}

SpaceNeeded LogSpaceNeeded(int32_t format, uint32_t dma_data_size, uint32_t channels, uint64_t buffers,
                           const LogSplit& split, double run_seconds) {
  SpaceNeeded s;
  if (format < kFormatRaw || format > kFormatClearAll) {
    s.exact = true;
    return s;
  }
  const uint32_t words_per_buffer = dma_data_size / 4;
  // No row or line number of the run passes its words (a split only starts
  // them again from 0).
  const uint64_t max_line = Times(buffers, words_per_buffer);
  const uint64_t per_buffer =
      format == kFormatRaw ? dma_data_size : MaxTextBytes(format, words_per_buffer, channels, max_line);
  const uint64_t header = Header(format).size();

  uint64_t parts = 1;
  if (split.max_bytes != 0 && buffers > 0) {
    // A part takes as many buffers as fit after its header, and at least one.
    const uint64_t room = split.max_bytes > header ? split.max_bytes - header : 0;
    uint64_t per_part = per_buffer == 0 ? buffers : room / per_buffer;
    if (per_part == 0) per_part = 1;
    parts = buffers / per_part + (buffers % per_part != 0 ? 1 : 0);
  }
  if (split.every.count() > 0 && run_seconds > 0) {
    // A new part at each whole period of the run; with both limits, each
    // ends parts of its own.
    const double periods = std::floor(run_seconds * 1000.0 / static_cast<double>(split.every.count()));
    const uint64_t by_time = periods < 1.8e19 ? static_cast<uint64_t>(periods) : std::numeric_limits<uint64_t>::max();
    parts = Plus(parts, by_time);
  }
  s.parts = parts;
  s.exact = format == kFormatRaw;
  s.log_bytes = Plus(Times(parts, header), Times(buffers, per_buffer));
  s.record_bytes = Plus(kFinalRecordReserve, Times(parts, kRecordBytesPerPart));
  return s;
}

}  // namespace logging
