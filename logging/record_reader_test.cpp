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

// The run's fields of a split run's records read back: the run's ID, the
// part, its first word, the note and, once complete, the markers. A record
// written before they were added reads with none of them.
TEST(RecordReaderTest, TheRunsPartsNoteAndMarkersReadBack) {
  ScratchDir dir;
  constexpr uint32_t kSize = 0x100;
  RunDescription d;
  d.channels = 2;
  d.rate_hz = 1000;
  d.dma_data_size = kSize;
  d.log_format = kFormatRaw;
  d.note = "sample 17 \xCE\xB1";
  RunRecord record(d);
  LogProgress progress;
  const std::string first = (dir.path() / "a Raw.bin").string();
  const std::string second = (dir.path() / "b Raw.bin").string();
  ASSERT_EQ(record.LogCreated(first), "");
  progress.buffers_put = 1;
  ASSERT_TRUE(record.AddMarker("valve open", progress, 0.5));
  ASSERT_EQ(record.EndPart(2, 2 * kSize, 1), "");
  ASSERT_EQ(record.LogCreated(second), "");
  const std::optional<RecordFields> during = ReadRecordFile(second + ".json");
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->run_id, record.RunId());
  EXPECT_EQ(during->part, 2u);
  EXPECT_EQ(during->first_sample_word, 128u);
  EXPECT_EQ(during->note, "sample 17 \xCE\xB1");
  EXPECT_EQ(during->markers, std::nullopt) << "an incomplete record has no markers";
  progress.buffers_put = 3;
  ASSERT_TRUE(record.AddMarker("", progress, 1.25));
  progress.buffers_written = 3;
  progress.bytes_written = 3 * kSize;
  ASSERT_EQ(record.Finish(progress, 995), "");

  const std::optional<RecordFields> p1 = ReadRecordFile(first + ".json");
  const std::optional<RecordFields> p2 = ReadRecordFile(second + ".json");
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  EXPECT_EQ(p1->run_id, record.RunId());
  EXPECT_EQ(p1->part, 1u);
  EXPECT_EQ(p1->first_sample_word, 0u);
  EXPECT_EQ(p1->markers, (std::vector<RunMarker>{{64, 0.5, "valve open"}}));
  EXPECT_EQ(p2->markers, (std::vector<RunMarker>{{192, 1.25, ""}}));

  const RecordFields old = ParseRecordFields(
      R"({"dma_data_size": 256, "channels": 2, "range": {"index": 1, "full_scale_volts": 5}, "rate_hz": 1000})");
  EXPECT_EQ(old.run_id, std::nullopt);
  EXPECT_EQ(old.part, std::nullopt);
  EXPECT_EQ(old.first_sample_word, std::nullopt);
  EXPECT_EQ(old.note, std::nullopt);
  EXPECT_EQ(old.markers, std::nullopt);
  const RecordFields null_note = ParseRecordFields(
      R"({"dma_data_size": 256, "channels": 2, "range": {"index": 1, "full_scale_volts": 5}, "rate_hz": 1000,
          "note": null, "markers": []})");
  EXPECT_EQ(null_note.note, std::nullopt);
  EXPECT_EQ(null_note.markers, std::vector<RunMarker>{});
}

// A run's field of the wrong type or out of range is refused, naming it
// (a marker by its place in the list).
TEST(RecordReaderTest, ARunsFieldThatCannotBeUsedIsRefusedByName) {
  const std::string base =
      R"({"dma_data_size": 256, "channels": 2, "range": {"index": 1, "full_scale_volts": 5}, "rate_hz": 1000, )";
  struct Row {
    const char* fields;
    const char* message;
  };
  const Row rows[] = {
      {R"("run_id": "")", R"("run_id" is ""; it must be a text that is not empty)"},
      {R"("run_id": 7)", R"("run_id" is 7; it must be a text that is not empty)"},
      {R"("part": 0)", R"("part" is 0; it must be a whole number from 1 (the part of the run))"},
      {R"("part": 1.5)", R"("part" is 1.5; it must be a whole number from 1 (the part of the run))"},
      {R"("part": 4294967296)", R"("part" is 4294967296; it must be a whole number from 1 (the part of the run))"},
      {R"("first_sample_word": -1)",
       R"("first_sample_word" is -1; it must be a whole number from 0 (the run's index of a sample word))"},
      {R"("note": 3)", R"("note" is 3; it must be a text or null)"},
      {R"("markers": {})", R"("markers" is {}; it must be a list of markers)"},
      {R"("markers": [7])", R"("markers[0]" is 7; it must be an object with "sample_word", "time_s" and "text")"},
      {R"("markers": [{"sample_word": 1, "time_s": 0, "text": "a"}, {"time_s": 0, "text": "b"}])",
       R"("markers[1].sample_word" is missing; it must be a whole number from 0 (the run's index of a sample word))"},
      {R"("markers": [{"sample_word": 1, "time_s": -0.5, "text": "a"}])",
       R"("markers[0].time_s" is -0.5; it must be a number of seconds from 0)"},
      {R"("markers": [{"sample_word": 1, "time_s": 0, "text": null}])",
       R"("markers[0].text" is null; it must be a text)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fields);
    try {
      ParseRecordFields(base + r.fields + "}");
      ADD_FAILURE() << "read as a record";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

}  // namespace
}  // namespace logging
