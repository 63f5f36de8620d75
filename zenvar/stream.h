#pragma once
// The board's conversion stream: the sample word of every conversion, as a
// pure function of the conversion index and the settings captured when the
// conversions started. Used by the engine under the library's lock.
#include <cstdint>
#include <vector>

#include "zenvar/settings.h"

namespace zenvar {

// Sample word fields: bits 20-22 channel, 16-19 range code, 0-15 counts
// (signed 16-bit); bit 31 marks an invalid word.
inline constexpr uint32_t kInvalidBit = 0x80000000u;

constexpr uint32_t MakeWord(uint32_t channel, uint32_t range, int32_t counts) {
  return ((channel & 7u) << 20) | ((range & 0xFu) << 16) | (static_cast<uint32_t>(counts) & 0xFFFFu);
}

// Full-scale volts of each range code 0..6.
inline constexpr double kRangeVolts[7] = {12.0, 5.0, 2.5, 1.25, 0.625, 0.3125, 10.0};

// What the stream depends on, fixed while conversions run.
struct StreamParams {
  Pattern pattern = Pattern::kWave;
  uint32_t channels = 1;  // 1..8, scanned 0,1,...,channels-1,0,...
  uint32_t range = 0;     // range code
  double rate = 0;        // conversions per second, all channels together
  uint64_t invalid_every = 0;
};

class WordSource {
 public:
  // playback, when not null and not empty, replaces the pattern; it must
  // outlive this source (the library keeps it until the next Configure,
  // which also replaces every source).
  void Start(const StreamParams& params, const std::vector<uint32_t>* playback);

  // The word of conversion c (0 = the first since the conversions started).
  uint32_t Word(uint64_t c) const;
  // Writes the words of conversions first .. first+count-1 as little-endian
  // 32-bit words to dst (no alignment needed): the same words as Word(), at
  // table-copy speed (a word costs about a nanosecond, so the board is never
  // what bounds an unpaced run).
  void Fill(uint64_t first, uint64_t count, unsigned char* dst) const;

 private:
  uint32_t Base(uint64_t c, uint32_t channel, uint64_t set) const;
  // Fill without invalid words.
  void FillRun(uint64_t first, uint64_t count, unsigned char* dst) const;

  StreamParams params_;
  const std::vector<uint32_t>* playback_ = nullptr;
  // Wave: one period of each channel's signal as finished sample words,
  // 2^kTableBits per channel, and the phase step per scan of all channels.
  static constexpr uint32_t kTableBits = 12;
  std::vector<uint32_t> table_;
  uint32_t step_[8] = {};
};

// The wave signal of channel k: frequency in Hz and amplitude in volts.
double WaveHz(uint32_t channel);
double WaveVolts(uint32_t channel);

}  // namespace zenvar
