// Reading the run's record: what the writer writes reads back field for
// field, and a name that holds something other than a record is refused
// without blocking or crashing. (Each field's checks and messages are
// tested through logconvert, tools/logconvert_test.cpp.)
#include "logging/record_reader.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "logging/run_record.h"
#include "logging/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace logging {
namespace {

using logging_testing::ScratchDir;
namespace fs = std::filesystem;

fs::path Utf8Path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The records the logger writes, during the run and after it, read back as
// the run was described; the name is UTF-8, as the readers' names are.
TEST(RecordReaderTest, TheWritersRecordReadsBackFieldForField) {
  ScratchDir dir;
  struct Row {
    uint32_t channels;
    uint32_t range_index;
    double rate_hz;
    uint32_t dma_data_size;
    int32_t format;
  };
  const Row rows[] = {
      {8, 1, 100000, 0x7800, kFormatRaw},
      {3, 6, 2500.5, 4, kFormatAllChannels},
      {1, 0, 1, kMaxReadBufferSize, kFormatClearAll},
  };
  for (const Row& r : rows) {
    const std::string log = dir.path().string() + "/Messung \xC3\xA4 Raw.bin";
    RunDescription d;
    d.board_name = "Simulated A/D board 0";
    d.channels = r.channels;
    d.range_index = r.range_index;
    d.rate_hz = r.rate_hz;
    d.dma_data_size = r.dma_data_size;
    d.log_format = r.format;
    RunRecord record(d);
    ASSERT_EQ(record.LogCreated(log), "");
    for (const bool complete : {false, true}) {
      SCOPED_TRACE(std::to_string(r.channels) + (complete ? " complete" : " during the run"));
      if (complete) {
        LogProgress progress;
        ASSERT_EQ(record.Finish(progress, 995), "");
      }
      const std::optional<RecordFields> f = ReadRecordFile(log + ".json");
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->dma_data_size, r.dma_data_size);
      EXPECT_EQ(f->channels, r.channels);
      EXPECT_EQ(f->range_index, r.range_index);
      EXPECT_EQ(f->full_scale_volts, *RangeFullScaleVolts(r.range_index));
      EXPECT_EQ(f->rate_hz, r.rate_hz);
      EXPECT_EQ(f->log_format, r.format);
      EXPECT_EQ(f->complete, complete);
    }
    fs::remove(Utf8Path(log + ".json"));
  }
}

// No file of the name: no record. A folder, a FIFO (which would block an
// open), a file far larger than a record: refused, naming the record.
TEST(RecordReaderTest, WhatIsNotARecordFileIsRefused) {
  ScratchDir dir;
  const std::string path = (dir.path() / "x Raw.bin.json").string();
  EXPECT_EQ(ReadRecordFile(path), std::nullopt);
  const std::string prefix = "cannot use the run's record \"" + path + "\": ";
  const auto refusal = [&] {
    try {
      ReadRecordFile(path);
    } catch (const RecordError& e) {
      return std::string(e.what());
    }
    return std::string("read as a record");
  };

  fs::create_directory(path);
  EXPECT_EQ(refusal(), prefix + "it is a folder, not a file");
  fs::remove(path);

  {
    std::ofstream(path, std::ios::binary) << "{}";
  }
  fs::resize_file(path, kMaxRecordBytes + 1);
  EXPECT_EQ(refusal(), prefix + "it holds " + std::to_string(kMaxRecordBytes + 1) + " bytes, more than a record does");
  fs::remove(path);

  std::ofstream(path, std::ios::binary) << R"({"dma_data_size": 0})";
  EXPECT_EQ(refusal(), prefix + "\"dma_data_size\" is 0; it must be a multiple of 4 from 4 to 16777216 (bytes per buffer)");
  fs::remove(path);

#ifndef _WIN32
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(refusal(), prefix + "it is not a regular file");
#endif
}

}  // namespace
}  // namespace logging
