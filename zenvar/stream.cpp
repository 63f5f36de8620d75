/*
 * Turns a conversion index into the board's 32-bit sample word, taken from a playback recording, a
 * counter pattern or a per-channel sine table. Start captures the stream parameters and, for the
 * wave, builds one table period and one phase step per channel. Word computes a single word
 * directly. Fill writes a range of words: it splits the range at the invalid words, and FillRun
 * then steps the channel and phase word by word so the result matches Word. Start must run before
 * Word or Fill.
 */
#include "zenvar/stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zenvar {

namespace {

// One little-endian sample word at dst (no alignment needed).
inline void PutWord(unsigned char* dst, uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &w, 4);
  } else {
    // Writing the low byte first gives the same little-endian layout on a big-endian host.
    const unsigned char bytes[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                    static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    std::memcpy(dst, bytes, 4);
  }
}

}  // namespace

double WaveHz(uint32_t channel) { return 10.0 * (channel + 1); }

double WaveVolts(uint32_t channel) { return 0.3 * (channel + 1); }

void WordSource::Start(const StreamParams& params, const std::vector<uint32_t>* playback) {
  params_ = params;
  // Clamped to 1..8 because step_ and FillRun's phase array have eight entries and MakeWord keeps
  // only three channel bits.
  if (params_.channels < 1) params_.channels = 1;
  if (params_.channels > 8) params_.channels = 8;
  // An empty recording counts as none, so Base and FillRun never take a remainder by zero.
  playback_ = (playback != nullptr && !playback->empty()) ? playback : nullptr;
  table_.clear();
  if (playback_ != nullptr || params_.pattern != Pattern::kWave) return;

  // Each channel is sampled at rate / channels; its phase advances by
  // WaveHz / that per scan, held as a 32-bit fraction of a period so the
  // phase of scan j is exactly j * step (mod 2^32) however long the run.
  const double per_channel = params_.rate / params_.channels;
  const uint32_t size = 1u << kTableBits;
  // Codes past 6 have no kRangeVolts entry and scale as code 0, while the words still carry the
  // code as given.
  const uint32_t range = params_.range < 7 ? params_.range : 0;
  table_.resize(static_cast<size_t>(params_.channels) * size);
  for (uint32_t ch = 0; ch < params_.channels; ++ch) {
    // Cycles per scan, of which only the fraction is kept: at rate 4000 with 4 channels,
    // per_channel is 1000 and channel 0 makes 10/1000 = 0.01, so step is about 42949673 and a
    // period lasts 100 scans.
    double cycles = per_channel > 0 ? WaveHz(ch) / per_channel : 0.0;
    cycles -= std::floor(cycles);
    if (!std::isfinite(cycles)) cycles = 0.0;  // a vanishing rate: a constant wave
    step_[ch] = static_cast<uint32_t>(cycles * 4294967296.0);
    // Channel 0 on range 1 gives 0.3 / 5 * 32767, about 1966 counts at the peaks.
    const double amplitude = WaveVolts(ch) / kRangeVolts[range] * 32767.0;
    for (uint32_t i = 0; i < size; ++i) {
      double v = std::round(amplitude * std::sin(2.0 * std::numbers::pi * i / size));
      if (v > 32767) v = 32767;
      if (v < -32768) v = -32768;
      table_[static_cast<size_t>(ch) * size + i] = MakeWord(ch, params_.range, static_cast<int32_t>(v));
    }
  }
}

uint32_t WordSource::Base(uint64_t c, uint32_t channel, uint64_t set) const {
  if (playback_ != nullptr) return (*playback_)[c % playback_->size()];
  if (params_.pattern == Pattern::kCounter) {
    return MakeWord(channel, params_.range, static_cast<int32_t>(c & 0xFFFF));
  }
  // The multiply wraps mod 2^32, and the top kTableBits bits pick the table entry.
  const uint32_t phase = static_cast<uint32_t>(set * step_[channel]);
  return table_[(static_cast<size_t>(channel) << kTableBits) + (phase >> (32 - kTableBits))];
}

uint32_t WordSource::Word(uint64_t c) const {
  // With invalid_every 7, conversions 6, 13, 20 and so on are invalid, each carrying the low 31
  // bits of its own index.
  if (params_.invalid_every != 0 && (c + 1) % params_.invalid_every == 0) {
    return kInvalidBit | static_cast<uint32_t>(c & 0x7FFFFFFF);
  }
  return Base(c, static_cast<uint32_t>(c % params_.channels), c / params_.channels);
}

void WordSource::Fill(uint64_t first, uint64_t count, unsigned char* dst) const {
  if (params_.invalid_every == 0) {
    FillRun(first, count, dst);
    return;
  }
  // Runs of valid words between the invalid ones (every invalid_every-th).
  while (count > 0) {
    // With invalid_every 7 and first 10, 7-1-3 = 3 valid words (10 to 12) come before invalid word
    // 13. When first is itself invalid, valid is 0.
    const uint64_t valid = params_.invalid_every - 1 - first % params_.invalid_every;
    const uint64_t n = std::min(valid, count);
    FillRun(first, n, dst);
    first += n;
    count -= n;
    dst += n * 4;
    if (count == 0) break;
    PutWord(dst, kInvalidBit | static_cast<uint32_t>(first & 0x7FFFFFFF));
    ++first;
    --count;
    dst += 4;
  }
}

void WordSource::FillRun(uint64_t first, uint64_t count, unsigned char* dst) const {
  const uint32_t channels = params_.channels;
  uint32_t channel = static_cast<uint32_t>(first % channels);
  if (playback_ != nullptr) {
    const uint32_t* words = playback_->data();
    const uint64_t size = playback_->size();
    // The recording repeats end to end, and the channel plays no part here.
    uint64_t at = first % size;
    while (count > 0) {
      const uint64_t n = std::min(count, size - at);
      for (uint64_t i = 0; i < n; ++i) PutWord(dst + i * 4, words[at + i]);
      dst += n * 4;
      count -= n;
      at = 0;
    }
    return;
  }
  if (params_.pattern == Pattern::kCounter) {
    const uint32_t fixed = MakeWord(0, params_.range, 0);
    uint32_t counts = static_cast<uint32_t>(first & 0xFFFF);
    for (uint64_t i = 0; i < count; ++i) {
      // fixed carries channel 0, so the OR sets the channel field. The counts are the index's low
      // 16 bits, as Word gives them.
      PutWord(dst + i * 4, fixed | channel << 20 | counts);
      counts = (counts + 1) & 0xFFFF;
      if (++channel == channels) channel = 0;
    }
    return;
  }
  // Wave: channel k's phase is held for its next scan, (scan * step) mod
  // 2^32 exactly as Word() computes it.
  const uint64_t set = first / channels;
  uint32_t phase[8];
  // Channels below the starting one were already sampled in scan set. With 3 channels and first 7,
  // set is 2 and the channel is 1, so channel 0 starts at scan 3.
  for (uint32_t k = 0; k < channels; ++k) phase[k] = static_cast<uint32_t>((set + (k < channel ? 1 : 0)) * step_[k]);
  const uint32_t* table = table_.data();
  for (uint64_t i = 0; i < count; ++i) {
    PutWord(dst + i * 4, table[(static_cast<size_t>(channel) << kTableBits) + (phase[channel] >> (32 - kTableBits))]);
    phase[channel] += step_[channel];
    if (++channel == channels) channel = 0;
  }
}

}  // namespace zenvar
