// Tests of logconvert --format hdf5: the file read back through libhdf5 (its
// counts, empty cells, attributes and record), the writer's channel list and
// scan range, memory that stays flat, and the failures that leave no output.
// In a build without libhdf5 (Windows): the one line and the usage status.
#include "tools/hdf5_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "logging/test_support.h"
#include "platform/stream_file.h"
#include "tools/logconvert.h"

#ifdef LOGGER_HDF5
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/run_record.h"
#include "platform/test_support.h"
#endif

namespace tools {
namespace {

namespace fs = std::filesystem;

#ifndef LOGGER_HDF5

// Runs where libhdf5 is absent. The input "x Raw.bin" is never written, yet the expected error is
// the HDF5 line, so the refusal comes before the input is looked at. The scratch folder stays
// empty and standard output gets nothing.
TEST(Hdf5Output, ABuildWithoutHdf5SaysSoInOneLineWithTheUsageStatus) {
  EXPECT_FALSE(Hdf5Available());
  logging_testing::ScratchDir dir;
  std::ostringstream out, err;
  EXPECT_EQ(RunLogConvert({"--format", "hdf5", "x Raw.bin"}, out, err), kExitUsage);
  EXPECT_EQ(err.str(), "logconvert: " + std::string(kNoHdf5Message) + " (see logconvert --help)\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(dir.Entries().empty());
}

#else

// Lays out each word as four bytes, least significant first, which is the little-endian order Feed
// reads: Word(1, -1) = 0x0010FFFF becomes FF FF 10 00.
std::string WordBytes(const std::vector<uint32_t>& words) {
  std::string s;
  for (uint32_t w : words) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(w >> (8 * k)));
  }
  return s;
}

using platform::ReadWhole;
using platform::WriteWhole;

// This is the word fed where a sample is invalid. The tables below expect it to fill one cell,
// left at 0 and listed in empty_cells.
constexpr uint32_t kInvalid = 0x80000000u;
// Builds a sample word from the channel shifted up by 20 bits, with the counts' two's-complement
// low 16 bits below it: Word(2, 3) is 0x00200003 and Word(0, -32768) is 0x00008000.
uint32_t Word(uint32_t channel, int counts) { return channel << 20 | (static_cast<uint32_t>(counts) & 0xFFFF); }

// Five scans of three channels, each cell's counts scan * 10 + channel, but
// for channel 0 of scan 2, an invalid word.
std::vector<uint32_t> FiveScansOfThree() {
  // Gives 15 words in scan order; scan 3, channel 2 holds 32. Word 6 (scan 2, channel 0) is
  // kInvalid, so any output that keeps both scan 2 and channel 0 has one empty cell.
  std::vector<uint32_t> words;
  for (int scan = 0; scan < 5; ++scan) {
    for (uint32_t ch = 0; ch < 3; ++ch) words.push_back(scan == 2 && ch == 0 ? kInvalid : Word(ch, scan * 10 + ch));
  }
  return words;
}

// The options of Convert for an HDF5 conversion of input to output, the
// run's layout given as the command line's --buffer-size, --channels,
// --range 1 (5 V full scale) and --rate give it.
ConvertOptions Hdf5Options(const std::string& input, const std::string& output, uint32_t buffer_size,
                           uint32_t channels, double rate_hz) {
  // Sets the fields that parsing the command line would, for the cases that call Convert directly
  // rather than RunLogConvert. range_given and full_scale_volts together stand for --range 1.
  ConvertOptions o;
  o.format = kFormatHdf5;
  o.input = input;
  o.output = output;
  o.buffer_size = buffer_size;
  o.channels = channels;
  o.full_scale_volts = 5;
  o.range_given = 1;
  o.rate_hz = rate_hz;
  return o;
}

// An HDF5 file opened for reading, closed with the test.
class H5File {
 public:
  // H5Fopen returns a negative id on failure. Callers check id() before reading, and the
  // destructor closes only an id that opened.
  explicit H5File(const fs::path& p) : id_(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
  ~H5File() {
    if (id_ >= 0) H5Fclose(id_);
  }
  hid_t id() const { return id_; }

  // A 2-D dataset's dimensions and values.
  template <typename T>
  std::vector<T> Read(const char* name, hid_t type, hsize_t dims[2]) const {
    // The caller's dims receive the dataset's rows and columns, so only 2-D datasets fit. H5Dread
    // is skipped when there are no cells, as for a log with no scan, which leaves an empty vector
    // and dims[0] at 0.
    const hid_t set = H5Dopen2(id_, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    H5Sget_simple_extent_dims(space, dims, nullptr);
    std::vector<T> values(dims[0] * dims[1]);
    if (!values.empty()) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(space);
    H5Dclose(set);
    return values;
  }
  // A scalar attribute of object read as type; -1 where there is none.
  template <typename T>
  T Scalar(const char* object, const char* name, hid_t type) const {
    // -1 is kept when the attribute is missing: the open then fails and so does the read, and a
    // comparison against the expected value shows -1.
    T v = -1;
    const hid_t a = H5Aopen_by_name(id_, object, name, H5P_DEFAULT, H5P_DEFAULT);
    H5Aread(a, type, &v);
    H5Aclose(a);
    return v;
  }
  double Double(const char* object, const char* name) const { return Scalar<double>(object, name, H5T_NATIVE_DOUBLE); }
  int64_t Int(const char* object, const char* name) const { return Scalar<int64_t>(object, name, H5T_NATIVE_INT64); }
  // The vector is sized by the attribute's point count, so a scalar attribute reads as one
  // element, as run_channels does in TheCommandLinesChannelsAndRange ({3}).
  std::vector<int32_t> Ints(const char* object, const char* name) const {
    const hid_t a = H5Aopen_by_name(id_, object, name, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    std::vector<int32_t> v(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
    H5Aread(a, H5T_NATIVE_INT32, v.data());
    H5Sclose(space);
    H5Aclose(a);
    return v;
  }
  // "(none)" stands when the attribute is missing or is not a variable-length string. A string the
  // library allocated for the read is freed with H5free_memory.
  std::string String(const char* object, const char* name) const {
    const hid_t a = H5Aopen_by_name(id_, object, name, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    char* text = nullptr;
    std::string v = "(none)";
    if (a >= 0 && H5Tis_variable_str(type) > 0 && H5Aread(a, type, &text) >= 0 && text != nullptr) {
      v = text;
      H5free_memory(text);
    }
    H5Tclose(type);
    H5Aclose(a);
    return v;
  }
  // A negative result, the library's error, counts as absent, the same as 0.
  bool Has(const char* object, const char* name) const {
    return H5Aexists_by_name(id_, object, name, H5P_DEFAULT) > 0;
  }
  // The chunk rows and the filters of a dataset.
  std::pair<hsize_t, int> Chunking(const char* name) const {
    // Returns the chunk's rows (its first dimension) and how many filters the creation property
    // list holds; --compress shows as 2, shuffle and deflate.
    const hid_t set = H5Dopen2(id_, name, H5P_DEFAULT);
    const hid_t dcpl = H5Dget_create_plist(set);
    hsize_t chunk[2] = {0, 0};
    H5Pget_chunk(dcpl, 2, chunk);
    const int filters = H5Pget_nfilters(dcpl);
    H5Pclose(dcpl);
    H5Dclose(set);
    return {chunk[0], filters};
  }

 private:
  hid_t id_;
};

using Hdf5Conversion = ::testing::Test;

// Each row is a log, the channel count and buffer size it is converted with, and the expected
// /counts and /empty_cells. In "a channel outside the run's", channel 5 ends scan 0 after cell 0,
// leaving cells 1 and 2 empty. Scan 1 then holds channel 1 alone, leaving cell 3 empty too, so
// cells 1 to 3 merge into the run {1, 3} across the row's end, and cell 5 gives {5, 1}.
TEST_F(Hdf5Conversion, ScansAndEmptyCellsAsTheVoltsCsvHasThem) {
  struct Row {
    const char* what;
    uint32_t channels;
    uint32_t buffer_size;
    std::vector<uint32_t> words;
    hsize_t scans;
    std::vector<int16_t> counts;     // row by row, 0 where empty
    std::vector<uint64_t> empty;     // [first cell, cells] pairs
  };
  const Row rows[] = {
      {"whole scans", 2, 16, {Word(0, 1), Word(1, -1), Word(0, 32767), Word(1, -32768)}, 2, {1, -1, 32767, -32768}, {}},
      {"an invalid word takes the next cell", 3, 1024,
       {Word(0, 1), Word(1, 2), Word(2, 3), Word(0, 4), kInvalid, Word(2, 6)}, 2, {1, 2, 3, 4, 0, 6}, {4, 1}},
      {"a missing channel leaves its cell empty", 3, 1024, {Word(0, 1), Word(2, 3), Word(1, 5)}, 2,
       {1, 0, 3, 0, 5, 0}, {1, 1, 3, 1, 5, 1}},
      {"invalid words fill scans and wrap", 2, 1024, {kInvalid, kInvalid, kInvalid}, 2, {0, 0, 0, 0}, {0, 4}},
      {"a channel outside the run's ends the scan and is left out", 3, 1024,
       {Word(0, 1), Word(5, 9), Word(1, 2)}, 2, {1, 0, 0, 0, 2, 0}, {1, 3, 5, 1}},
      {"a scan across a buffer's end stays whole", 3, 8, {Word(0, 1), Word(1, 2), Word(2, 3), Word(0, 4)}, 2,
       {1, 2, 3, 4, 0, 0}, {4, 2}},
      {"an empty log has no scan", 4, 1024, {}, 0, {}, {}},
  };
  // In "a missing channel leaves its cell empty", channel 1 after channel 2 starts scan 1, so
  // cells 1, 3 and 5 are empty and, not touching, give three runs. In "invalid words fill scans
  // and wrap", three invalid words on two channels make two scans whose four cells form one run,
  // {0, 4}.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    logging_testing::ScratchDir dir;
    WriteWhole("t Raw.bin", WordBytes(r.words));
    std::ostringstream out, err;
    ASSERT_EQ(RunLogConvert({"--format", "hdf5", "--buffer-size", std::to_string(r.buffer_size), "--channels",
                             std::to_string(r.channels), "--range", "1", "--rate", "1000", "t Raw.bin"},
                            out, err),
              kExitOk)
        << err.str();
    H5File f("t.h5");
    ASSERT_GE(f.id(), 0);
    hsize_t dims[2];
    // dims is reused, so the counts' shape must be checked before the read of empty_cells
    // overwrites it. That read must show two columns even when no run is listed.
    EXPECT_EQ(f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims), r.counts);
    EXPECT_EQ(dims[0], r.scans);
    EXPECT_EQ(dims[1], r.channels);
    EXPECT_EQ(f.Read<uint64_t>("empty_cells", H5T_NATIVE_UINT64, dims), r.empty);
    EXPECT_EQ(dims[1], 2u);
    // Only the input and t.h5 remain: the output name swaps " Raw.bin" for ".h5", and no temporary
    // file is left behind.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"t Raw.bin", "t.h5"}));
  }
}

// RunRecord writes the record as a logger run writes it. The conversion gets no layout option, so
// channels, range and rate all come from the record beside the input.
TEST_F(Hdf5Conversion, TheLayoutAndTheRunsRecordAsAttributes) {
  logging_testing::ScratchDir dir;
  const uint32_t size = 0x800;
  logging::RunDescription d;
  d.board_position = 0;
  d.board_name = "Bench rig";
  d.range_index = 2;
  d.channels = 3;
  d.rate_hz = 30000;
  d.dma_data_size = size;
  d.log_format = logging::kFormatRaw;
  std::vector<uint32_t> words;
  // Writes 1536 words, three buffers of 0x800 bytes, with channels 0, 1 and 2 in turn: 512 whole
  // scans whose counts run from -700 to 835.
  for (uint32_t i = 0; i < 3 * size / 4; ++i) words.push_back(Word(i % 3, static_cast<int>(i) - 700));
  WriteWhole("20261216_101500 run Raw.bin", WordBytes(words));
  {
    // The record object's block ends before its JSON file is read back and the log converted.
    logging::RunRecord record(d);
    ASSERT_EQ(record.LogCreated((dir.path() / "20261216_101500 run Raw.bin").string()), "");
    record.AddLine("DMADataSize = 800");
  }
  const std::string record_text = ReadWhole("20261216_101500 run Raw.bin.json");
  ASSERT_FALSE(record_text.empty());
  const auto record = nlohmann::json::parse(record_text);

  std::ostringstream out, err;
  // The format name is accepted in capitals, and the output name replaces " Raw.bin" with ".h5".
  ASSERT_EQ(RunLogConvert({"--format", "HDF5", "20261216_101500 run Raw.bin"}, out, err), kExitOk) << err.str();
  EXPECT_EQ(err.str(), "logconvert: wrote \"20261216_101500 run.h5\"\n");
  H5File f("20261216_101500 run.h5");
  ASSERT_GE(f.id(), 0);
  EXPECT_EQ(f.Ints("counts", "channels"), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(f.Int("counts", "run_channels"), 3);
  EXPECT_EQ(f.Double("counts", "full_scale_volts"), 2.5);
  // This is an exact comparison: the attribute must be the same double the volts CSV computes, 2.5
  // / 32767 for range index 2's 2.5 V.
  EXPECT_EQ(f.Double("counts", "volts_per_count"), 2.5 / 32767.0);  // the volts CSV's own double
  EXPECT_EQ(f.Int("counts", "counts_at_full_scale"), 32767);
  EXPECT_EQ(f.Int("counts", "range_index"), 2);
  EXPECT_EQ(f.Double("counts", "rate_hz"), 30000.0);
  // 30000 conversions per second over 3 channels give 10000 scans per second.
  EXPECT_EQ(f.Double("counts", "rate_per_channel_hz"), 10000.0);
  EXPECT_EQ(f.Int("counts", "first_scan"), 0);
  EXPECT_EQ(f.String("counts", "time_s"), "(first_scan + row) / rate_per_channel_hz");
  EXPECT_EQ(f.Int(".", "logger_hdf5_layout"), 1);
  EXPECT_EQ(f.String(".", "program"), std::string("logconvert ") + logging::ProgramVersion());
  EXPECT_EQ(f.String(".", "source_log"), "20261216_101500 run Raw.bin");
  // The record's text is stored byte for byte as it was read from the file.
  EXPECT_EQ(f.String(".", "run_record"), record_text);
  // The record field by field, nested objects flattened.
  EXPECT_EQ(f.String("record", "board.name"), "Bench rig");
  EXPECT_EQ(f.Double("record", "range.full_scale_volts"), 2.5);
  EXPECT_EQ(f.Int("record", "channels"), 3);
  EXPECT_EQ(f.Int("record", "dma_data_size"), static_cast<int64_t>(size));
  EXPECT_EQ(f.String("record", "start_time"), record["start_time"].get<std::string>());
  EXPECT_EQ(f.String("record", "log_format.name"), "Raw");
  EXPECT_TRUE(f.Has("record", "complete"));
  // board is an object in the record, so only its flattened fields such as board.name exist, not
  // the object itself.
  EXPECT_FALSE(f.Has("record", "board"));
  hsize_t dims[2];
  const std::vector<int16_t> counts = f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims);
  ASSERT_EQ(counts.size(), words.size());
  // In row-major order cell i holds the counts of word i, because every scan is whole and in
  // channel order.
  for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], static_cast<int>(i) - 700) << i;
}

// A chunk holds kHdf5ChunkBytes of counts at two bytes a cell. With 8 channels that is 16 bytes a
// row, so 65536 rows, fewer than the 70000 scans. A shorter log gets one chunk of its own length,
// 1000 rows, and an empty log a chunk of one row. Filters appear only with --compress.
TEST_F(Hdf5Conversion, ChunksOfAMebibyteOrTheLogsLengthAndCompressionOnlyWhenAsked) {
  struct Row {
    uint32_t channels;
    uint32_t words;
    bool compress;
    hsize_t chunk_rows;
    int filters;
  };
  const Row rows[] = {
      {8, 8 * 70000, false, kHdf5ChunkBytes / 16, 0},  // longer than a chunk
      {8, 8 * 70000, true, kHdf5ChunkBytes / 16, 2},   // shuffle and deflate
      {1, 1000, false, 1000, 0},                        // a short log: one chunk of its length
      {3, 0, false, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.channels) + " channels, " + std::to_string(r.words) + " words");
    logging_testing::ScratchDir dir;
    std::vector<uint32_t> words;
    // Counts wrap at 977, so every value fits int16; the channels cycle, so each scan is whole.
    for (uint32_t i = 0; i < r.words; ++i) words.push_back(Word(i % r.channels, static_cast<int>(i % 977)));
    WriteWhole("c Raw.bin", WordBytes(words));
    std::vector<std::string> args = {"--format", "hdf5", "--buffer-size", "4000", "--channels",
                                     std::to_string(r.channels), "--range", "0", "--rate", "8", "c Raw.bin"};
    // --compress goes before --format, since the option's position does not matter.
    if (r.compress) args.insert(args.begin(), "--compress");
    std::ostringstream out, err;
    ASSERT_EQ(RunLogConvert(args, out, err), kExitOk) << err.str();
    H5File f("c.h5");
    EXPECT_EQ(f.Chunking("counts"), std::make_pair(r.chunk_rows, r.filters));
    hsize_t dims[2];
    const std::vector<int16_t> counts = f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims);
    EXPECT_EQ(dims[0], r.words / r.channels);
    ASSERT_EQ(counts.size(), words.size());
    for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], static_cast<int>(i % 977)) << i;
  }
}

// 48 MiB of words on four channels make 3 Mi scans and 24 MiB of counts. The heap, sampled at each
// progress call of Convert, may grow by less than four chunks, 4 MiB.
TEST_F(Hdf5Conversion, MemoryHoldsAChunkWhateverTheLogsLength) {
  logging_testing::ScratchDir dir;
  // 48 MiB of words: 24 MiB of counts, far beyond the chunk gathered.
  std::string raw;
  raw.reserve(48u << 20);
  for (uint32_t i = 0; raw.size() < (48u << 20); ++i) {
    const uint32_t w = Word(i % 4, static_cast<int>(i));
    for (int k = 0; k < 4; ++k) raw.push_back(static_cast<char>(w >> (8 * k)));
  }
  WriteWhole("m Raw.bin", raw);
  // The 48 MiB string is released before the heap baseline is taken, leaving the process only the
  // conversion's own memory.
  raw.clear();
  raw.shrink_to_fit();
  const ConvertOptions o = Hdf5Options("m Raw.bin", "m.h5", 0x7800, 4, 1e6);
  const size_t before = logging_testing::HeapBytesInUse();
  size_t most = before;
  Convert(o, [&](uint64_t, uint64_t) { most = std::max(most, logging_testing::HeapBytesInUse()); });
  EXPECT_LT(most - before, 4u * kHdf5ChunkBytes) << "heap grew by " << (most - before) << " bytes";
  H5File f("m.h5");
  hsize_t dims[2];
  f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims);
  // (48 << 20) / 16: 16 bytes of words per 4-channel scan give 3145728 rows.
  EXPECT_EQ(dims[0], (48u << 20) / 16);
}

// Drives Hdf5Output directly. Columns {2, 0} write channel 2 then channel 0 for scans 1 to 3. Scan
// 2's channel 0 is the invalid word, cell 3 (row 1, column 1), so /counts is 12, 10, 22, 0, 32, 30
// and /empty_cells is {3, 1}. 300 Hz over 3 channels gives 100 scans per second.
TEST_F(Hdf5Conversion, TheWritersChannelListAndScanRange) {
  logging_testing::ScratchDir dir;
  const std::string bytes = WordBytes(FiveScansOfThree());
  Hdf5Settings s;
  s.channels = 3;
  s.columns = {2, 0};
  s.first_scan = 1;
  s.end_scan = 4;
  s.full_scale_volts = 10;
  s.range_index = 6;
  s.rate_hz = 300;
  {
    std::unique_ptr<platform::OutputFile> output = platform::OutputFile::Create("s.h5", false, "logconvert");
    std::unique_ptr<Hdf5Output> h5 = Hdf5Output::Create(*output, s);
    // 20 bytes are five words, ending with the first two of scan 1, so scan 1 is completed only by
    // the next Feed.
    h5->Feed(bytes.data(), 20);  // a buffer ending inside a word's scan
    h5->Feed(bytes.data() + 20, bytes.size() - 20);
    h5->Finish();
    // Finish closes the HDF5 file before Commit puts it in place as s.h5.
    output->Commit();
  }
  H5File f("s.h5");
  hsize_t dims[2];
  EXPECT_EQ(f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims), (std::vector<int16_t>{12, 10, 22, 0, 32, 30}));
  EXPECT_EQ(dims[0], 3u);
  EXPECT_EQ(f.Read<uint64_t>("empty_cells", H5T_NATIVE_UINT64, dims), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(f.Ints("counts", "channels"), (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(f.Int("counts", "first_scan"), 1);
  EXPECT_EQ(f.Double("counts", "rate_per_channel_hz"), 100.0);

  // A column must be below channels (3), and 3 is not.
  s.columns = {3};
  std::unique_ptr<platform::OutputFile> output = platform::OutputFile::Create("t.h5", false, "logconvert");
  EXPECT_THROW(Hdf5Output::Create(*output, s), ConvertError);
}

// The record sets buffers of 12 bytes, one 3-channel scan, and 1000 scans per second, so --from
// 0.004s is scan 4. --to is exclusive: --to 2 keeps scans 0 and 1, and --from 2 --to 3 keeps only
// scan 2, whose invalid channel 0 is empty cell 0. A range past the log's end warns and ends with
// the last scan, or holds no scan, with first_scan still 5.
TEST_F(Hdf5Conversion, TheCommandLinesChannelsAndRange) {
  logging_testing::ScratchDir dir;
  WriteWhole("r Raw.bin", WordBytes(FiveScansOfThree()));
  // Buffers of one scan; 1000 scans per second.
  WriteWhole("r Raw.bin.json",
            R"({"dma_data_size": 12, "channels": 3, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 3000})");
  struct Row {
    std::vector<std::string> options;
    std::vector<int16_t> counts;
    std::vector<uint64_t> empty;
    std::vector<int32_t> channels;
    int64_t first_scan;
    std::string err;
  };
  const Row rows[] = {
      {{"--only-channels", "2,0", "--from", "1", "--to", "4"}, {12, 10, 22, 0, 32, 30}, {3, 1}, {2, 0}, 1, ""},
      {{"--only-channels", "1"}, {1, 11, 21, 31, 41}, {}, {1}, 0, ""},
      {{"--from", "0.004s"}, {40, 41, 42}, {}, {0, 1, 2}, 4, ""},
      {{"--to", "2"}, {0, 1, 2, 10, 11, 12}, {}, {0, 1, 2}, 0, ""},
      {{"--from", "2", "--to", "3"}, {0, 21, 22}, {0, 1}, {0, 1, 2}, 2, ""},
      {{"--from", "3", "--to", "9"}, {30, 31, 32, 40, 41, 42}, {}, {0, 1, 2}, 3,
       "logconvert: warning: \"r Raw.bin\" holds 5 scans (0 to 4, the last at 0.004 s): --to 9 (scan 9) is past its "
       "end, so the output ends with its last scan\n"},
      {{"--from", "5"}, {}, {}, {0, 1, 2}, 5,
       "logconvert: warning: \"r Raw.bin\" holds 5 scans (0 to 4, the last at 0.004 s): --from 5 (scan 5) is past "
       "its end, so the output holds no scan\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.options));
    std::vector<std::string> args = {"--format", "hdf5", "--force", "-o", "r.h5"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back("r Raw.bin");
    std::ostringstream out, err;
    ASSERT_EQ(RunLogConvert(args, out, err), kExitOk) << err.str();
    EXPECT_EQ(err.str(), r.err);
    H5File f("r.h5");
    ASSERT_GE(f.id(), 0);
    hsize_t dims[2];
    EXPECT_EQ(f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims), r.counts);
    EXPECT_EQ(dims[0], r.counts.size() / r.channels.size());
    EXPECT_EQ(dims[1], r.channels.size());
    EXPECT_EQ(f.Read<uint64_t>("empty_cells", H5T_NATIVE_UINT64, dims), r.empty);
    EXPECT_EQ(f.Ints("counts", "channels"), r.channels);
    // run_channels is a scalar attribute and reads as one value.
    EXPECT_EQ(f.Ints("counts", "run_channels"), (std::vector<int32_t>{3}));
    EXPECT_EQ(f.Int("counts", "first_scan"), r.first_scan);
  }
  // Once the range is written the rest of the input is not read.
  ConvertOptions o = Hdf5Options("r Raw.bin", "early.h5", 12, 3, 3000);
  o.first_scan = 1;
  o.end_scan = 2;
  const ConvertStats stats = Convert(o);
  EXPECT_EQ(stats.bytes_in, 24u);
  EXPECT_FALSE(stats.read_to_end);
  H5File f("early.h5");
  hsize_t dims[2];
  EXPECT_EQ(f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims), (std::vector<int16_t>{10, 11, 12}));
}

// Wraps s in single quotes for sh, each ' inside becoming '\'', so it's gives 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line; its exit code and what it wrote to standard
// output and standard error together.
std::pair<int, std::string> Shell(const std::string& command) {
  // 2>&1 joins standard error to the pipe. The status is the exit code, or -1 when popen fails or
  // the shell did not exit normally.
  std::string text;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, text};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Runs the built logconvert in a shell, so file-size limits, FIFOs and redirected standard input
// apply to it. Each row gives the exit status, the start of the only line written and the folder's
// names afterwards. An f.h5 created as "old" must be unchanged.
TEST_F(Hdf5Conversion, FailuresLeaveNoOutputAndAnExistingOneAsItWas) {
  const std::string bin = (platform::ThisProgram().parent_path() / "logconvert").string();
  ASSERT_TRUE(fs::exists(bin)) << bin;
  logging_testing::ScratchDir dir;
  std::vector<uint32_t> words;
  // Writes 262144 words on two channels, 512 KiB of counts, which the first two rows expect to
  // exceed their file-size limit.
  for (uint32_t i = 0; i < 256 * 1024; ++i) words.push_back(Word(i % 2, static_cast<int>(i * 7919)));
  WriteWhole("f Raw.bin", WordBytes(words));
  const std::string layout = " --channels 2 --range 1 --rate 1000 --buffer-size 0x400 ";
  struct Row {
    const char* what;
    std::string command;
    int status;
    std::string message;  // the start of the one line
    std::vector<std::string> names;
  };
  const std::string in = Quote("f Raw.bin");
  // trap '' XFSZ makes the shell ignore the file-size signal, and exec keeps that ignored
  // disposition, so the write fails with "File too large" instead of a kill. Where the line goes
  // on past the reason, only its start is given.
  const Row rows[] = {
      {"a file-size limit", "trap '' XFSZ; ulimit -f 256; exec " + Quote(bin) + " --format hdf5" + layout + in, 1,
       "logconvert: cannot write \"f.h5\": File too large\n", {"f Raw.bin"}},
      {"the same over an existing output",
       "echo old > f.h5; ulimit -f 256; exec " + Quote(bin) + " --format hdf5 --force" + layout + in, 1,
       "logconvert: cannot write \"f.h5\": File too large\n", {"f Raw.bin", "f.h5"}},
      {"an existing output without --force", "echo old > f.h5; exec " + Quote(bin) + " --format hdf5" + layout + in,
       1, "logconvert: \"f.h5\" exists; use --force to overwrite it\n", {"f Raw.bin", "f.h5"}},
      {"a FIFO", "mkfifo p.h5; exec " + Quote(bin) + " --format hdf5 -o p.h5" + layout + in, 1,
       "logconvert: cannot write \"p.h5\": HDF5 goes to a regular file", {"f Raw.bin", "p.h5"}},
      {"a device", "exec " + Quote(bin) + " --format hdf5 -o /dev/null" + layout + in, 1,
       "logconvert: cannot write \"/dev/null\": HDF5 goes to a regular file", {"f Raw.bin"}},
      {"standard output", "exec " + Quote(bin) + " --format hdf5 -o -" + layout + in, 2,
       "logconvert: HDF5 goes to a file, not to standard output: give -o FILE (see logconvert --help)\n",
       {"f Raw.bin"}},
      {"standard input without -o", "exec " + Quote(bin) + " --format hdf5" + layout + "- < " + in, 2,
       "logconvert: HDF5 goes to a file, not to standard output: give -o FILE (see logconvert --help)\n",
       {"f Raw.bin"}},
      {"no record and no layout", "exec " + Quote(bin) + " --format hdf5 " + in, 2,
       "logconvert: HDF5 needs the run's channels, range and rate: there is no record beside the input, so give "
       "--channels --range --rate (see logconvert --help)\n",
       {"f Raw.bin"}},
      {"--compress for a text format", "exec " + Quote(bin) + " --format all --compress " + in, 2,
       "logconvert: --compress is for --format hdf5 (see logconvert --help)\n", {"f Raw.bin"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Every row starts from the input alone.
    for (const std::string& name : dir.Entries()) {
      if (name != "f Raw.bin") fs::remove(dir.path() / name);
    }
    const auto [status, text] = Shell("sh -c " + Quote(r.command));
    EXPECT_EQ(status, r.status) << text;
    EXPECT_EQ(text.substr(0, r.message.size()), r.message);
    // Every failure writes exactly one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(dir.Entries(), r.names);
    // An existing f.h5 was written as "old" by the row and must survive the failure untouched.
    if (fs::exists("f.h5")) {
      EXPECT_EQ(ReadWhole("f.h5"), "old\n");
    }
  }
  // Reading from standard input into a file works.
  const auto [status, text] = Shell("sh -c " + Quote("exec " + Quote(bin) + " --format hdf5 -o s.h5" + layout +
                                                     "- < " + in));
  EXPECT_EQ(status, 0) << text;
  H5File f("s.h5");
  hsize_t dims[2];
  f.Read<int16_t>("counts", H5T_NATIVE_INT16, dims);
  // The two-channel words read through standard input give 131072 scans.
  EXPECT_EQ(dims[0], words.size() / 2);
}

// The record's markers become /markers. A marker without time_s makes the record unusable, so the
// conversion fails naming the record and leaves no bad.h5.
TEST_F(Hdf5Conversion, MarkersOfTheRecordAndOnesThatCannotBeUsed) {
  logging_testing::ScratchDir dir;
  WriteWhole("k Raw.bin", WordBytes({Word(0, 1), Word(1, 2)}));
  nlohmann::ordered_json record = {{"dma_data_size", 8}, {"channels", 2}, {"range", {{"index", 1},
                                   {"full_scale_volts", 5.0}}}, {"rate_hz", 100.0}};
  record["markers"] = {{{"sample_word", 1}, {"time_s", 0.005}, {"text", "Ventil auf"}}};
  WriteWhole("k Raw.bin.json", record.dump());
  std::ostringstream out, err;
  ASSERT_EQ(RunLogConvert({"--format", "hdf5", "k Raw.bin"}, out, err), kExitOk) << err.str();
  {
    H5File f("k.h5");
    struct Marker {
      uint64_t sample_word;
      double time_s;
      char* text;
    } m{};
    // A variable-length UTF-8 string type, so the library allocates the text it reads and m.text
    // must be freed with H5free_memory.
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    H5Tset_cset(text, H5T_CSET_UTF8);
    // The compound's members sit at the struct's own offsets, and HDF5 matches the file's fields
    // to them by name.
    const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Marker));
    H5Tinsert(type, "sample_word", HOFFSET(Marker, sample_word), H5T_NATIVE_UINT64);
    H5Tinsert(type, "time_s", HOFFSET(Marker, time_s), H5T_NATIVE_DOUBLE);
    H5Tinsert(type, "text", HOFFSET(Marker, text), text);
    const hid_t set = H5Dopen2(f.id(), "markers", H5P_DEFAULT);
    // A single Marker receives the read, which fits because the record holds one marker.
    ASSERT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &m), 0);
    EXPECT_EQ(m.sample_word, 1u);
    EXPECT_EQ(m.time_s, 0.005);
    EXPECT_STREQ(m.text, "Ventil auf");
    H5free_memory(m.text);
    H5Dclose(set);
    H5Tclose(type);
    H5Tclose(text);
  }
  record["markers"] = {{{"sample_word", 1}, {"text", "no time"}}};
  WriteWhole("k Raw.bin.json", record.dump());
  std::ostringstream out2, err2;
  EXPECT_EQ(RunLogConvert({"--format", "hdf5", "-o", "bad.h5", "k Raw.bin"}, out2, err2), kExitFailure);
  EXPECT_EQ(err2.str().rfind("logconvert: cannot use the run's record \"k Raw.bin.json\": \"markers", 0), 0u)
      << err2.str();
  // k.h5 from the first conversion stays, and no bad.h5 is left.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"k Raw.bin", "k Raw.bin.json", "k.h5"}));
}

#endif

}  // namespace
}  // namespace tools
