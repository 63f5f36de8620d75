// Logs of every format opened, grown while open, and refused with a clear
// message.
#include "logview/log_source.h"

#include <gtest/gtest.h>

#include <fstream>

#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "logview/command_line.h"
#include "logview/sample_log.h"
#include "logview/test_env.h"

namespace logview {
namespace {

using logview_testing::FreshDir;
using logview_testing::PlainScans;
namespace fs = std::filesystem;

// The scans the source's summary gives, as PlainScans gives them.
std::vector<std::vector<std::optional<int16_t>>> ScansOf(const LogSource& source) {
  // Every cell starts empty, and ForEachSample over scans 0 to Scans() fills only the cells it is
  // handed, so a channel that a scan lacks stays nullopt. Comparing with PlainScans therefore
  // catches a missing sample as well as a wrong value. The pointer from Words() is used at once,
  // since it is valid only until the next Refresh.
  const Summary& s = source.GetSummary();
  std::vector<std::vector<std::optional<int16_t>>> scans(s.Scans(), std::vector<std::optional<int16_t>>(s.Channels()));
  s.ForEachSample(source.Words(), 0, s.Scans(), [&](uint64_t k, uint32_t ch, int16_t v) { scans[k][ch] = v; });
  return scans;
}

// Binary mode writes NUL bytes and CR LF unchanged, and the default open mode replaces any file
// already there. The stream closes when the function returns, so the whole file is on disk before
// a LogSource opens it.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// One row of the suite below; name becomes the test's suffix through the naming lambda of
// INSTANTIATE_TEST_SUITE_P.
struct FormatCase {
  const char* name;
  int32_t format;
  bool with_record;
  uint32_t channels;
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, OpensWithTheScansOfItsWords) {
  const FormatCase& c = GetParam();
  const platform::TempFolder fresh = FreshDir();
  // The layout and the record come only from what the writer puts in and beside the file: the
  // source below is opened with no options but the path.
  logging::RunDescription run = DefaultRun(c.format);
  run.channels = c.channels;
  // 0x800 bytes is 512 words a buffer, so 512 * 23 words is 23 whole buffers and no Raw log here
  // is cut.
  run.dma_data_size = 0x800;
  // A name as the logger gives it: the rate and the range index.
  const fs::path path =
      fresh.path() / ("20261216_101500 100000 Hz @ 1" + std::string(logging::FileNameEnding(c.format)));
  // Whole buffers of 512 words, with invalid words and a scan cut at most
  // buffer ends.
  const std::vector<uint32_t> words = SampleWords({c.channels, 1, 1000}, 0, 512 * 23);
  {
    // The writer lives in its own block so that it is gone before the log is opened; Finish comes
    // before that, and RecordComplete is expected to be true for every case written with a record.
    SampleLogWriter writer(path.string(), c.format, run, c.with_record);
    writer.Append(words.data(), words.size());
    writer.Finish();
  }
  OpenOptions o;
  o.path = path.string();
  LogSource source(o);
  const LogLayout& l = source.Layout();
  EXPECT_EQ(l.format, c.format);
  EXPECT_EQ(l.channels, c.channels);
  EXPECT_EQ(l.rate_hz, 100000);
  EXPECT_EQ(l.full_scale_volts, 5.0);
  EXPECT_EQ(l.has_record, c.with_record);
  // The streamed first notice is evaluated only when the check fails, that is, only when there is
  // a notice to show.
  EXPECT_TRUE(source.Notices().empty()) << source.Notices()[0];
  const auto want = PlainScans(words, c.channels);
  const auto got = ScansOf(source);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Rate per channel is 100000 / channels scans a second: 12500 for 8 channels, so for example
  // 1000 scans end at 0.08 s.
  EXPECT_DOUBLE_EQ(source.EndSeconds(), want.size() / (100000.0 / c.channels));
  EXPECT_EQ(source.RecordComplete(), c.with_record);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat,
                         ::testing::Values(FormatCase{"Raw", logging::kFormatRaw, true, 8},
                                           FormatCase{"RawThreeChannels", logging::kFormatRaw, true, 3},
                                           FormatCase{"SingleSample", logging::kFormatSingleSample, true, 8},
                                           FormatCase{"AllChannels", logging::kFormatAllChannels, true, 8},
                                           FormatCase{"ClearAll", logging::kFormatClearAll, true, 8},
                                           FormatCase{"SingleSampleNoRecord", logging::kFormatSingleSample, false, 4},
                                           FormatCase{"AllChannelsNoRecord", logging::kFormatAllChannels, false, 8},
                                           FormatCase{"ClearAllNoRecord", logging::kFormatClearAll, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no record and a name that ends in none of the logger's endings, every field of the layout
// must come from the options.
TEST(LogSourceTest, RawWithoutARecordOpensWithOptions) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path path = fresh.path() / "bench.bin";
  const std::vector<uint32_t> words = SampleWords({2, 3, 0}, 0, 1024);
  // The words' bytes are written as they lie in memory, four per word, as a Raw log holds them.
  WriteFile(path, std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  // --buffer-size 0x400 is 1024 bytes, 256 words, so the 1024 words are four whole buffers and
  // nothing is cut; range 3 is expected to give 1.25 V full scale.
  const OpenOptions o = ParseViewerArguments({"--channels", "2", "--range=3", "--rate", "2000", "--buffer-size", "0x400", path.string()});
  LogSource source(o);
  EXPECT_EQ(source.Layout().format, logging::kFormatRaw);
  EXPECT_EQ(source.Layout().buffer_size, 0x400u);
  EXPECT_EQ(source.Layout().full_scale_volts, 1.25);
  EXPECT_EQ(source.GetSummary().Scans(), 512u);
  // 2000 Hz over 2 channels is 1000 scans a second, so 512 scans end at 0.512 s.
  EXPECT_DOUBLE_EQ(source.EndSeconds(), 512 / 1000.0);
}

// What each bad input is told, word for word where the words are the
// viewer's own.
TEST(LogSourceTest, BadInputsAreRefusedWithAClearMessage) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  const std::string not_log = (dir / "notes.txt").string();
  WriteFile(not_log, "shopping: milk, eggs\n");
  const std::string raw = (dir / "20261216_101500 100000 Hz @ 1 Raw.bin").string();
  // 0x7800 is 30720 bytes, the same size the records below give as dma_data_size, so only the
  // missing record can make this case fail.
  WriteFile(raw, std::string(0x7800, '\0'));
  const std::string bad_record = (dir / "x Raw.bin").string();
  // This record lacks most fields; its message comes from logconvert and is checked below only by
  // its opening words.
  WriteFile(bad_record, std::string(64, '\0'));
  WriteFile(bad_record + ".json", "{\"channels\": 8}");
  const std::string no_channels = (dir / "z Raw.bin").string();
  WriteFile(no_channels, std::string(0x7800, '\0'));
  WriteFile(no_channels + ".json",
            R"({"dma_data_size": 30720, "channels": 0, "range": {"index": 1, "full_scale_volts": 5},)"
            R"( "rate_hz": 100000, "log_format": {"code": 1, "name": "Raw"}})");
  // Records whose fields cannot be used: each is named.
  const std::string zero_size = (dir / "d Raw.bin").string();
  WriteFile(zero_size, std::string(0x7800, '\0'));
  WriteFile(zero_size + ".json",
            R"({"dma_data_size": 0, "channels": 8, "range": {"index": 1, "full_scale_volts": 5},)"
            R"( "rate_hz": 100000, "log_format": {"code": 1, "name": "Raw"}})");
  const std::string text_code = (dir / "c Raw.bin").string();
  WriteFile(text_code, std::string(0x7800, '\0'));
  WriteFile(text_code + ".json",
            R"({"dma_data_size": 30720, "channels": 8, "range": {"index": 1, "full_scale_volts": 5},)"
            R"( "rate_hz": 100000, "log_format": {"code": "1", "name": "Raw"}})");
  // A folder stands where the record should be, so the record cannot be read as a file.
  const std::string folder = (dir / "f Raw.bin").string();
  WriteFile(folder, std::string(0x7800, '\0'));
  fs::create_directory(folder + ".json");
  const std::string lies = (dir / "y All.csv").string();
  WriteFile(lies, "no header here\r\n");
  {
    // The record is made for All Channels and tied to lies, but the file holds no such header, so
    // the open has to notice that the two disagree.
    logging::RunRecord record(DefaultRun(logging::kFormatAllChannels));
    ASSERT_EQ(record.LogCreated(lies), "");
  }
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {not_log, "\"" + not_log + "\" is not a log: it starts with none of the text formats' headers, and nothing says "
                "it is a Raw log (no record \"notes.txt.json\" beside it; --channels, --range and --rate read it as one)"},
      {raw, "\"" + raw + "\" is a Raw log without its record (\"20261216_101500 100000 Hz @ 1 Raw.bin.json\"): give "
            "--channels, --range and --rate to view it"},
      {no_channels, "cannot use the run's record \"" + no_channels +
                        ".json\": \"channels\" is 0; it must be a whole number from 1 to 8"},
      {zero_size, "cannot use the run's record \"" + zero_size +
                      ".json\": \"dma_data_size\" is 0; it must be a multiple of 4 from 4 to 16777216 (bytes per "
                      "buffer)"},
      {text_code, "cannot use the run's record \"" + text_code +
                      ".json\": \"log_format.code\" is \"1\"; it must be a format code from 1 to 4"},
      {folder, "cannot use the run's record \"" + folder + ".json\": it is a folder, not a file"},
      {(dir / "missing.csv").string(), "cannot open \"" + (dir / "missing.csv").string() + "\": No such file or directory"},
      {lies, "\"" + lies + "\" is not a log: its record says All Channels, but it does not start with that format's header"},
  };
  // Each case must throw LogError with exactly its message; a constructor that returns counts as a
  // failure.
  for (const auto& c : cases) {
    OpenOptions o;
    o.path = c.path;
    try {
      LogSource source(o);
      ADD_FAILURE() << c.path << " opened";
    } catch (const LogError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Messages that are logconvert's own.
  for (const std::string& path : {dir.string(), bad_record}) {
    OpenOptions o;
    o.path = path;
    EXPECT_THROW(LogSource source(o), LogError) << path;
  }
  OpenOptions o;
  o.path = bad_record;
  // If this open does not throw, the loop above has already reported it; here only the message's
  // start is checked.
  try {
    LogSource source(o);
  } catch (const LogError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot use the run's record"), std::string::npos) << e.what();
  }
}

// A Raw log that ends inside a buffer was cut (a kill, a full disk). Where
// the buffer size is to be trusted (the record's, or one given with no
// likelier reading) the tail's whole words are shown as a shorter last
// buffer and the viewer says the log was cut; where it is likely not the
// run's (the default guess, digits that fit when read as hex) the tail is
// left out and the notice gives logconvert's hint. A followed log says
// nothing of its end until its record says the run ended.
TEST(LogSourceTest, ACutRawLogShowsItsTailWhereTheBufferSizeIsToBeTrusted) {
  const platform::TempFolder fresh = FreshDir();
  struct Row {
    const char* what;
    uint64_t bytes;
    bool record;  // 0x400-byte buffers
    std::vector<std::string> options;
    uint64_t words_shown;
    std::string notice;  // after the quoted path; empty for none
  };
  // Options for the rows without a record, which have nothing else to give channels, range and
  // rate.
  const std::vector<std::string> layout = {"--channels", "8", "--range", "1", "--rate", "100000"};
  // Puts the layout options in front of the row's own, so the path can be added last.
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), layout.begin(), layout.end());
    return more;
  };
  // Worked numbers: 0x400 * 3 + 400 is 3472 bytes, three whole buffers of 256 words plus 100
  // words, 868 in all. The default guess of 30720 bytes fits no whole buffer, so 0 words are
  // shown. 0x1024 is 4132 bytes; at 1024 bytes a buffer that is four buffers, 1024 words, and a
  // 36-byte tail.
  const Row rows[] = {
      {"the record's size", 0x400 * 3 + 400, true, {}, 256 * 3 + 100,
       " was cut: its last 400 bytes are not a whole 1024-byte buffer; they are shown as a shorter last buffer"},
      {"the record's size, two stray bytes", 0x400 * 3 + 402, true, {}, 256 * 3 + 100,
       " was cut: its last 402 bytes are not a whole 1024-byte buffer; their 100 whole words are shown as a shorter "
       "last buffer, the 2 bytes after them left out"},
      {"less than one buffer", 404, true, {}, 101,
       " was cut: its last 404 bytes are not a whole 1024-byte buffer; they are shown as a shorter last buffer"},
      {"a hex size given", 0x400 * 3 + 400, false, with({"--buffer-size", "0x400"}), 256 * 3 + 100,
       " was cut: its last 400 bytes are not a whole 1024-byte buffer; they are shown as a shorter last buffer"},
      {"the default guess", 0x400 * 3 + 400, false, layout, 0,
       " ends in a truncated buffer: its last 3472 bytes are not a whole 30720-byte buffer and are not shown (give "
       "the run's DMADataSize with --buffer-size, in hex as 0x...)"},
      {"decimal digits that fit as hex", 0x1024, false, with({"--buffer-size", "1024"}), 1024,
       " ends in a truncated buffer: its last 36 bytes are not a whole 1024-byte buffer and are not shown (1024 was "
       "read as decimal; 0x1024 fits: the window shows DMADataSize in hex)"},
      {"an empty log", 0, true, {}, 0, " holds no buffer: it is empty"},
      {"whole buffers", 0x400 * 3, true, {}, 256 * 3, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Every row reuses one path, so the record left by a previous row is removed first; otherwise
    // a row without a record would still find one.
    const fs::path path = fresh.path() / "20261216_101500 100000 Hz @ 1 Raw.bin";
    fs::remove(path.string() + ".json");
    // Rounds up to whole words and then cuts to the exact byte count: 3474 bytes takes 869 words,
    // 3476 bytes, cut to 3474.
    const std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, (r.bytes + 3) / 4);
    std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    bytes.resize(r.bytes);
    logging::RunDescription run = DefaultRun(logging::kFormatRaw);
    run.dma_data_size = 0x400;
    std::unique_ptr<logging::RunRecord> record;
    // The record is created before the log is written, as the logger would create it.
    if (r.record) {
      record = std::make_unique<logging::RunRecord>(run);
      ASSERT_EQ(record->LogCreated(path.string()), "");
    }
    WriteFile(path, bytes);
    std::vector<std::string> args = r.options;
    args.push_back(path.string());
    // Not followed, so the file counts as final and its end is reported at once.
    LogSource source(ParseViewerArguments(args));
    EXPECT_EQ(source.GetSummary().Words(), r.words_shown);
    const std::vector<uint32_t> shown(words.begin(), words.begin() + static_cast<ptrdiff_t>(r.words_shown));
    EXPECT_TRUE(ScansOf(source) == PlainScans(shown, 8));
    const std::vector<std::string> want =
        r.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{"\"" + path.string() + "\"" + r.notice};
    EXPECT_EQ(source.Notices(), want);

    // Followed: whole buffers only, nothing said, until the run has ended.
    if (!r.record) continue;
    args.insert(args.begin(), "--follow");
    LogSource followed(ParseViewerArguments(args));
    // Whole buffers only while following: 3474 / 1024 is 3 buffers, 768 words, and the 404-byte
    // log shows none.
    EXPECT_EQ(followed.GetSummary().Words(), r.bytes / 0x400 * 256) << "a followed log may be in the middle of a write";
    EXPECT_TRUE(followed.Notices().empty());
    logging::LogProgress progress;
    // Finishing the record marks the run as ended; Refresh must then read the record again, show
    // the tail and give the same notice as the unfollowed source.
    ASSERT_EQ(record->Finish(progress, 995), "");
    followed.Refresh();
    EXPECT_TRUE(followed.RecordComplete());
    EXPECT_EQ(followed.GetSummary().Words(), r.words_shown);
    EXPECT_TRUE(ScansOf(followed) == PlainScans(shown, 8));
    EXPECT_EQ(followed.Notices(), want);
  }
}

// An empty message in a row means only the refusal is checked, not its words.
TEST(LogSourceTest, CommandLinesThatCannotBeUsedAreRefused) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--channels", "9", "x"}, "--channels must be 1 to 8"},
      {{"--range", "7", "x"}, "--range must be a range code 0 to 6"},
      {{"--rate", "0", "x"}, "--rate needs a number of conversions per second above 0, not \"0\""},
      {{"--channels", "two", "x"}, "--channels needs a number, not \"two\""},
      {{"--buffer-size", "6", "x"}, ""},
      {{"--rate"}, "--rate needs a value"},
      {{"--frobnicate", "x"}, "unknown option \"--frobnicate\""},
      {{"a", "b"}, "one log file at a time (\"b\" is a second); to follow the newest log of a folder, give "
                   "--follow-newest DIR"},
  };
  for (const auto& c : cases) {
    try {
      ParseViewerArguments(c.args);
      // The first argument names the case in the failure message.
      ADD_FAILURE() << c.args[0] << " accepted";
    } catch (const LogError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  const OpenOptions o = ParseViewerArguments({"--follow", "log.csv"});
  EXPECT_TRUE(o.follow);
  EXPECT_EQ(o.path, "log.csv");
  EXPECT_TRUE(ParseViewerArguments({"--help"}).help);
}

// A text log cut anywhere, even inside a line or the CR LF, reads as the
// whole file does once the rest comes.
TEST(LogSourceTest, ATextLogGrownInPiecesGivesTheWholeLogsScans) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  // Only the three text formats, since text logs are read back into words line by line.
  for (const int32_t format : {logging::kFormatSingleSample, logging::kFormatAllChannels, logging::kFormatClearAll}) {
    const fs::path whole_path = dir / ("whole" + std::string(logging::FileNameEnding(format)));
    logging::RunDescription run = DefaultRun(format);
    // 0x200 bytes is 128 words a buffer, so 128 * 9 words is nine buffers.
    run.dma_data_size = 0x200;
    const std::vector<uint32_t> words = SampleWords({8, 1, 77}, 0, 128 * 9);
    {
      SampleLogWriter w(whole_path.string(), format, run, true);
      w.Append(words.data(), words.size());
    }
    std::ifstream in(whole_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path grown = dir / ("grown" + std::string(logging::FileNameEnding(format)));
    // The copied record gives the grown log the same layout as the whole one.
    fs::copy_file(whole_path.string() + ".json", grown.string() + ".json");
    const size_t header = logging::Header(format).size();
    // The first open sees the header and only 5 bytes of the first line.
    WriteFile(grown, bytes.substr(0, header + 5));
    OpenOptions o;
    o.path = grown.string();
    o.follow = true;
    LogSource source(o);
    size_t at = header + 5;
    // Steps of 1, 2 and 7 bytes cut inside lines and inside CR LF; min keeps each step within the
    // bytes left, so once they run out the later steps append nothing and Refresh must leave
    // everything as it was.
    for (const size_t step : {1, 2, 13, 500, 4001, 7, 30000}) {
      const size_t n = std::min(step, bytes.size() - at);
      std::ofstream(grown, std::ios::binary | std::ios::app) << bytes.substr(at, n);
      at += n;
      source.Refresh();
    }
    // The rest is appended, and the last Refresh has to give the same scans as opening the whole
    // file would.
    std::ofstream(grown, std::ios::binary | std::ios::app) << bytes.substr(at);
    source.Refresh();
    EXPECT_TRUE(ScansOf(source) == PlainScans(words, 8)) << logging::FormatName(format);
    EXPECT_TRUE(source.Notices().empty()) << source.Notices()[0];
  }
}

}  // namespace
}  // namespace logview

namespace logview {
namespace {

// The record's markers at the scans their words belong to, in every
// format, also where scans are irregular; at the end of the log for one put
// after its last word; a part's markers counted from its first word.
TEST(LogSourceTest, MarkersOfTheRecordAtTheScansOfTheirWords) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  // Every 301st word left out: scans lack a channel here and there, so a
  // word's scan is not its index over the channels.
  std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, 512 * 30);
  // Each erase shortens the vector, so erasing at index 300, then 600 and so on drops every 301st
  // of the original words.
  for (size_t i = 300; i < words.size(); i += 300) words.erase(words.begin() + static_cast<ptrdiff_t>(i));
  // 23 whole buffers of 512 words remain, which is why 30 buffers were generated before the
  // erasing.
  words.resize(512 * 23);
  // The scan word `word` belongs to, by the plain reading.
  const auto scan_of = [&](size_t word) {
    const std::vector<uint32_t> head(words.begin(), words.begin() + static_cast<ptrdiff_t>(word) + 1);
    return static_cast<uint64_t>(logview_testing::PlainScans(head, 8).size() - 1);
  };
  for (const int32_t format : {logging::kFormatRaw, logging::kFormatSingleSample, logging::kFormatAllChannels,
                               logging::kFormatClearAll}) {
    SCOPED_TRACE(logging::FormatName(format));
    logging::RunDescription run = DefaultRun(format);
    run.dma_data_size = 0x800;
    const fs::path path = dir / ("20261216_101500 100000 Hz @ 1" + std::string(logging::FileNameEnding(format)));
    // The writer stays open so that the followed source sees the log before its run ends.
    SampleLogWriter writer(path.string(), format, run, true);
    // Markers are added between appends, at words 0, 512 * 5 and 512 * 17, and then after the last
    // word; the numbers are the record's run seconds.
    writer.AddMarker("start", 0.001);
    writer.Append(words.data(), 512 * 5);
    writer.AddMarker("valve open \xC2\xB5", 0.25);
    writer.Append(words.data() + 512 * 5, 512 * 12);
    writer.AddMarker("", 0.7);
    writer.Append(words.data() + 512 * 17, words.size() - 512 * 17);
    writer.AddMarker("after the last buffer", 1.5);

    OpenOptions o;
    o.path = path.string();
    o.follow = true;
    LogSource followed(o);
    // Before Finish the record holds no markers.
    EXPECT_TRUE(followed.Markers().empty()) << "a record gets its markers when the run ends";
    writer.Finish();
    followed.Refresh();
    // A second source opened after Finish, not followed, must give the same markers as the
    // followed one after its Refresh.
    LogSource finished([&] {
      OpenOptions f = o;
      f.follow = false;
      return f;
    }());
    // The marker put after the last word sits at the scan count, one past the last scan.
    const uint64_t scans = logview_testing::PlainScans(words, 8).size();
    const struct {
      uint64_t scan;
      double run_seconds;
      std::string text;
    } want[] = {
        {0, 0.001, "start"},
        {scan_of(512 * 5), 0.25, "valve open \xC2\xB5"},
        {scan_of(512 * 17), 0.7, ""},
        {scans, 1.5, "after the last buffer"},
    };
    // With 8 channels the plain index would be 512 * 17 / 8 = 1088; the erased words must move the
    // scan away from that, or the test would not show that scans are counted from the words.
    ASSERT_NE(scan_of(512 * 17), 512 * 17 / 8) << "the words do not make the case";
    for (const LogSource* source : {&followed, &finished}) {
      const std::vector<ShownMarker> got = source->Markers();
      ASSERT_EQ(got.size(), std::size(want));
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].scan, want[i].scan) << i;
        // 100000 Hz over 8 channels is 12500 scans a second.
        EXPECT_DOUBLE_EQ(got[i].seconds, want[i].scan / 12500.0) << i;
        EXPECT_EQ(got[i].run_seconds, want[i].run_seconds) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
      }
    }
  }

  // A later part of a split run: its record's words count from its first.
  const fs::path part = dir / "20261216_101600 100000 Hz @ 1 Raw.bin";
  // 512 * 4 * 4 bytes is 2048 words, four buffers of the 2048-byte size the record gives.
  WriteFile(part, std::string(reinterpret_cast<const char*>(words.data()), 512 * 4 * 4));
  const std::string layout =
      R"("dma_data_size": 2048, "channels": 8, "range": {"index": 1, "full_scale_volts": 5}, "rate_hz": 100000, )"
      R"("complete": true, "first_sample_word": 1000000)";
  const struct {
    std::string markers;
    std::vector<uint64_t> scans;
  } parts[] = {
      {R"(, "markers": [{"sample_word": 999000, "time_s": 79, "text": "before"},
                        {"sample_word": 1000000, "time_s": 80, "text": "first"},
                        {"sample_word": 1000900, "time_s": 80.5, "text": "x"}])",
       {0, scan_of(900)}},
      {R"(, "markers": [])", {}},
      {"", {}},
  };
  for (const auto& p : parts) {
    SCOPED_TRACE(p.markers);
    WriteFile(part.string() + ".json", "{" + layout + p.markers + "}");
    OpenOptions o;
    o.path = part.string();
    LogSource source(o);
    std::vector<uint64_t> got;
    for (const ShownMarker& m : source.Markers()) got.push_back(m.scan);
    EXPECT_EQ(got, p.scans);
  }
}

// The newest log of a folder by its last change, of the names the logger
// gives its logs; none in a folder without one; a folder that is not one
// refused with why.
TEST(LogSourceTest, TheNewestLogOfAFolder) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  const auto now = fs::file_time_type::clock::now();
  // Each file gets one byte and a last change a given number of seconds before now.
  const auto file = [&](const std::string& name, int seconds_ago) {
    WriteFile(dir / name, "x");
    fs::last_write_time(dir / name, now - std::chrono::seconds(seconds_ago));
  };
  EXPECT_EQ(NewestLog(dir.string()), std::nullopt);
  // A plain text file, a record, and "Raw.bin" without the space before its ending are none of
  // them logs.
  file("notes.txt", 0);
  file("20261216_101500 100000 Hz @ 1 Raw.bin.json", 0);
  file("Raw.bin", 0);  // not a name the logger gives
  EXPECT_EQ(NewestLog(dir.string()), std::nullopt);
  const struct {
    std::string name;
    int seconds_ago;
    std::string newest;
  } steps[] = {
      {"20261216_101500 100000 Hz @ 1 Raw.bin", 50, "20261216_101500 100000 Hz @ 1 Raw.bin"},
      {"20261216_101000 100000 Hz @ 1 Single.csv", 60, "20261216_101500 100000 Hz @ 1 Raw.bin"},
      {"20261216_101700 100000 Hz @ 1 All.csv", 30, "20261216_101700 100000 Hz @ 1 All.csv"},
      {"20261216_101600 100000 Hz @ 1 Clear All.txt", 20, "20261216_101600 100000 Hz @ 1 Clear All.txt"},
      // Changed at the same time: the later name.
      {"20261216_101800 100000 Hz @ 1 Raw.bin", 20, "20261216_101800 100000 Hz @ 1 Raw.bin"},
      {"20261216_101200 100000 Hz @ 1 Raw.bin", 20, "20261216_101800 100000 Hz @ 1 Raw.bin"},
  };
  for (const auto& s : steps) {
    file(s.name, s.seconds_ago);
    EXPECT_EQ(NewestLog(dir.string()), (dir / s.newest).string()) << "after " << s.name;
  }
  // A folder under a log's name is no log.
  fs::create_directory(dir / "20261216_102000 100000 Hz @ 1 Raw.bin");
  EXPECT_EQ(NewestLog(dir.string()), (dir / "20261216_101800 100000 Hz @ 1 Raw.bin").string());

  const std::string missing = (dir / "gone").string();
  const std::string plain = (dir / "notes.txt").string();
  // Each folder that cannot be used names its reason after the quoted path.
  for (const auto& [path, why] : {std::pair{missing, std::string("no such folder")},
                                  std::pair{plain, std::string("it is not a folder")}}) {
    try {
      NewestLog(path);
      ADD_FAILURE() << path;
    } catch (const LogError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot follow the newest log in \"" + path + "\": " + why);
    }
  }
}

}  // namespace
}  // namespace logview
