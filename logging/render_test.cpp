// Tests of the text log formats: the worked six-word buffer byte for byte, a
// table of edge cases per format, the helpers, and a comparison against a
// slow reference renderer written straight from the format rules.
#include "logging/render.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "logging/log_format.h"

namespace logging {
namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t kInvalid = 0x80000000u;

// A valid sample word from its fields.
uint32_t W(uint32_t ch, uint32_t counts, uint32_t gain = 0, uint32_t top = 0) {
  // Only counts is masked, so callers keep ch below 8 and gain below 16 or the fields spill into
  // their neighbours. Example: W(1, 0xFFFF, 1) gives 0x0011FFFF, the second word of kExample,
  // whose counts field reads as -1.
  return (top << 24) | (ch << 20) | (gain << 16) | (counts & 0xFFFFu);
}

// The words as the little-endian bytes of a buffer, exactly sized so that the
// address sanitizer sees any read past the end.
std::vector<unsigned char> Bytes(const Words& words) {
  // Byte k of word i holds bits 8k to 8k+7, which is the little-endian order RenderBuffer reads.
  // Example: 0x00001234 becomes 34 12 00 00.
  std::vector<unsigned char> b(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<unsigned char>(words[i] >> (8 * k));
  }
  return b;
}

// Each call renders into a new string, so reuse of one output string is not exercised here. The
// state is passed by reference so that callers can chain buffers.
std::string Render(LogRenderState& st, int32_t format, const Words& words) {
  const std::vector<unsigned char> b = Bytes(words);
  std::string out;
  RenderBuffer(st, out, format, b.data(), static_cast<uint32_t>(b.size()));
  return out;
}

// A default state: LineNum 0, both history channels -2 (no reference) and all eight slots empty.
std::string Render(int32_t format, const Words& words) {
  LogRenderState st;
  return Render(st, format, words);
}

// Builds expected text from byte values, so bytes such as 0x97, the Clear All filler, are spelled
// out without string-literal escapes.
std::string FromBytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Lines of a text, each without its CR LF; fails the test on a line that
// does not end in CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t e = text.find("\r\n", start);
    if (e == std::string::npos) {
      ADD_FAILURE() << "text does not end in CR LF: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, e - start));
    start = e + 2;
  }
  return lines;
}

// One filler column, a space and four 0x97 bytes, as the Clear All templates hold it.
const std::string kFill = FromBytes({0x20, 0x97, 0x97, 0x97, 0x97});

// A Clear All line: counter, TAB and 16 columns, filler except the given ones.
std::string ClearLine(const std::string& counter, const std::map<int, std::string>& cols) {
  // The line is returned without its CR LF, which callers append. Each map entry replaces the 5
  // bytes of its column, and columns run from 0 to 15.
  std::string s = counter + "\t";
  for (int j = 0; j < 16; ++j) {
    auto it = cols.find(j);
    s += it == cols.end() ? kFill : it->second;
  }
  return s;
}

// ------------------------------------------------------------ worked example

const Words kExample = {0x00001234, 0x0011FFFF, 0x00208000, 0x80000005, 0x05307FFF, 0x00300001};

TEST(RenderExample, SingleSample) {
  // The channel check compares each word with the word two back. The fifth word (channel 3) sees
  // channel 2 two back, and (3 - 2) & 7 is 1, so it starts with 1. The sixth sees the invalid word
  // two back, which gives no reference, so it starts with 0.
  const std::string out = Render(kFormatSingleSample, kExample);
  EXPECT_EQ(out,
            "0,\"00001234\",0,0,\"00\",4660\r\n"
            "0,\"0011FFFF\",1,1,\"00\",-1\r\n"
            "0,\"00208000\",2,0,\"00\",-32768\r\n"
            "0,\"80000005\",-1\r\n"
            "1,\"05307FFF\",3,0,\"05\",32767\r\n"
            "0,\"00300001\",3,0,\"00\",1\r\n");
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u);
  // The invalid line in full: 17 bytes, all 32 raw bits in hex, bit 31 included, then -1 for the
  // channel.
  EXPECT_EQ(lines[3] + "\r\n", FromBytes({0x30, 0x2C, 0x22, 0x38, 0x30, 0x30, 0x30, 0x30, 0x30,
                                          0x30, 0x35, 0x22, 0x2C, 0x2D, 0x31, 0x0D, 0x0A}));
  // A 29-byte line, CR LF included: top byte 05, gain 0 and counts 32767 from 0x05307FFF.
  EXPECT_EQ(lines[4] + "\r\n",
            FromBytes({0x31, 0x2C, 0x22, 0x30, 0x35, 0x33, 0x30, 0x37, 0x46, 0x46,
                       0x46, 0x22, 0x2C, 0x33, 0x2C, 0x30, 0x2C, 0x22, 0x30, 0x35,
                       0x22, 0x2C, 0x33, 0x32, 0x37, 0x36, 0x37, 0x0D, 0x0A}));
}

TEST(RenderExample, AllChannels) {
  LogRenderState st;
  // The invalid word flushes the row of channels 0 to 2 and takes row number 1. The second channel
  // 3 word repeats a filled slot and so starts row 3. The end of the buffer flushes that last row.
  const std::string out = Render(st, kFormatAllChannels, kExample);
  EXPECT_EQ(out,
            "0,4660,-1,-32768,,,,,\r\n"
            "1,INVALID,5\r\n"
            "2,,,,32767,,,,\r\n"
            "3,,,,1,,,,\r\n");
  // The first row byte for byte: 21 bytes, then CR LF.
  EXPECT_EQ(out.substr(0, 23),
            FromBytes({0x30, 0x2C, 0x34, 0x36, 0x36, 0x30, 0x2C, 0x2D, 0x31, 0x2C, 0x2D, 0x33,
                       0x32, 0x37, 0x36, 0x38, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x0D, 0x0A}));
  // A following buffer continues with row number 4.
  EXPECT_EQ(Render(st, kFormatAllChannels, {W(0, 7)}), "4,7,,,,,,,\r\n");
}

TEST(RenderExample, ClearAll) {
  // Word 2 (channel 2) has channel 0 two back, so the marker goes in column 1. Word 4 (channel 3)
  // has channel 2 two back, so the expected column is its own and the value covers the marker.
  // Word 5 has the invalid word two back, so it has no marker.
  const std::string out = Render(kFormatClearAll, kExample);
  const std::string expected = ClearLine("0", {{0, " 1234"}}) + "\r\n" +
                               ClearLine("1", {{1, "-0001"}}) + "\r\n" +
                               ClearLine("2", {{1, " ????"}, {2, "-8000"}}) + "\r\n" +
                               "3\t\r\n" +
                               ClearLine("4", {{3, " 7FFF"}}) + "\r\n" +
                               ClearLine("5", {{3, " 0001"}}) + "\r\n";
  EXPECT_EQ(out, expected);
  std::string third = FromBytes({0x32, 0x09, 0x20, 0x97, 0x97, 0x97, 0x97, 0x20, 0x3F, 0x3F, 0x3F,
                                 0x3F, 0x2D, 0x38, 0x30, 0x30, 0x30});
  for (int i = 0; i < 13; ++i) third += FromBytes({0x20, 0x97, 0x97, 0x97, 0x97});
  third += FromBytes({0x0D, 0x0A});
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2] + "\r\n", third);
  // One counter digit, the TAB, 16 columns of 5 bytes and CR LF.
  EXPECT_EQ(third.size(), 2u + 80u + 2u);
}

// ------------------------------------------------------------ edge-case table

struct Case {
  // Used both in the generated test name (through CaseName) and in failure messages.
  const char* name;
  int32_t format;
  int32_t start_line;           // LineNum before the first buffer
  std::vector<Words> buffers;   // rendered in order with one state
  std::vector<std::string> expected;  // the text of each buffer
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping its
// buffers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every line gets CR LF, the last one included. An empty list gives an empty string, which is what
// a buffer with no lines should render to.
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

std::vector<Case> SingleSampleCases() {
  // History reads only the channel bits 20 to 22: 0x00B00000 is channel 3. 0x12A5C3E7 gives
  // channel 2, gain 5, top byte 12 and counts 0xC3E7, which is -15385 as a signed 16-bit value. In
  // "invalid word in the history", word 3 compares with channel 1 two back (1), word 4 sees the
  // invalid word (0), and word 5 sees channel 2 (1).
  return {
      {"first two words have no reference", kFormatSingleSample, 0,
       {{W(1, 0), W(2, 0), W(2, 0)}},
       {Join({"0,\"00100000\",1,0,\"00\",0", "0,\"00200000\",2,0,\"00\",0",
              "1,\"00200000\",2,0,\"00\",0"})}},
      {"channels 0,5,1", kFormatSingleSample, 0,
       {{W(0, 1), W(5, 2), W(1, 3)}},
       {Join({"0,\"00000001\",0,0,\"00\",1", "0,\"00500002\",5,0,\"00\",2",
              "1,\"00100003\",1,0,\"00\",3"})}},
      {"channels 0,0,1,1,2,2", kFormatSingleSample, 0,
       {{W(0, 0), W(0, 0), W(1, 0), W(1, 0), W(2, 0), W(2, 0)}},
       {Join({"0,\"00000000\",0,0,\"00\",0", "0,\"00000000\",0,0,\"00\",0",
              "1,\"00100000\",1,0,\"00\",0", "1,\"00100000\",1,0,\"00\",0",
              "1,\"00200000\",2,0,\"00\",0", "1,\"00200000\",2,0,\"00\",0"})}},
      {"channel 0 after channel 7 two back", kFormatSingleSample, 0,
       {{W(7, 0), W(3, 0), W(0, 0)}},
       {Join({"0,\"00700000\",7,0,\"00\",0", "0,\"00300000\",3,0,\"00\",0",
              "1,\"00000000\",0,0,\"00\",0"})}},
      {"invalid word in the history", kFormatSingleSample, 0,
       {{W(0, 0), W(1, 0), 0x80000005u, W(2, 0), W(3, 0), W(3, 0)}},
       {Join({"0,\"00000000\",0,0,\"00\",0", "0,\"00100000\",1,0,\"00\",0", "0,\"80000005\",-1",
              // compared with the word before the invalid one
              "1,\"00200000\",2,0,\"00\",0",
              // the invalid word two back: no reference
              "0,\"00300000\",3,0,\"00\",0", "1,\"00300000\",3,0,\"00\",0"})}},
      {"invalid line keeps bit 31 and all digits", kFormatSingleSample, 0,
       {{0x80000000u, 0xFFFFFFFFu, 0x8ABCDEF0u}},
       {Join({"0,\"80000000\",-1", "0,\"FFFFFFFF\",-1", "0,\"8ABCDEF0\",-1"})}},
      {"bit 23, gain 15 and top byte", kFormatSingleSample, 0,
       {{0x00B00000u, 0x000F0000u, 0x7F000000u, 0x12A5C3E7u}},
       {Join({"0,\"00B00000\",3,0,\"00\",0", "0,\"000F0000\",0,15,\"00\",0",
              "0,\"7F000000\",0,0,\"7F\",0", "0,\"12A5C3E7\",2,5,\"12\",-15385"})}},
      {"counts forms", kFormatSingleSample, 0,
       {{W(0, 0), W(0, 9), W(0, 10), W(0, 99), W(0, 100), W(0, 999), W(0, 1000), W(0, 9999),
         W(0, 10000), W(0, 32767), W(0, 0x8000), W(0, 0xFFFF), W(0, 0xFFF6), W(0, 0xFF9C),
         W(0, 0xD8F0)}},
       {Join({"0,\"00000000\",0,0,\"00\",0", "0,\"00000009\",0,0,\"00\",9",
              "0,\"0000000A\",0,0,\"00\",10", "0,\"00000063\",0,0,\"00\",99",
              "0,\"00000064\",0,0,\"00\",100", "0,\"000003E7\",0,0,\"00\",999",
              "0,\"000003E8\",0,0,\"00\",1000", "0,\"0000270F\",0,0,\"00\",9999",
              "0,\"00002710\",0,0,\"00\",10000", "0,\"00007FFF\",0,0,\"00\",32767",
              "0,\"00008000\",0,0,\"00\",-32768", "0,\"0000FFFF\",0,0,\"00\",-1",
              "0,\"0000FFF6\",0,0,\"00\",-10", "0,\"0000FF9C\",0,0,\"00\",-100",
              "0,\"0000D8F0\",0,0,\"00\",-10000"})}},
      {"history carried across buffers", kFormatSingleSample, 0,
       {{W(4, 0)}, {W(6, 0)}, {W(5, 0)}},
       {Join({"0,\"00400000\",4,0,\"00\",0"}), Join({"0,\"00600000\",6,0,\"00\",0"}),
        Join({"1,\"00500000\",5,0,\"00\",0"})}},
  };
}

std::vector<Case> AllChannelsCases() {
  // A row holds values by channel, not by arrival: "2,0,1" gives one row, and a scan cut by a
  // buffer end continues in the next row with channels 0 and 1 first. Slots start empty in each
  // buffer because RenderAll flushes at its end. The row number is advanced through uint32_t, so
  // 2147483647 is followed by -2147483648.
  return {
      {"channels 0,0 then the end", kFormatAllChannels, 0,
       {{W(0, 5), W(0, 6)}},
       {Join({"0,5,,,,,,,", "1,6,,,,,,,"})}},
      {"channels 2,0,1 give one row", kFormatAllChannels, 0,
       {{W(2, 20), W(0, 0), W(1, 0xFFFF)}},
       {Join({"0,0,-1,20,,,,,"})}},
      {"full scan", kFormatAllChannels, 0,
       {{W(0, 0), W(1, 1), W(2, 2), W(3, 3), W(4, 4), W(5, 5), W(6, 6), W(7, 7), W(0, 8)}},
       {Join({"0,0,1,2,3,4,5,6,7", "1,8,,,,,,,"})}},
      {"consecutive invalid words", kFormatAllChannels, 0,
       {{W(0, 1), 0x80000001u, 0x80000002u, 0x80000003u, W(1, 2)}},
       {Join({"0,1,,,,,,,", "1,INVALID,1", "2,INVALID,2", "3,INVALID,3", "4,,2,,,,,,"})}},
      {"buffer starting with an invalid word", kFormatAllChannels, 0,
       {{0x80000005u, W(3, 3)}},
       {Join({"0,INVALID,5", "1,,,,3,,,,"})}},
      {"INVALID values in shortest hex", kFormatAllChannels, 0,
       {{0x80000000u, 0xFFFFFFFFu, 0x80000005u, 0x800000A0u, 0x80100000u}},
       {Join({"0,INVALID,0", "1,INVALID,7FFFFFFF", "2,INVALID,5", "3,INVALID,A0",
              "4,INVALID,100000"})}},
      {"scan cut by a buffer end", kFormatAllChannels, 0,
       {{W(0, 0), W(1, 1), W(2, 2), W(3, 3), W(4, 4)},
        {W(5, 5), W(6, 6), W(7, 7), W(0, 10), W(1, 11)}},
       {Join({"0,0,1,2,3,4,,,"}), Join({"1,10,11,,,,5,6,7"})}},
      {"scan cut by a buffer end, rows end at repeats", kFormatAllChannels, 0,
       {{W(0, 0), W(1, 1), W(2, 2)}, {W(3, 3), W(0, 4), W(1, 5), W(2, 6), W(3, 7), W(0, 8)}},
       {Join({"0,0,1,2,,,,,"}), Join({"1,4,5,6,3,,,,", "2,8,,,7,,,,"})}},
      {"row numbers carried across buffers", kFormatAllChannels, 41,
       {{W(0, 1)}, {0x80000009u}, {W(7, 2)}},
       {Join({"41,1,,,,,,,"}), Join({"42,INVALID,9"}), Join({"43,,,,,,,,2"})}},
      {"row number wraps to the most negative", kFormatAllChannels, 2147483647,
       {{W(0, 1), W(0, 2), 0x80000001u}},
       {Join({"2147483647,1,,,,,,,", "-2147483648,2,,,,,,,", "-2147483647,INVALID,1"})}},
      {"counts extremes and bit 23", kFormatAllChannels, 0,
       {{0x00B08000u, W(0, 0x7FFF), W(1, 0), W(2, 9)}},
       {Join({"0,32767,0,9,-32768,,,,"})}},
  };
}

std::vector<Case> ClearAllCases() {
  // The counter is the line number in upper-case hex, shortest form, read as unsigned: -1 prints
  // FFFFFFFF and then wraps to 0. Starting at 9 (not a multiple of 16) checks that the first line
  // builds the counter even off a 16-line boundary. 255 to 256 checks the length change at a
  // boundary.
  return {
      {"counter 9 and A", kFormatClearAll, 9,
       {{0x80000000u, 0x80000000u}},
       {"9\t\r\nA\t\r\n"}},
      {"counter FF and 100", kFormatClearAll, 255,
       {{0x80000000u, 0x80000000u}},
       {"FF\t\r\n100\t\r\n"}},
      {"counter wraps to 80000000", kFormatClearAll, 2147483647,
       {{0x80000000u, W(0, 0)}},
       {"7FFFFFFF\t\r\n" + ClearLine("80000000", {{0, " 0000"}}) + "\r\n"}},
      {"counter FFFFFFFF then 0", kFormatClearAll, -1,
       {{0x80000000u, 0x80000000u}},
       {"FFFFFFFF\t\r\n0\t\r\n"}},
      {"value forms", kFormatClearAll, 0,
       {{W(0, 0x0000), W(0, 0x7FFF), W(0, 0x8000), W(0, 0xFFFF), W(0, 0x00AB)}},
       {ClearLine("0", {{0, " 0000"}}) + "\r\n" + ClearLine("1", {{0, " 7FFF"}}) + "\r\n" +
        // from the third line on, channel 0 two back expects column 1
        ClearLine("2", {{0, "-8000"}, {1, " ????"}}) + "\r\n" +
        ClearLine("3", {{0, "-0001"}, {1, " ????"}}) + "\r\n" +
        ClearLine("4", {{0, " 00AB"}, {1, " ????"}}) + "\r\n"}},
      {"channel 7 two back expects column 0", kFormatClearAll, 0,
       {{W(7, 1), W(2, 2), W(3, 3), W(0, 4)}},
       {ClearLine("0", {{7, " 0001"}}) + "\r\n" + ClearLine("1", {{2, " 0002"}}) + "\r\n" +
        ClearLine("2", {{0, " ????"}, {3, " 0003"}}) + "\r\n" +
        ClearLine("3", {{3, " ????"}, {0, " 0004"}}) + "\r\n"}},
      {"invalid word in the history", kFormatClearAll, 0,
       {{W(0, 0), W(1, 0), 0x80000001u, W(5, 0), W(6, 0), W(6, 0)}},
       {ClearLine("0", {{0, " 0000"}}) + "\r\n" + ClearLine("1", {{1, " 0000"}}) + "\r\n" +
        "2\t\r\n" + ClearLine("3", {{2, " ????"}, {5, " 0000"}}) + "\r\n" +
        ClearLine("4", {{6, " 0000"}}) + "\r\n" +
        // expected channel 6 is the word's own: the value wins, no marker
        ClearLine("5", {{6, " 0000"}}) + "\r\n"}},
      {"counter and history carried across buffers", kFormatClearAll, 0,
       {{W(4, 0)}, {W(1, 0)}, {W(6, 0)}},
       {ClearLine("0", {{4, " 0000"}}) + "\r\n", ClearLine("1", {{1, " 0000"}}) + "\r\n",
        ClearLine("2", {{5, " ????"}, {6, " 0000"}}) + "\r\n"}},
  };
}

class RenderCases : public ::testing::TestWithParam<Case> {};

TEST_P(RenderCases, ProducesExpectedText) {
  const Case& c = GetParam();
  // The state is kept across a case's buffers, so history, LineNum and any row number carry over,
  // just as for one writer.
  ASSERT_EQ(c.buffers.size(), c.expected.size());
  LogRenderState st;
  st.LineNum = c.start_line;
  for (size_t i = 0; i < c.buffers.size(); ++i) {
    EXPECT_EQ(Render(st, c.format, c.buffers[i]), c.expected[i]) << c.name << ", buffer " << i;
  }
}

// gtest parameter names may contain only letters, digits and underscores, so every other character
// of the format name and case name becomes an underscore.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string s = std::string(FormatName(info.param.format)) + "_" + info.param.name;
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(SingleSample, RenderCases, ::testing::ValuesIn(SingleSampleCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(AllChannels, RenderCases, ::testing::ValuesIn(AllChannelsCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ClearAll, RenderCases, ::testing::ValuesIn(ClearAllCases()), CaseName);

// ------------------------------------------------------------ scans

Words Scan(int channels, int words) {
  // Word i is channel i % channels with counts i. Counts stay within 16 bits only below 65536
  // words, which every caller keeps.
  Words w;
  for (int i = 0; i < words; ++i) w.push_back(W(static_cast<uint32_t>(i % channels), i));
  return w;
}

TEST(RenderScan, SteadyScanGivesChOkZeroForEveryChannelCount) {
  for (int n = 1; n <= 8; ++n) {
    // In an n-channel scan the word two back is two channels back modulo n. For n from 1 to 8 that
    // is never one channel back modulo 8: for n = 8, channel 0 sees channel 6, and (0 - 6) & 7 is
    // 2. So every line starts with 0. 4n + 3 words cover four whole scans and part of a fifth.
    const std::vector<std::string> lines = Lines(Render(kFormatSingleSample, Scan(n, 4 * n + 3)));
    ASSERT_EQ(lines.size(), static_cast<size_t>(4 * n + 3)) << n << " channels";
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, 2), "0,") << n << " channels, line " << i;
    }
  }
}

// Column of the " ????" marker in a Clear All line, or -1.
int MarkerColumn(const std::string& line) {
  const size_t tab = line.find('\t');
  for (int j = 0; j < 16; ++j) {
    if (line.compare(tab + 1 + 5 * static_cast<size_t>(j), 5, " ????") == 0) return j;
  }
  return -1;
}

TEST(RenderScan, ClearAllMarkerInEightChannelScan) {
  const std::vector<std::string> lines = Lines(Render(kFormatClearAll, Scan(8, 40)));
  ASSERT_EQ(lines.size(), 40u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int ch = static_cast<int>(i % 8);
    // From the third line on: the column of the previous word's channel.
    const int expected = i < 2 ? -1 : (ch + 7) % 8;
    EXPECT_EQ(MarkerColumn(lines[i]), expected) << "line " << i;
    // Counter in hex: one digit up to line 15, two from line 16.
    EXPECT_EQ(lines[i].size(), (i < 16 ? 1u : 2u) + 1 + 80) << "line " << i;
  }
  // The line of a channel 5 word has the marker in column 4.
  EXPECT_EQ(MarkerColumn(lines[13]), 4);
}

TEST(RenderScan, ClearAllMarkerInThreeChannelScan) {
  // With 3 channels, word i - 2 is channel (ch + 1) % 3, so channels 0, 1 and 2 get markers in
  // columns 2, 3 and 1. Column 3 is outside the scan's own channels.
  const std::vector<std::string> lines = Lines(Render(kFormatClearAll, Scan(3, 30)));
  ASSERT_EQ(lines.size(), 30u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int ch = static_cast<int>(i % 3);
    const int two_back = (ch + 1) % 3;  // channel of word i-2 in a 3-channel scan
    int expected = i < 2 ? -1 : (two_back + 1) % 8;
    if (expected == ch) expected = -1;  // the value wins over the marker
    EXPECT_EQ(MarkerColumn(lines[i]), expected) << "line " << i;
    if (ch == 1 && i >= 4) {
      EXPECT_EQ(MarkerColumn(lines[i]), 3) << "line " << i;
    }
  }
}

TEST(RenderScan, ClearAllChannelSevenValueAndHighColumnsFiller) {
  // Column 7 starts 35 bytes into the columns, after the one-digit counter and the TAB. Columns 8
  // to 15 can never hold a value because the channel has only 3 bits.
  const std::vector<std::string> lines = Lines(Render(kFormatClearAll, {W(7, 0x1234)}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(2 + 35, 5), " 1234");
  for (int j = 8; j < 16; ++j) {
    EXPECT_EQ(lines[0].substr(2 + 5 * static_cast<size_t>(j), 5), kFill) << "column " << j;
  }
}

// ------------------------------------------------------------ buffer sizes and reuse

TEST(RenderBufferSize, PartialWordsAreNotRead) {
  // Only size / 4 whole words are rendered; a 1 to 3 byte tail is ignored. The words are channels
  // 1, 2 and 3 with no repeat, so All Channels gives one row however many of them are present.
  const std::vector<unsigned char> bytes = Bytes({W(1, 1), W(2, 2), W(3, 3)});
  struct Row {
    uint32_t size;
    size_t lines;
  };
  const Row rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {11, 2}, {12, 3}};
  for (int32_t format : {kFormatSingleSample, kFormatAllChannels, kFormatClearAll}) {
    for (const Row& r : rows) {
      // Copy exactly size bytes so that a read of the partial tail is caught.
      std::vector<unsigned char> buf(bytes.begin(), bytes.begin() + r.size);
      LogRenderState st;
      std::string out = "left over";
      RenderBuffer(st, out, format, buf.data(), r.size);
      // All Channels gives one row of up to three channels.
      const size_t want = format == kFormatAllChannels ? (r.lines ? 1u : 0u) : r.lines;
      EXPECT_EQ(Lines(out).size(), want) << FormatName(format) << ", size " << r.size;
      // Below one whole word, out is cleared (its old text removed) and the state is left as it
      // was.
      if (r.size < 4) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(st.LineNum, 0);
        EXPECT_EQ(st.Ch1Back, -2);
      }
    }
  }
}

TEST(RenderBufferSize, SevenBytesRenderOneWord) {
  // The last three bytes form no whole word and are ignored; the first four are 0x00001234 in
  // little-endian order.
  const std::vector<unsigned char> b = {0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  LogRenderState st;
  std::string out;
  RenderBuffer(st, out, kFormatSingleSample, b.data(), 7);
  EXPECT_EQ(out, "0,\"00001234\",0,0,\"00\",4660\r\n");
}

TEST(RenderBufferSize, OtherFormatsGiveNothing) {
  const std::vector<unsigned char> b = Bytes(kExample);
  // Any format other than Single Sample, All Channels and Clear All clears out and leaves the
  // state as it was.
  for (int32_t format : {int32_t{kFormatNone}, int32_t{kFormatRaw}, int32_t{5}, int32_t{-1}}) {
    LogRenderState st;
    std::string out = "stale";
    RenderBuffer(st, out, format, b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_TRUE(out.empty()) << format;
    EXPECT_EQ(st.LineNum, 0);
  }
}

TEST(RenderBufferReuse, NoTextLeaksFromThePreviousBuffer) {
  // A long Clear All text, then short texts of every format, into one string.
  Words big = Scan(8, 3000);
  std::string out;
  {
    LogRenderState st;
    const std::vector<unsigned char> b = Bytes(big);
    RenderBuffer(st, out, kFormatClearAll, b.data(), static_cast<uint32_t>(b.size()));
    // Each valid Clear All line holds 80 column bytes plus counter, TAB and CR LF.
    ASSERT_GT(out.size(), 3000u * 80u);
  }
  const std::vector<unsigned char> small = Bytes({W(2, 3)});
  const std::string want[] = {"0,\"00200003\",2,0,\"00\",3\r\n", "0,,,3,,,,,\r\n",
                              ClearLine("0", {{2, " 0003"}}) + "\r\n"};
  const int32_t formats[] = {kFormatSingleSample, kFormatAllChannels, kFormatClearAll};
  for (int i = 0; i < 3; ++i) {
    LogRenderState st;
    RenderBuffer(st, out, formats[i], small.data(), static_cast<uint32_t>(small.size()));
    EXPECT_EQ(out, want[i]) << FormatName(formats[i]);
    // strlen equal to size shows that no zero byte from the string's growth is left inside the
    // text.
    EXPECT_EQ(std::strlen(out.c_str()), out.size());
  }
  LogRenderState st;
  // Two bytes hold no whole word, so the reused string is emptied.
  RenderBuffer(st, out, kFormatSingleSample, small.data(), 2);
  EXPECT_TRUE(out.empty());
}

TEST(RenderState, AllChannelsLeavesHistoryAndEmptiesSlots) {
  LogRenderState st;
  // RenderAll only reads Ch2Back and never moves the history, so both history channels stay at -2.
  // The end flush empties the slots after taking row 0.
  Render(st, kFormatAllChannels, {W(0, 1), W(1, 2), W(2, 3)});
  EXPECT_EQ(st.Ch1Back, -2);
  EXPECT_EQ(st.Ch2Back, -2);
  EXPECT_FALSE(RowHasData(st));
  EXPECT_EQ(st.LineNum, 1);
  // Single Sample after it still finds no reference for its first two words.
  EXPECT_EQ(Render(st, kFormatSingleSample, {W(1, 0), W(2, 0), W(2, 0)}),
            Join({"0,\"00100000\",1,0,\"00\",0", "0,\"00200000\",2,0,\"00\",0",
                  "1,\"00200000\",2,0,\"00\",0"}));
  EXPECT_EQ(st.LineNum, 1);  // Single Sample does not count lines
  EXPECT_EQ(st.Ch1Back, 2);
  EXPECT_EQ(st.Ch2Back, 2);
}

// ------------------------------------------------------------ helpers

TEST(RenderHelpers, HexDigit) {
  const char* digits = "0123456789ABCDEF";
  // Only the low 4 bits count, so v and v + 16 give the same digit.
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(HexDigit(static_cast<uint8_t>(v)), digits[v & 15]) << v;
  }
}

TEST(RenderHelpers, CheckChannel) {
  struct Row {
    int32_t ch2back;
    uint32_t word;
    int32_t ch;
    int32_t ok;
  };
  // The channel comes from bits 20 to 22 only: 0x00B00000 is 3 and 0x7FFFFFFF is 7. ChOK is 1 when
  // the channel is one more than Ch2Back modulo 8, so 0 after 7 counts. A reference of -2 always
  // gives 0.
  const Row rows[] = {
      {-2, W(0, 0), 0, 0}, {-2, W(1, 0), 1, 0}, {0, W(1, 0), 1, 1},  {0, W(0, 0), 0, 0},
      {0, W(2, 0), 2, 0},  {7, W(0, 0), 0, 1},  {6, W(7, 0), 7, 1},  {1, W(0, 0), 0, 0},
      {3, 0x00B00000u, 3, 0}, {2, 0x00B00000u, 3, 1}, {5, 0x7FFFFFFFu, 7, 0}, {6, 0x7FFFFFFFu, 7, 1},
  };
  for (const Row& r : rows) {
    LogRenderState st;
    st.Ch2Back = r.ch2back;
    CheckChannel(st, r.word);
    EXPECT_EQ(st.Ch, r.ch) << std::hex << r.word;
    EXPECT_EQ(st.ChOK, r.ok) << std::hex << r.word << " after " << r.ch2back;
  }
}

TEST(RenderHelpers, RowsAndInvalidRows) {
  LogRenderState st;
  EXPECT_FALSE(RowHasData(st));
  std::string out = "x";
  // FlushRow appends to out rather than replacing it, and it numbers and writes a row even when
  // every slot is empty.
  FlushRow(st, out);  // an empty row is still a row line of 8 commas
  EXPECT_EQ(out, "x0,,,,,,,,\r\n");
  st.ChSlots[7] = -32768;
  EXPECT_TRUE(RowHasData(st));
  st.ChSlots[0] = 0;
  // 123456 is outside the -99999 to 99999 range of the short formatter, so PutRow falls back to
  // the full int32 formatter.
  st.ChSlots[3] = 123456;  // wider than any sample: still written in full
  FlushRow(st, out);
  EXPECT_EQ(out, "x0,,,,,,,,\r\n1,0,,,123456,,,,-32768\r\n");
  EXPECT_FALSE(RowHasData(st));
  // Bit 31 is masked off before formatting, so 0xFFFFFFFF prints as 7FFFFFFF.
  AddInvalidRow(st, 0xFFFFFFFFu, out);
  EXPECT_EQ(out, "x0,,,,,,,,\r\n1,0,,,123456,,,,-32768\r\n2,INVALID,7FFFFFFF\r\n");
  EXPECT_EQ(st.LineNum, 3);
  // The most negative int32 is written as -2147483647 - 1 because the literal 2147483648 does not
  // fit in an int. The INVALID line prints it in full, and LineNum then steps to -2147483647.
  st.LineNum = -2147483647 - 1;
  out.clear();
  AddInvalidRow(st, 0x80000000u, out);
  EXPECT_EQ(out, "-2147483648,INVALID,0\r\n");
  EXPECT_EQ(st.LineNum, -2147483647);
}

// ------------------------------------------------------------ reference renderer

// Written from the format rules, one field at a time, for clarity not speed.
struct RefState {
  int32_t line = 0;
  int32_t ch1 = -2;
  int32_t ch2 = -2;
  // Mirrors LogRenderState without Ch and ChOK, which the comparison does not check.
  int32_t slots[8] = {kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,
                      kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
};

// Every value goes through long long, so a uint32_t is printed unsigned and a negative int32 is
// printed signed.
std::string Fmt(const char* f, long long v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

void RefFlush(RefState& s, std::vector<std::string>& lines) {
  std::string l = Fmt("%lld", s.line);
  // Each of the eight slots adds its comma, and a filled slot adds its value too. Every slot is
  // emptied, and the row number wraps through uint32_t as PutRow's does.
  for (int32_t& v : s.slots) {
    l += ",";
    if (v != kEmptySlot) l += Fmt("%lld", v);
    v = kEmptySlot;
  }
  lines.push_back(l);
  s.line = static_cast<int32_t>(static_cast<uint32_t>(s.line) + 1u);
}

std::string RefRender(RefState& s, int32_t format, const std::vector<unsigned char>& bytes) {
  std::vector<std::string> lines;
  // Only whole words are read; a 1 to 3 byte tail is skipped, as in RenderBuffer.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const uint32_t w = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                       (static_cast<uint32_t>(bytes[i + 3]) << 24);
    const bool invalid = (w >> 31) != 0;
    const int32_t ch = invalid ? -2 : static_cast<int32_t>((w >> 20) % 8);
    const int32_t counts = static_cast<int16_t>(w & 0xFFFF);
    const bool has_ref = s.ch2 >= 0;
    // Adding 8 and taking % 8 again turns C++'s negative remainder into 0 to 7. Example: ch 0 with
    // ch2 7 gives -7 % 8 = -7, then 1, so ok. For an invalid word the result goes unused.
    const int ok = has_ref && ((ch - s.ch2) % 8 + 8) % 8 == 1 ? 1 : 0;
    if (format == kFormatSingleSample) {
      if (invalid) {
        lines.push_back("0,\"" + Fmt("%08llX", w) + "\",-1");
      } else {
        lines.push_back(Fmt("%lld", ok) + ",\"" + Fmt("%08llX", w) + "\"," + Fmt("%lld", ch) +
                        "," + Fmt("%lld", (w >> 16) % 16) + ",\"" + Fmt("%02llX", w >> 24) +
                        "\"," + Fmt("%lld", counts));
      }
    } else if (format == kFormatAllChannels) {
      bool any = false;
      for (int32_t v : s.slots) any = any || v != kEmptySlot;
      if (invalid) {
        if (any) RefFlush(s, lines);
        lines.push_back(Fmt("%lld", s.line) + ",INVALID," + Fmt("%llX", w & 0x7FFFFFFF));
        s.line = static_cast<int32_t>(static_cast<uint32_t>(s.line) + 1u);
      } else {
        if (s.slots[ch] != kEmptySlot) RefFlush(s, lines);
        s.slots[ch] = counts;
      }
      // This skips the history update, matching RenderAll, which leaves Ch1Back and Ch2Back
      // untouched.
      continue;  // no history in All Channels
    } else {
      // The line is formatted as uint32_t, so a negative LineNum prints as 8 hex digits.
      std::string l = Fmt("%llX", static_cast<uint32_t>(s.line)) + "\t";
      if (!invalid) {
        const int expected = has_ref ? (s.ch2 + 1) % 8 : -1;
        for (int j = 0; j < 16; ++j) {
          // The value is tested before the marker, so when the expected column is the word's own
          // column, the value wins.
          if (j == ch) {
            if (w & 0x8000) {
              // A negative count prints its magnitude: 0xFFFF gives -0001 and 0x8000 gives -8000.
              l += "-" + Fmt("%04llX", 0x10000 - (w & 0xFFFF));
            } else {
              l += " " + Fmt("%04llX", w & 0xFFFF);
            }
          } else if (j == expected) {
            l += " ????";
          } else {
            l += kFill;
          }
        }
      }
      lines.push_back(l);
      s.line = static_cast<int32_t>(static_cast<uint32_t>(s.line) + 1u);
    }
    s.ch2 = s.ch1;
    s.ch1 = ch;
  }
  if (format == kFormatAllChannels) {
    bool any = false;
    for (int32_t v : s.slots) any = any || v != kEmptySlot;
    if (any) RefFlush(s, lines);
  }
  return Join(lines);
}

// Random buffers: stretches of scans of 1 to 8 channels, stretches of random
// channels, runs of invalid words, random sizes including partial words;
// the format changes between buffers as it may after a failed Stop.
TEST(RenderReference, RandomBuffersMatchReference) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    RefState ref;
    // Every third seed starts 5000 below the largest int32, so long Clear All buffers can carry
    // the line number past the wrap within the run.
    ref.line = seed % 3 == 0 ? 2147483647 - 5000 : 0;
    LogRenderState st;
    st.LineNum = ref.line;
    std::string out;
    for (int b = 0; b < 12; ++b) {
      // Picks one of three consecutive format codes starting at Single Sample, so the format may
      // change between buffers while the state carries on.
      const int32_t format = kFormatSingleSample + static_cast<int32_t>(rng() % 3);
      // Every fourth buffer has 0 to 7 words, so empty and tiny buffers occur. The others have up
      // to 7680 words and cross many 512-word chunks.
      const uint32_t words = b % 4 == 3 ? rng() % 8 : 1 + rng() % 7680;
      std::vector<unsigned char> bytes;
      const int channels = 1 + static_cast<int>(rng() % 8);
      // One buffer in four has about 30% invalid words; the rest have under 2%.
      const uint32_t invalid_per_mille = rng() % 4 == 0 ? 300 : rng() % 20;
      for (uint32_t i = 0; i < words; ++i) {
        uint32_t w = rng();
        if (rng() % 1000 >= invalid_per_mille) {
          w &= 0x7FFFFFFFu;
          // Even seeds force a steady scan into bits 20 to 22, leaving the other bits random. Odd
          // seeds keep fully random channels.
          if (seed % 2 == 0) {  // a scan with random other fields
            w = (w & ~0x00700000u) | (static_cast<uint32_t>(i % channels) << 20);
          }
        } else {
          w |= 0x80000000u;
        }
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(w >> (8 * k)));
      }
      // A random 0 to 3 byte partial word, which both renderers must ignore.
      const uint32_t tail = rng() % 4;
      for (uint32_t k = 0; k < tail; ++k) bytes.push_back(static_cast<unsigned char>(rng()));
      const std::string want = RefRender(ref, format, bytes);
      RenderBuffer(st, out, format, bytes.data(), static_cast<uint32_t>(bytes.size()));
      // The sizes are compared first, so a mismatch shows up as a length difference before the
      // full texts are dumped.
      ASSERT_EQ(out.size(), want.size()) << "seed " << seed << " buffer " << b;
      ASSERT_EQ(out, want) << "seed " << seed << " buffer " << b;
      ASSERT_EQ(st.LineNum, ref.line);
      ASSERT_EQ(st.Ch1Back, ref.ch1);
      ASSERT_EQ(st.Ch2Back, ref.ch2);
      // Slots end empty after every buffer: All Channels flushes its last row, and the other
      // formats never fill slots.
      ASSERT_FALSE(RowHasData(st));
    }
  }
}

}  // namespace
}  // namespace logging
