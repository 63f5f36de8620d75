#pragma once
// The text log formats read back into sample words, so that every format
// goes through the same summary as Raw. Single Sample lines carry the whole
// word; All Channels rows give each filled slot's channel and counts; Clear
// All lines give the channel
// and counts of a valid word. An invalid word comes back with bit 31 set:
// Single Sample and All Channels keep its other bits, Clear All keeps none.
// The gain bits of All Channels and Clear All words are zero; the run's
// record gives the range.
//
// An All Channels row does not say in which order its words came: a row ends
// only at a repeated channel, an invalid word or a buffer's end, so the rest
// of a scan cut by an invalid word shares a row with the start of the next.
// The channels are scanned in a cycle, so the words are given back in
// cyclic order from the channel after the last one given (an invalid word
// taking one place): the order they came in.
//
// The parser takes the file's bytes after its header in pieces of any size
// (as a growing file gives them) and keeps a cut line for the next piece.
// Not thread-safe; one owner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logview {

class TextLogParser {
 public:
  // format: logging::kFormatSingleSample, kFormatAllChannels or kFormatClearAll.
  // channels: the run's channels, 1 to 8.
  TextLogParser(int32_t format, uint32_t channels) : format_(format), channels_(channels < 1 ? 1 : channels > 8 ? 8 : channels) {}

  // Appends the words of the whole lines in data (and the cut line kept from
  // before) to words; keeps the rest.
  void Feed(const char* data, size_t size, std::vector<uint32_t>& words);
  // Lines that are not of the format (left out), and the first of them.
  uint64_t BadLines() const { return bad_lines_; }
  const std::string& FirstBadLine() const { return first_bad_; }
  // Bytes of a line not yet ended.
  size_t Pending() const { return pending_.size(); }

 private:
  bool ParseLine(const char* line, size_t size, std::vector<uint32_t>& words);
  bool AllLine(const char* line, size_t size, std::vector<uint32_t>& words);

  // Constant after construction.
  int32_t format_;
  uint32_t channels_;
  uint32_t expected_ = 0;  // All Channels: the channel the next row starts at
  std::string pending_;
  uint64_t bad_lines_ = 0;
  std::string first_bad_;
};

}  // namespace logview
