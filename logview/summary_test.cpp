// The summary's minima and maxima against a plain scan of the same samples.
#include "logview/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "logview/sample_log.h"
#include "logview/test_env.h"

namespace logview {
namespace {

using logview_testing::PlainScans;

// The plain minimum and maximum of one channel over scans [first, end).
MinMax Plain(const std::vector<std::vector<std::optional<int16_t>>>& scans, uint32_t ch, uint64_t first,
             uint64_t end) {
  // A default MinMax is empty, so a range with no value of the channel matches the summary's empty
  // bucket under ==.
  MinMax m;
  // The bound on scans.size() lets a bucket or range run past the last scan, as the last partial
  // bucket does.
  for (uint64_t k = first; k < end && k < scans.size(); ++k) {
    if (scans[k][ch]) m.Add(*scans[k][ch]);
  }
  return m;
}

// Words with every irregularity the scan rules handle: random channels
// (repeats and skips end scans early), channels outside the run's (left
// out) and invalid words.
std::vector<uint32_t> RandomWords(uint64_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> words(count);
  for (auto& w : words) {
    const uint32_t r = gen();
    // About one word in 97 is invalid (top bit set). The rest get any channel 0 to 7, so channels
    // at or above the run's count get left out.
    if (r % 97 == 0) {
      w = 0x80000000u | (r >> 8);
    } else {
      w = ((r >> 3) & 7u) << 20 | (gen() & 0xFFFFu);
    }
  }
  return words;
}

struct Case {
  const char* name;
  uint32_t channels;
  uint32_t invalid_every;
  bool random;
  uint64_t words;
  size_t piece_words;  // fed in pieces of this many words: the buffer ends
};

class SummaryAgainstPlainScan : public ::testing::TestWithParam<Case> {};

TEST_P(SummaryAgainstPlainScan, AtEveryLevelAndAcrossBufferEnds) {
  const Case& c = GetParam();
  const std::vector<uint32_t> words =
      c.random ? RandomWords(c.words, c.channels) : SampleWords({c.channels, 1, c.invalid_every}, 0, c.words);
  const auto scans = PlainScans(words, c.channels);

  Summary s(c.channels);
  // Pieces of 777, 1001 or 37 words end mid-scan and mid-bucket, so Feed must carry the scan state
  // across calls and mix its whole-bucket pass with word-by-word placing.
  for (size_t at = 0; at < words.size(); at += c.piece_words) {
    s.Feed(words.data() + at, std::min(c.piece_words, words.size() - at));
  }
  ASSERT_EQ(s.Scans(), scans.size());
  ASSERT_EQ(s.Words(), words.size());
  ASSERT_GE(s.Levels(), 3u) << "the cases are sized for several zoom levels";

  // Every bucket of every level.
  for (size_t level = 0; level < s.Levels(); ++level) {
    const uint64_t size = Summary::BucketScans(level);
    // Each level holds ceil(scans / size) buckets. For example, 50000 scans at level 1 (512 scans
    // each) give 98 buckets, and the last one is partial.
    ASSERT_EQ(s.Buckets(level), (scans.size() + size - 1) / size) << "level " << level;
    for (size_t b = 0; b < s.Buckets(level); ++b) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        ASSERT_EQ(s.Bucket(level, b, ch), Plain(scans, ch, b * size, (b + 1) * size))
            << "level " << level << " bucket " << b << " channel " << ch;
      }
    }
  }

  // Ranges that start and end anywhere: at the scans where the pieces
  // (buffers) end, at bucket edges and between them.
  std::vector<uint64_t> edges = {0, 1, 63, 64, 65, 511, 512, 513, scans.size() - 1, scans.size()};
  {
    // Counts the scans ScanAssembler has completed after each piece (Feed takes bytes, hence *4).
    // That puts range edges at the scans where buffers end, with n+1 covering the scan that may
    // straddle the end.
    logging::ScanAssembler a({c.channels, 32767.0, 1.0});
    uint64_t n = 0;
    const auto count = [&](const logging::Scan&) { ++n; };
    for (size_t at = 0; at < words.size(); at += c.piece_words) {
      a.Feed(words.data() + at, std::min(c.piece_words, words.size() - at) * 4, count);
      edges.push_back(n);
      edges.push_back(n + 1);
    }
  }
  std::mt19937 gen(7);
  for (int i = 0; i < 40; ++i) edges.push_back(gen() % (scans.size() + 1));
  std::sort(edges.begin(), edges.end());
  // Sorted and deduplicated so pick draws evenly among distinct edges.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::uniform_int_distribution<size_t> pick(0, edges.size() - 1);
  for (int i = 0; i < 150; ++i) {
    uint64_t a = edges[pick(gen)], b = edges[pick(gen)];
    // a may equal b, which checks empty ranges too.
    if (a > b) std::swap(a, b);
    MinMax all[8];
    s.RangeAll(words.data(), a, b, all);
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      const MinMax want = Plain(scans, ch, a, b);
      ASSERT_EQ(s.Range(words.data(), ch, a, b), want) << "scans " << a << " to " << b << " channel " << ch;
      ASSERT_EQ(all[ch], want) << "scans " << a << " to " << b << " channel " << ch;
    }
  }

  // Every sample, in order, where the plain scan has it.
  uint64_t seen = 0;
  bool same = true;
  s.ForEachSample(words.data(), 0, scans.size(), [&](uint64_t scan, uint32_t ch, int16_t v) {
    // Every sample given must be in the plain scan with the same counts. Together with seen equal
    // to the plain count, both hold the same samples.
    same = same && scans[scan][ch] && *scans[scan][ch] == v;
    ++seen;
  });
  uint64_t plain = 0;
  for (const auto& row : scans) plain += std::count_if(row.begin(), row.end(), [](const auto& v) { return v.has_value(); });
  EXPECT_TRUE(same);
  EXPECT_EQ(seen, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryAgainstPlainScan,
    ::testing::Values(Case{"OneChannel", 1, 0, false, 300000, 7680},
                      Case{"EightChannelsDefaultBuffers", 8, 0, false, 400000, 7680},
                      Case{"ThreeChannelsCutScans", 3, 0, false, 200000, 1001},
                      Case{"TwoChannelsCutBuckets", 2, 0, false, 200000, 777},
                      Case{"FourChannelsInvalidWords", 4, 4099, false, 200000, 7680},
                      Case{"InvalidWords", 5, 333, false, 250000, 2048},
                      Case{"RandomWordsInTinyPieces", 5, 0, true, 150000, 37},
                      Case{"RandomWordsWhole", 8, 0, true, 200000, 200000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummaryTest, EmptyAndOutOfRangeQueriesGiveNothing) {
  Summary s(4);
  EXPECT_EQ(s.Scans(), 0u);
  // Nothing fed means Scans() is 0, and RangeAll returns before reading words, so null words do no
  // harm here.
  EXPECT_TRUE(s.Range(nullptr, 0, 0, 100).Empty());
  const std::vector<uint32_t> words = SampleWords({4, 1, 0}, 0, 4000);
  s.Feed(words.data(), words.size());
  // 4000 regular words of 4 channels make 1000 scans.
  EXPECT_EQ(s.Scans(), 1000u);
  // A range starting at Scans() is clamped to nothing.
  EXPECT_TRUE(s.Range(words.data(), 0, 1000, 2000).Empty());
  EXPECT_TRUE(s.Range(words.data(), 0, 10, 10).Empty());
  EXPECT_TRUE(s.Range(words.data(), 4, 0, 1000).Empty()) << "channel 4 of a four-channel run";
  // The end is clamped to 1000, so scan 999 alone still gives a value.
  EXPECT_FALSE(s.Range(words.data(), 3, 999, 5000).Empty());
}

}  // namespace
}  // namespace logview
