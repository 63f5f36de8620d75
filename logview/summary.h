#pragma once
// The min/max summary of a log's sample words: for each channel, the lowest
// and highest counts of every bucket of scans, at several zoom levels. Level
// 0 buckets hold kBaseScans scans; each level above holds kFanout buckets of
// the one below. A picture is drawn from the level whose buckets fit its
// pixel columns, never from every sample.
//
// Scans follow the rules of logging::ScanAssembler (`logging/volts.h`), so
// scan k here is scan k of `logconvert --format volts`: a scan ends at a
// word whose channel is not above the last one placed; an invalid word takes
// the cell after the last one placed and holds no value; a word whose
// channel is outside the run's channels ends the scan and is left out.
//
// The summary keeps no pointer to the words: the calls that read samples
// take the same words it was fed (a log's memory map may move as it grows).
// Not thread-safe; the viewer's main thread owns it.
#include <cstddef>
#include <cstdint>
#include <vector>


namespace logview {

struct MinMax {
  int16_t min = INT16_MAX;
  int16_t max = INT16_MIN;

  bool Empty() const { return min > max; }
  void Add(int16_t v) {
    // Without branches: a signal's direction is not predictable.
    min = v < min ? v : min;
    max = v > max ? v : max;
  }
  void Merge(MinMax o) {
    if (o.min < min) min = o.min;
    if (o.max > max) max = o.max;
  }
  bool operator==(const MinMax&) const = default;
};

inline constexpr uint64_t kBaseScans = 64;
inline constexpr uint32_t kFanoutBits = 3;
inline constexpr uint64_t kFanout = uint64_t{1} << kFanoutBits;

// The scan rules of one word at a time.
struct ScanCursor {
  static constexpr int32_t kLeftOut = -1;
  static constexpr int32_t kInvalidCell = -2;

  uint64_t scan = 0;  // the scan being filled
  int32_t last = -1;  // the last cell placed in it, -1 for none

  // Places w; returns its channel, kInvalidCell for an invalid word (placed,
  // no value) or kLeftOut. A placed word belongs to scan `scan`.
  int32_t Step(uint32_t w, int32_t channels) {
    if (w & 0x80000000u) {
      if (last + 1 >= channels) Flush();
      ++last;
      return kInvalidCell;
    }
    const auto ch = static_cast<int32_t>((w >> 20) & 7u);
    if (ch >= channels) {
      Flush();
      return kLeftOut;
    }
    if (ch <= last) Flush();
    last = ch;
    return ch;
  }
  void Flush() {
    if (last >= 0) {
      ++scan;
      last = -1;
    }
  }
};

class Summary {
 public:
  // channels: 1 to 8 (clamped).
  explicit Summary(uint32_t channels);

  uint32_t Channels() const { return channels_; }
  // Feeds count more words, continuing the scans of the earlier calls.
  void Feed(const uint32_t* words, size_t count);
  // Words fed so far.
  uint64_t Words() const { return words_; }
  // Scans that hold at least one placed word.
  uint64_t Scans() const { return cursor_.scan + (cursor_.last >= 0 ? 1 : 0); }

  size_t Levels() const { return levels_.size(); }
  // Scans per bucket of a level.
  static uint64_t BucketScans(size_t level) { return kBaseScans << (kFanoutBits * level); }
  size_t Buckets(size_t level) const { return levels_[level].size() / channels_; }
  // An empty MinMax for a bucket with no value of the channel.
  MinMax Bucket(size_t level, size_t bucket, uint32_t channel) const {
    return levels_[level][bucket * channels_ + channel];
  }

  // The lowest and highest counts of channel over scans [first, end): whole
  // buckets from the levels, the edges from the words (the ones fed).
  MinMax Range(const uint32_t* words, uint32_t channel, uint64_t first, uint64_t end) const;
  // The same for every channel at once: out[channel] for channel < Channels().
  void RangeAll(const uint32_t* words, uint64_t first, uint64_t end, MinMax* out) const;
  // The scan that word `word` (an index into the words fed) belongs to by
  // the scan rules; a word left out gives the scan after it, a word not yet
  // fed (at or past Words()) Scans().
  uint64_t ScanOfWord(const uint32_t* words, uint64_t word) const;
  // Calls fn(scan, channel, counts) for every valid word of scans
  // [first, end), in order.
  template <typename Fn>
  void ForEachSample(const uint32_t* words, uint64_t first, uint64_t end, Fn&& fn) const;

 private:
  // Merges level-0 buckets [first, last] into every level above, adding a
  // level, built whole, once the top one has two buckets.
  void Propagate(size_t first, size_t last);

  // Constant after construction.
  uint32_t channels_;
  // What the words fed so far gave.
  uint64_t words_ = 0;
  ScanCursor cursor_;
  std::vector<std::vector<MinMax>> levels_;  // [level][bucket * channels_ + channel]
  std::vector<uint64_t> bucket_word_;        // the first word of each level-0 bucket
};

template <typename Fn>
void Summary::ForEachSample(const uint32_t* words, uint64_t first, uint64_t end, Fn&& fn) const {
  if (end > Scans()) end = Scans();
  if (first >= end) return;
  const uint64_t bucket = first / kBaseScans;
  ScanCursor c;
  c.scan = bucket * kBaseScans;
  const auto channels = static_cast<int32_t>(channels_);
  for (uint64_t i = bucket_word_[bucket]; i < words_; ++i) {
    const uint32_t w = words[i];
    const int32_t ch = c.Step(w, channels);
    if (c.scan >= end) break;
    if (ch >= 0 && c.scan >= first) fn(c.scan, static_cast<uint32_t>(ch), static_cast<int16_t>(w & 0xFFFFu));
  }
}

}  // namespace logview
