#pragma once
// The five log formats: codes, file-name endings and headers. The writer, the
// renderer, the converter and the tests all take them from here.
#include <cstdint>
#include <string_view>

namespace logging {

enum LogFormatCode : int32_t {
  kFormatNone = 0,
  kFormatRaw = 1,
  kFormatSingleSample = 2,
  kFormatAllChannels = 3,
  kFormatClearAll = 4,
};

// Bit 31 of a sample word marks it invalid; every format writes its own line
// for such a word.
inline constexpr uint32_t kInvalidWordBit = 0x80000000u;
// What the worker writes into each word of a buffer that its transfer did
// not fill (a transfer that ended short): an invalid word with all other
// bits clear, so no format shows it as a sample.
inline constexpr uint32_t kUnfilledWord = kInvalidWordBit;

// File-name ending of a format code; empty for "None" and for codes outside
// 0 to 4 (whose names end with the suffix).
constexpr std::string_view FileNameEnding(int32_t code) {
  switch (code) {
    case kFormatRaw: return " Raw.bin";
    case kFormatSingleSample: return " Single.csv";
    case kFormatAllChannels: return " All.csv";
    case kFormatClearAll: return " Clear All.txt";
    default: return "";
  }
}

// The file's first bytes for a format code (ASCII, so identical in the ANSI
// code page); empty for "None", "Raw" and codes outside 0 to 4.
constexpr std::string_view Header(int32_t code) {
  switch (code) {
    case kFormatSingleSample:
      return "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n";
    case kFormatAllChannels:
      return "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\"\r\n";
    case kFormatClearAll:
      return "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777\r\n";
    default:
      return "";
  }
}

static_assert(Header(kFormatSingleSample).size() == 53);
static_assert(Header(kFormatAllChannels).size() == 56);
static_assert(Header(kFormatClearAll).size() == 50);

// The name of a format code as the window lists it.
constexpr std::string_view FormatName(int32_t code) {
  switch (code) {
    case kFormatNone: return "None";
    case kFormatRaw: return "Raw";
    case kFormatSingleSample: return "Single Sample";
    case kFormatAllChannels: return "All Channels";
    case kFormatClearAll: return "Clear All";
    default: return "";
  }
}

}  // namespace logging
