#pragma once
// Tests only (the worker's, run control's, the logger process's and logger-cli's tests):
// the checks that a log holds the simulated board's counter pattern
// (zenvar_sim::CounterWord). Never linked into the program.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "zenvar/zenvar_sim.h"

namespace acquisition_testing {

// True when bytes are the counter pattern of a run of channels channels at
// range_code (the window's designed 8 at range 1 unless given), word i
// being conversion i from the run's first on; otherwise says where it first
// differs.
inline ::testing::AssertionResult IsCounterStream(std::string_view bytes, uint32_t channels = 8,
                                                  uint32_t range_code = 1) {
  if (bytes.size() % 4 != 0) return ::testing::AssertionFailure() << "length " << bytes.size();
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + 4 * i, 4);
    const uint32_t expected = zenvar_sim::CounterWord(i, channels, range_code);
    if (w != expected) {
      return ::testing::AssertionFailure() << "word " << i << " is " << std::hex << w << ", expected " << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

// True when content is a Raw log of the counter pattern: whole buffers of
// buffer_bytes, and every word's 16-bit count one above the word before's
// (wrapping at 0xFFFF), whichever conversion the log begins with. Sets
// *buffers (where given) to the number of buffers.
inline ::testing::AssertionResult IsWholeCounterLog(std::string_view content, size_t buffer_bytes,
                                                    size_t* buffers = nullptr) {
  if (content.size() % buffer_bytes != 0) return ::testing::AssertionFailure() << "size " << content.size();
  for (size_t i = 1; i < content.size() / 4; ++i) {
    uint16_t prev, cur;
    std::memcpy(&prev, content.data() + 4 * (i - 1), 2);
    std::memcpy(&cur, content.data() + 4 * i, 2);
    if (static_cast<uint16_t>(prev + 1) != cur) return ::testing::AssertionFailure() << "word " << i;
  }
  if (buffers != nullptr) *buffers = content.size() / buffer_bytes;
  return ::testing::AssertionSuccess();
}

}  // namespace acquisition_testing
