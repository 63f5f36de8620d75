#include "logview/summary.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace logview {
namespace {

// The minima and maxima of a bucket of regular scans (kBaseScans scans of
// `channels` words, channel k at place k): into local[]; false when a word
// is invalid or out of place (local[] is then of no use).
bool RegularBucket(const uint32_t* w, uint32_t channels, MinMax* local) {
#if defined(__SSE2__)
  if (8 % channels == 0) {
    // Eight words at a time, lane j holding channel j % channels.
    __m128i pattern_lo = _mm_setr_epi32(0, 1 % channels << 20, 2 % channels << 20, 3 % channels << 20);
    __m128i pattern_hi = _mm_setr_epi32(4 % channels << 20, 5 % channels << 20, 6 % channels << 20,
                                        7 % channels << 20);
    const __m128i check = _mm_set1_epi32(static_cast<int>(0x80700000u));
    __m128i bad = _mm_setzero_si128();
    __m128i lo = _mm_set1_epi16(INT16_MAX);
    __m128i hi = _mm_set1_epi16(INT16_MIN);
    const size_t n = kBaseScans * channels;
    for (size_t i = 0; i < n; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 4));
      bad = _mm_or_si128(bad, _mm_and_si128(_mm_xor_si128(a, pattern_lo), check));
      bad = _mm_or_si128(bad, _mm_and_si128(_mm_xor_si128(b, pattern_hi), check));
      // The low halves, sign-extended, packed without saturation.
      const __m128i counts = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                             _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
      lo = _mm_min_epi16(lo, counts);
      hi = _mm_max_epi16(hi, counts);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(bad, _mm_setzero_si128())) != 0xFFFF) return false;
    alignas(16) int16_t l[8], h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
    for (uint32_t j = 0; j < 8; ++j) local[j % channels].Merge(MinMax{l[j], h[j]});
    return true;
  }
#endif
  uint32_t bad = 0;
  for (uint64_t k = 0; k < kBaseScans; ++k, w += channels) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      bad |= (w[ch] ^ (ch << 20)) & 0x80700000u;
      local[ch].Add(static_cast<int16_t>(w[ch] & 0xFFFFu));
    }
  }
  return bad == 0;
}

}  // namespace

Summary::Summary(uint32_t channels) : channels_(channels < 1 ? 1 : channels > 8 ? 8 : channels) {
  levels_.emplace_back();
}

void Summary::Feed(const uint32_t* words, size_t count) {
  const auto channels = static_cast<int32_t>(channels_);
  ScanCursor c = cursor_;
  if (count >= (size_t{1} << 20)) {
    // A whole log at once: its buckets in one allocation.
    levels_[0].reserve(levels_[0].size() + (count / (kBaseScans * channels_) + 2) * channels_);
    bucket_word_.reserve(bucket_word_.size() + count / (kBaseScans * channels_) + 2);
  }
  // The level-0 bucket being filled, and its cells.
  size_t bucket = bucket_word_.empty() ? 0 : bucket_word_.size() - 1;
  const size_t first_fed = bucket;
  MinMax* cells = levels_[0].empty() ? nullptr : levels_[0].data() + bucket * channels_;
  const size_t block = kBaseScans * channels_;  // words of a whole regular bucket
  for (size_t i = 0; i < count; ++i) {
    // A bucket of regular scans (every word valid, channels 0 to n-1 in
    // order) is summarised in one pass: the common case of a run's log.
    const uint64_t next = c.last >= 0 ? c.scan + 1 : c.scan;  // the scan a channel-0 word starts
    if (next % kBaseScans == 0 && count - i >= block) {
      MinMax local[8];
      if (RegularBucket(words + i, channels_, local)) {
        bucket_word_.push_back(words_ + i);
        levels_[0].resize(levels_[0].size() + channels_);
        bucket = static_cast<size_t>(next / kBaseScans);
        cells = levels_[0].data() + bucket * channels_;
        for (uint32_t ch = 0; ch < channels_; ++ch) cells[ch] = local[ch];
        c.scan = next + kBaseScans - 1;
        c.last = channels - 1;
        i += block - 1;
        continue;
      }
    }
    const uint32_t w = words[i];
    const int32_t ch = c.Step(w, channels);
    if (ch == ScanCursor::kLeftOut) continue;
    const uint64_t b = c.scan / kBaseScans;
    if (b >= bucket_word_.size()) {
      // The first word of a new bucket.
      bucket_word_.push_back(words_ + i);
      levels_[0].resize(levels_[0].size() + channels_);
      bucket = static_cast<size_t>(b);
      cells = levels_[0].data() + bucket * channels_;
    }
    if (ch >= 0) cells[ch].Add(static_cast<int16_t>(w & 0xFFFFu));
  }
  cursor_ = c;
  words_ += count;
  // The levels above take the buckets of this feed level by level, each
  // level an eighth of the one below. The bucket being filled counts there
  // as it stands; merging it again once it is complete only widens what is
  // there.
  if (!bucket_word_.empty()) Propagate(first_fed, bucket_word_.size() - 1);
}

uint64_t Summary::ScanOfWord(const uint32_t* words, uint64_t word) const {
  if (word >= words_) return Scans();
  // The bucket whose first word is the last one at or before word.
  const auto it = std::upper_bound(bucket_word_.begin(), bucket_word_.end(), word);
  if (it == bucket_word_.begin()) return 0;  // left out before the first scan
  const auto bucket = static_cast<uint64_t>(it - bucket_word_.begin() - 1);
  ScanCursor c;
  c.scan = bucket * kBaseScans;
  const auto channels = static_cast<int32_t>(channels_);
  for (uint64_t i = bucket_word_[bucket]; i < word; ++i) c.Step(words[i], channels);
  c.Step(words[word], channels);
  return c.scan;
}

void Summary::Propagate(size_t first, size_t last) {
  for (size_t level = 1;; ++level) {
    if (level == levels_.size()) {
      if (Buckets(level - 1) < 2) return;
      // A new level: built whole from the one below.
      first = 0;
      last = Buckets(level - 1) - 1;
      levels_.emplace_back();
    }
    const std::vector<MinMax>& below = levels_[level - 1];
    std::vector<MinMax>& up = levels_[level];
    const size_t parents = (last >> kFanoutBits) + 1;
    if (up.size() < parents * channels_) up.resize(parents * channels_);
    for (size_t k = first; k <= last; ++k) {
      const size_t parent = k >> kFanoutBits;
      for (uint32_t ch = 0; ch < channels_; ++ch) up[parent * channels_ + ch].Merge(below[k * channels_ + ch]);
    }
    first >>= kFanoutBits;
    last >>= kFanoutBits;
  }
}

MinMax Summary::Range(const uint32_t* words, uint32_t channel, uint64_t first, uint64_t end) const {
  MinMax all[8];
  if (channel >= channels_) return MinMax{};
  RangeAll(words, first, end, all);
  return all[channel];
}

void Summary::RangeAll(const uint32_t* words, uint64_t first, uint64_t end, MinMax* out) const {
  for (uint32_t ch = 0; ch < channels_; ++ch) out[ch] = MinMax{};
  if (end > Scans()) end = Scans();
  if (first >= end) return;
  const auto edge = [&](uint64_t a, uint64_t b) {
    ForEachSample(words, a, b, [&](uint64_t, uint32_t ch, int16_t v) { out[ch].Add(v); });
  };
  uint64_t b0 = (first + kBaseScans - 1) / kBaseScans;  // first whole bucket
  const uint64_t b1 = end / kBaseScans;                 // past the last whole one
  if (b0 >= b1) {
    edge(first, end);
    return;
  }
  edge(first, b0 * kBaseScans);
  edge(b1 * kBaseScans, end);
  // The largest aligned blocks that fit, from the level that holds each.
  while (b0 < b1) {
    size_t level = 0;
    while (level + 1 < levels_.size()) {
      const uint64_t span = uint64_t{1} << (kFanoutBits * (level + 1));
      if (b0 % span != 0 || b0 + span > b1) break;
      ++level;
    }
    const MinMax* cells = levels_[level].data() + (b0 >> (kFanoutBits * level)) * channels_;
    for (uint32_t ch = 0; ch < channels_; ++ch) out[ch].Merge(cells[ch]);
    b0 += uint64_t{1} << (kFanoutBits * level);
  }
}

}  // namespace logview
