// The fast fill of the conversion stream against its word-by-word definition.
#include "zenvar/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zenvar {
namespace {

struct StreamCase {
  std::string name;
  StreamParams params;
  bool playback = false;
};

TEST(WordSourceTest, FillMakesTheWordsOfWordAtEveryStartAndLength) {
  const std::vector<uint32_t> recorded = {0x00100001u, 0x80000007u, 0x0071FFFFu, 0x00000000u, 0x00258000u};
  const std::vector<StreamCase> cases = {
      {"wave, 1 channel", {Pattern::kWave, 1, 0, 100000, 0}},
      {"wave, 3 channels, range 6", {Pattern::kWave, 3, 6, 12345.5, 0}},
      {"wave, 8 channels", {Pattern::kWave, 8, 1, 1e7, 0}},
      {"wave, 8 channels, every 7th invalid", {Pattern::kWave, 8, 2, 3e6, 7}},
      {"wave, every word invalid", {Pattern::kWave, 2, 0, 1000, 1}},
      {"counter, 8 channels", {Pattern::kCounter, 8, 1, 1e6, 0}},
      {"counter, 5 channels, every 1000th invalid", {Pattern::kCounter, 5, 3, 1e6, 1000}},
      {"playback of 5 words", {Pattern::kWave, 4, 0, 1e6, 0}, true},
      {"playback, every 3rd invalid", {Pattern::kCounter, 8, 0, 1e6, 3}, true},
  };
  // Starts within the first scans, across the counter's 16-bit wrap, far into
  // a run (where the phase arithmetic wraps many times) and near 2^40.
  const std::vector<uint64_t> firsts = {0, 1, 7, 65530, 1000003, 123456789012ull, (1ull << 40) - 3};
  const std::vector<uint64_t> counts = {0, 1, 9, 2500};
  for (const StreamCase& c : cases) {
    WordSource source;
    source.Start(c.params, c.playback ? &recorded : nullptr);
    for (uint64_t first : firsts) {
      for (uint64_t count : counts) {
        // One byte of offset: the destination need not be aligned.
        std::vector<unsigned char> bytes(count * 4 + 1, 0xEE);
        source.Fill(first, count, bytes.data() + 1);
        ASSERT_EQ(bytes[0], 0xEE) << c.name;
        for (uint64_t i = 0; i < count; ++i) {
          const unsigned char* p = bytes.data() + 1 + i * 4;
          const uint32_t got = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
          ASSERT_EQ(got, source.Word(first + i)) << c.name << ", conversion " << first + i;
        }
      }
    }
  }
}

TEST(WordSourceTest, WaveWordsCarryTheirChannelAndRangeAndSwingBothWays) {
  WordSource source;
  source.Start({Pattern::kWave, 4, 1, 4000, 0}, nullptr);
  // 1000 scans per second per channel: channel 0's 10 Hz wave has a period
  // of 100 scans.
  std::vector<unsigned char> bytes(4 * 400);
  source.Fill(0, 400, bytes.data());
  int16_t lowest[4] = {0, 0, 0, 0}, highest[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < 400; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + 4 * i, 4);
    ASSERT_EQ((w >> 20) & 7, i % 4) << i;
    ASSERT_EQ((w >> 16) & 0xF, 1u) << i;
    const auto counts = static_cast<int16_t>(w & 0xFFFF);
    lowest[i % 4] = std::min(lowest[i % 4], counts);
    highest[i % 4] = std::max(highest[i % 4], counts);
  }
  // Channel 0: 0.3 V on the 5 V range is about 1966 counts at the peaks.
  EXPECT_NEAR(highest[0], 1966, 3);
  EXPECT_NEAR(lowest[0], -1966, 3);
}

}  // namespace
}  // namespace zenvar
