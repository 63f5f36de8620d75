// The room a run's logs take and the buffers its limits allow: exact for
// Raw, and for the text formats never below what the renderer writes.
#include "logging/log_space.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_format.h"
#include "logging/render.h"
#include "logging/run_record.h"

namespace logging {
namespace {

TEST(LogSpaceTest, SampleWordsAreRoundedUpToWholeBuffers) {
  struct Row {
    uint64_t words;
    uint32_t size;
    uint64_t buffers;
  };
  const Row rows[] = {
      {0, 0x7800, 0},        {1, 0x7800, 1},     {7680, 0x7800, 1}, {7681, 0x7800, 2},
      {76800, 0x7800, 10},   {76801, 0x7800, 11}, {5, 4, 5},        {1, 2, 0},
      {UINT64_MAX, 8, UINT64_MAX / 2 + 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BuffersForSampleWords(r.words, r.size), r.buffers) << r.words << " words of " << r.size;
  }
}

TEST(LogSpaceTest, ADurationTakesTheBuffersItsConversionsFill) {
  struct Row {
    double seconds;
    double rate;
    uint32_t size;
    uint64_t buffers;
  };
  const Row rows[] = {
      {1, 7680, 0x7800, 1}, {1.001, 7680, 0x7800, 2}, {10, 100000, 0x7800, 131},
      {0, 100000, 0x7800, 0}, {5, 0, 0x7800, 0},      {3600, 1e6, 0x7800, 468750},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BuffersForDuration(r.seconds, r.rate, r.size), r.buffers) << r.seconds << " s at " << r.rate;
  }
}

TEST(LogSpaceTest, RawIsExactInEveryPartitionAndNoneTakesNothing) {
  struct Row {
    uint64_t buffers;
    LogSplit split;
    double seconds;
    uint64_t parts;
  };
  const Row rows[] = {
      {10, {}, 0, 1},
      {10, {3 * 0x7800, {}}, 0, 4},
      {9, {3 * 0x7800, {}}, 0, 3},
      {9, {1, {}}, 0, 9},                                 // a part holds one buffer at least
      {100, {0, std::chrono::milliseconds(1000)}, 9.5, 10},  // a part per whole period, and the first
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.buffers << " buffers, " << r.split.max_bytes << " bytes a part");
    const SpaceNeeded s = LogSpaceNeeded(kFormatRaw, 0x7800, 8, r.buffers, r.split, r.seconds);
    EXPECT_TRUE(s.exact);
    EXPECT_EQ(s.log_bytes, r.buffers * 0x7800);
    EXPECT_EQ(s.parts, r.parts);
    // Each part's record, and the room reserved for the current one's final
    // record.
    EXPECT_GE(s.record_bytes, kFinalRecordReserve + r.parts * 2048);
    EXPECT_EQ(s.Total(), s.log_bytes + s.record_bytes);
  }
  const SpaceNeeded none = LogSpaceNeeded(kFormatNone, 0x7800, 8, 1000);
  EXPECT_TRUE(none.exact);
  EXPECT_EQ(none.Total(), 0u);
  EXPECT_EQ(none.parts, 0u);
}

// The words of a run scanned channels at a time: random counts, or the
// widest every format writes (counts -32768, gain 15).
std::vector<std::vector<uint32_t>> ScanBuffers(uint32_t channels, size_t buffers, uint32_t words, bool widest,
                                               uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint32_t>> out(buffers, std::vector<uint32_t>(words));
  uint64_t n = 0;
  for (auto& b : out) {
    for (uint32_t& w : b) {
      const uint32_t counts = widest ? 0x8000u : random() & 0xFFFFu;
      const uint32_t gain = widest ? 15u : 1u;
      w = static_cast<uint32_t>(((n++ % channels) << 20) | (gain << 16) | counts);
    }
  }
  return out;
}

// For every text format and channel count: what the writer renders of a run
// never passes the estimate, which is no more than a fifth above the
// widest run's text.
TEST(LogSpaceTest, TextEstimateIsAnUpperBoundCloseToTheWidestText) {
  constexpr uint32_t kSize = 0x100;  // 64 words a buffer
  constexpr size_t kBuffers = 40;
  for (const int32_t format : {kFormatSingleSample, kFormatAllChannels, kFormatClearAll}) {
    for (uint32_t channels = 1; channels <= 8; ++channels) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << channels << " channels");
      const SpaceNeeded s = LogSpaceNeeded(format, kSize, channels, kBuffers);
      EXPECT_FALSE(s.exact);
      EXPECT_EQ(s.parts, 1u);
      for (const bool widest : {false, true}) {
        uint64_t bytes = Header(format).size();
        LogRenderState state;
        std::string out;
        for (const auto& b : ScanBuffers(channels, kBuffers, kSize / 4, widest, channels)) {
          RenderBuffer(state, out, format, b.data(), kSize);
          bytes += out.size();
        }
        EXPECT_LE(bytes, s.log_bytes) << (widest ? "widest" : "random");
        if (widest) {
          EXPECT_LE(s.log_bytes, bytes + bytes / 5) << "far above the widest text";
        }
      }
    }
  }
}

}  // namespace
}  // namespace logging
