// Scans in volts: the cells each word lands in, scans across buffer ends,
// and the CSV text.
#include "logging/volts.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace logging {
namespace {

// The channel goes in bits 20 to 22 and the counts, cast through uint16_t so a negative count
// fills only the low 16 bits, in bits 0 to 15. Bit 16 is set as well, and Feed never reads it.
uint32_t Word(uint32_t channel, int16_t counts) { return (channel << 20) | (1u << 16) | static_cast<uint16_t>(counts); }
constexpr uint32_t kInvalid = 0x80000000u;

// The rows, as text with "-" for an empty cell and the counts otherwise.
std::vector<std::string> Rows(const VoltsLayout& layout, const std::vector<std::vector<uint32_t>>& buffers) {
  ScanAssembler a(layout);
  std::vector<std::string> rows;
  const auto emit = [&](const Scan& s) {
    std::string row = std::to_string(s.index) + ":";
    // Turns volts back into counts, rounding half away from zero. For count -1 at 5 V, -1 * 5 /
    // 32767 V becomes -1.0, then -1.5, which the cast truncates to -1.
    for (const auto& v : s.volts) row += v ? std::to_string(static_cast<int>(*v * 32767.0 / layout.full_scale_volts + (*v < 0 ? -0.5 : 0.5))) + " " : "- ";
    rows.push_back(row);
  };
  // Each buffer is fed on its own, so a scan split between buffers tests the state the assembler
  // keeps. Feed reads bytes lowest first, so these words match only on a little-endian host.
  for (const auto& b : buffers) a.Feed(b.data(), b.size() * 4, emit);
  // Without Finish, the last, partly filled scan of each case would never be emitted.
  a.Finish(emit);
  return rows;
}

TEST(VoltsTest, WordsLandInTheCellOfTheirChannel) {
  struct Case {
    const char* what;
    uint32_t channels;
    std::vector<std::vector<uint32_t>> buffers;
    std::vector<std::string> rows;
  };
  // In the invalid-after-full case, Word(1, 2) makes cell 1 of 2 the last one placed, so kInvalid
  // | 5 flushes scan 0 and takes cell 0 of scan 1.
  const Case cases[] = {
      {"two whole scans", 3, {{Word(0, 1), Word(1, 2), Word(2, 3), Word(0, 4), Word(1, 5), Word(2, 6)}},
       {"0:1 2 3 ", "1:4 5 6 "}},
      {"a scan across a buffer end stays whole", 3, {{Word(0, 1), Word(1, 2)}, {Word(2, 3), Word(0, 4)}},
       {"0:1 2 3 ", "1:4 - - "}},
      {"a missing channel leaves its cell empty", 4, {{Word(0, 1), Word(2, 3), Word(3, 4), Word(1, 5), Word(2, 6)}},
       {"0:1 - 3 4 ", "1:- 5 6 - "}},
      {"an invalid word takes the next cell", 3, {{Word(0, 1), kInvalid, Word(2, 3), Word(0, 4)}},
       {"0:1 - 3 ", "1:4 - - "}},
      {"an invalid word after a full scan starts the next", 2, {{Word(0, 1), Word(1, 2), kInvalid | 5, Word(1, 7)}},
       {"0:1 2 ", "1:- 7 "}},
      {"a channel outside the run ends the scan and is left out", 2, {{Word(0, 1), Word(5, 9), Word(1, 2)}},
       {"0:1 - ", "1:- 2 "}},
      {"one channel", 1, {{Word(0, -1), Word(0, 32767), Word(0, -32768)}}, {"0:-1 ", "1:32767 ", "2:-32768 "}},
      {"bytes short of a word are not read", 2, {{Word(0, 1)}}, {"0:1 - "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rows({c.channels, 5.0, 1000.0}, c.buffers), c.rows);
  }
}

TEST(VoltsTest, CsvRowsHaveTimeThenOneCellPerChannel) {
  EXPECT_EQ(VoltsHeader(3), "time_s,ch0_V,ch1_V,ch2_V\n");
  ScanAssembler a({3, 5.0, 12500.0});
  std::string out;
  const auto emit = [&](const Scan& s) { AppendVoltsRow(s, 12500.0, out); };
  const uint32_t words[] = {Word(0, 32767), Word(1, -32767), Word(2, 0), Word(0, 1), kInvalid, Word(2, -1)};
  a.Feed(words, sizeof words, emit);
  a.Finish(emit);
  // Scan 1 is at 1 / 12500 = 8e-05 s. One count is 5 / 32767 = 0.000152592547 V, cut to seven
  // digits. The invalid word leaves ch1 empty.
  EXPECT_EQ(out, "0,5,-5,0\n8e-05,0.0001525925,,-0.0001525925\n");
}

}  // namespace
}  // namespace logging
