#pragma once
// Sample words as volts, for analysis tools: the scans of a run's channels
// in volts against time, and their CSV form (`logconvert --format volts`).
//
// A scan is one conversion of each channel, 0 to channels - 1 in order. A
// scan that spans two buffers is kept whole: the assembler carries its state
// from one buffer to the next. A scan ends at a word whose channel is not
// above the last one placed; a valid word lands in the cell of its own
// channel, so a missing channel leaves its cell empty rather than shifting
// the others; an invalid word (bit 31) takes the cell after the last one
// placed and leaves it empty. Scan k is at time k / rate_per_channel_hz.
// Counts become volts as counts * full_scale_volts / 32767.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace logging {

struct VoltsLayout {
  uint32_t channels = 8;            // 1 to 8
  double full_scale_volts = 5.0;    // of the run's range
  double rate_per_channel_hz = 0;   // conversions per second of one channel
};

// One scan: its index and a value per channel, none for an empty cell.
struct Scan {
  uint64_t index = 0;
  std::vector<std::optional<double>> volts;
};

class ScanAssembler {
 public:
  explicit ScanAssembler(const VoltsLayout& layout);

  // Feeds the whole words of size bytes at data; calls emit for every scan
  // the words complete, in order. A word whose channel is outside the run's
  // channels ends the current scan and is left out.
  template <typename Emit>
  void Feed(const void* data, size_t size, Emit&& emit);
  // Ends the last scan, if it holds anything.
  template <typename Emit>
  void Finish(Emit&& emit);

  const VoltsLayout& Layout() const { return layout_; }
  double Volts(int16_t counts) const { return counts * scale_; }

 private:
  template <typename Emit>
  void Flush(Emit& emit);

  VoltsLayout layout_;
  double scale_;
  Scan scan_;
  int32_t last_ = -1;  // the last cell placed in scan_, -1 for none
};

// The CSV in UTF-8 with LF line ends: "time_s,ch0_V,...,chN_V" and one row
// per scan, an empty cell for an invalid word or a missing channel.
std::string VoltsHeader(uint32_t channels);
// Appends the CSV row of scan to out.
void AppendVoltsRow(const Scan& scan, double rate_per_channel_hz, std::string& out);

// ----- implementation -----

inline ScanAssembler::ScanAssembler(const VoltsLayout& layout)
    : layout_(layout), scale_(layout.full_scale_volts / 32767.0) {
  if (layout_.channels < 1) layout_.channels = 1;
  if (layout_.channels > 8) layout_.channels = 8;
  scan_.volts.assign(layout_.channels, std::nullopt);
}

template <typename Emit>
void ScanAssembler::Flush(Emit& emit) {
  if (last_ < 0) return;
  emit(static_cast<const Scan&>(scan_));
  ++scan_.index;
  scan_.volts.assign(layout_.channels, std::nullopt);
  last_ = -1;
}

template <typename Emit>
void ScanAssembler::Feed(const void* data, size_t size, Emit&& emit) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int32_t channels = static_cast<int32_t>(layout_.channels);
  for (size_t at = 0; at + 4 <= size; at += 4) {
    const uint32_t w = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                       static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    if (w & 0x80000000u) {
      // The cell after the last one placed, left empty.
      if (last_ + 1 >= channels) Flush(emit);
      ++last_;
      continue;
    }
    const auto channel = static_cast<int32_t>((w >> 20) & 7);
    if (channel >= channels) {
      Flush(emit);
      continue;
    }
    if (channel <= last_) Flush(emit);
    scan_.volts[static_cast<size_t>(channel)] = Volts(static_cast<int16_t>(w & 0xFFFF));
    last_ = channel;
  }
}

template <typename Emit>
void ScanAssembler::Finish(Emit&& emit) {
  Flush(emit);
}

}  // namespace logging
