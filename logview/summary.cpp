#include "logview/summary.h"

namespace logview {

Summary::Summary(uint32_t channels) : channels_(channels < 1 ? 1 : channels > 8 ? 8 : channels) {
  levels_.emplace_back();
}

void Summary::Feed(const uint32_t* words, size_t count) {
  const auto channels = static_cast<int32_t>(channels_);
  ScanCursor c = cursor_;
  // The level-0 bucket being filled, and its cells.
  size_t bucket = bucket_word_.empty() ? 0 : bucket_word_.size() - 1;
  // Propagate may add a level (and move levels_): level 0 is reached anew.
  MinMax* cells = levels_[0].empty() ? nullptr : levels_[0].data() + bucket * channels_;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = words[i];
    const int32_t ch = c.Step(w, channels);
    if (ch == ScanCursor::kLeftOut) continue;
    const uint64_t b = c.scan / kBaseScans;
    if (b >= bucket_word_.size()) {
      // The first word of a new bucket: the one before is complete.
      if (!bucket_word_.empty()) Propagate(bucket);
      bucket_word_.push_back(words_ + i);
      levels_[0].resize(levels_[0].size() + channels_);
      bucket = static_cast<size_t>(b);
      cells = levels_[0].data() + bucket * channels_;
    }
    if (ch >= 0) cells[ch].Add(static_cast<int16_t>(w & 0xFFFFu));
  }
  cursor_ = c;
  words_ += count;
  // The bucket being filled counts in the levels above as it stands; merging
  // it again once it is complete only widens what is there.
  if (!bucket_word_.empty()) Propagate(bucket);
}

void Summary::Propagate(size_t bucket) {
  const MinMax* cells = levels_[0].data() + bucket * channels_;
  for (size_t level = 1;; ++level) {
    if (level == levels_.size()) {
      // A new level once the top one has two buckets: built whole from it.
      if (Buckets(level - 1) < 2) return;
      std::vector<MinMax> up(((Buckets(level - 1) + kFanout - 1) / kFanout) * channels_);
      const std::vector<MinMax>& below = levels_[level - 1];
      for (size_t k = 0; k < Buckets(level - 1); ++k) {
        for (uint32_t ch = 0; ch < channels_; ++ch) up[(k / kFanout) * channels_ + ch].Merge(below[k * channels_ + ch]);
      }
      levels_.push_back(std::move(up));
      continue;
    }
    const size_t parent = bucket >> (kFanoutBits * level);
    std::vector<MinMax>& up = levels_[level];
    if (up.size() < (parent + 1) * channels_) up.resize((parent + 1) * channels_);
    for (uint32_t ch = 0; ch < channels_; ++ch) up[parent * channels_ + ch].Merge(cells[ch]);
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
