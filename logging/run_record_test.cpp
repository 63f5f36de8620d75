// The run's record beside its log: the time form, and a record that cannot
// be written, through the log writer that writes it.
#include "logging/run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/log_thread.h"
#include "logging/test_support.h"
#include "platform/heap.h"
#include "platform/log_file.h"
#include "platform/notice.h"
#include "platform/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace logging {
namespace {

using logging_testing::OpenRunWriter;
using logging_testing::ReadFile;
using logging_testing::RecordingReceiver;
using logging_testing::ScratchDir;
using logging_testing::SetUpRun;
using logging_testing::StampsFromNow;

TEST(RunRecordTest, IsoLocalTimeCarriesMillisecondsAndTheOffset) {
  struct Case {
    platform::LocalTime t;
    const char* text;
  };
  const Case cases[] = {
      {{2026, 12, 16, 10, 15, 0, 7, 60}, "2026-12-16T10:15:00.007+01:00"},
      {{2026, 1, 2, 3, 4, 5, 999, 0}, "2026-01-02T03:04:05.999+00:00"},
      {{2026, 6, 30, 23, 59, 59, 0, -330}, "2026-06-30T23:59:59.000-05:30"},
      {{2026, 3, 1, 0, 0, 0, 123, 345}, "2026-03-01T00:00:00.123+05:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoLocalTime(c.t), c.text);
}

TEST(RunRecordTest, FullScaleOfEveryRange) {
  const double volts[] = {12.0, 5.0, 2.5, 1.25, 0.625, 0.3125, 10.0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(RangeFullScaleVolts(i), volts[i]) << i;
  EXPECT_EQ(RangeFullScaleVolts(7), std::nullopt);
  EXPECT_EQ(RangeFullScaleVolts(0xFFFFFFFF), std::nullopt);
}

class RunRecordWriterTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  RecordingReceiver main_;
  logging_testing::SavedWriterSettings saved_{main_.handle()};
};

// One run of a writer and its record in the current folder: its log created
// with suffix (the record named beside it from then on), then count zeroed
// buffers of the run's size (DMADataSize) put once it has started. Returns
// the log's full path once the writer is gone, its queue written out.
std::string WriteRun(RunRecord& record, LogProgress& progress, const std::string& suffix, int count) {
  std::string log;
  {
    const auto w = OpenRunWriter(suffix, progress, &record);
    log = w->FileName();
    EXPECT_EQ(record.Path(), log + ".json");
    w->Start();
    for (int i = 0; i < count; ++i) w->PutItem(platform::AllocZeroed(DMADataSize.load()));
  }
  return log;
}

TEST_F(RunRecordWriterTest, RecordBesideTheLogTellsWhatTheWriterDid) {
  RunDescription d = SetUpRun(kFormatAllChannels, 0x100);
  d.channels = 8;
  RunRecord record(d);
  LogProgress progress;
  const std::string log = WriteRun(record, progress, "rec", 3);
  EXPECT_EQ(record.Finish(progress, 995), "");
  std::FILE* f = std::fopen(record.Path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const nlohmann::json j = nlohmann::json::parse(f);
  std::fclose(f);
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["buffers_logged"], 3);
  EXPECT_EQ(j["sample_words_logged"], 3 * 64);
  EXPECT_EQ(j["bytes_written"], ReadFile(log).size());
  EXPECT_GE(j["deepest_backlog"], 1);
  EXPECT_EQ(j["log_format"]["name"], "All Channels");
  EXPECT_EQ(j["ended_by"], "unknown");
  EXPECT_TRUE(main_.Texts().empty());
}

TEST_F(RunRecordWriterTest, ARecordThatCannotBeWrittenIsReportedOnceAndTheLogGoesOn) {
  LogFormat.store(kFormatRaw);
  DMADataSize.store(0x40);
  // Whichever second the writer stamps, the record's own name is taken by a
  // folder, so no record can be renamed into place.
  for (const std::string& stamp : StampsFromNow(3)) std::filesystem::create_directory(stamp + "norec Raw.bin.json");
  RunRecord record(RunDescription{});
  LogProgress progress;
  const std::string log = WriteRun(record, progress, "norec", 1);
  EXPECT_EQ(ReadFile(log), std::string(0x40, '\0'));
  EXPECT_EQ(record.Finish(progress, 995), "") << "reported once only";
  EXPECT_TRUE(std::filesystem::is_directory(log + ".json"));
  EXPECT_EQ(dir_.Entries().size(), 5u) << "the log and the four folders, no temporary file";
  const std::vector<std::string> texts = main_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("The run's record could not be written (", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("the log goes on without it."), std::string::npos) << texts[0];
}

std::vector<std::string> synced;
void NoteSync(const std::string& name) { synced.push_back(name); }

TEST_F(RunRecordWriterTest, TheLogIsSyncedBeforeTheFinalRecordAndEachRecordBeforeItsRename) {
  RunRecord record(SetUpRun(kFormatRaw, 0x40));
  LogProgress progress;
  synced.clear();
  platform::SetSyncObserver(NoteSync);
  const std::string log = WriteRun(record, progress, "durable", 3);
  EXPECT_EQ(record.Finish(progress, 995), "");
  platform::SetSyncObserver(nullptr);
  const auto is_record_temp = [&](const std::string& name) {
    const std::filesystem::path p(log);
    const std::string prefix = (p.parent_path() / ("." + p.filename().string() + ".json.")).string();
    return name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
  };
  // The first record (its temporary file, then on POSIX its folder), the
  // log at the end of the run, then the final record the same way. Windows
  // has no folder to sync: its rename is durable by itself.
  const std::string folder = std::filesystem::path(log).parent_path().string();
#ifdef _WIN32
  const std::vector<std::string> after_record;
#else
  const std::vector<std::string> after_record{folder};
#endif
  ASSERT_EQ(synced.size(), 3 + 2 * after_record.size()) << ::testing::PrintToString(synced);
  size_t i = 0;
  const std::string first_record = synced[i];
  EXPECT_TRUE(is_record_temp(synced[i++])) << first_record;
  for (const std::string& name : after_record) EXPECT_EQ(synced[i++], name);
  EXPECT_EQ(synced[i++], log);
  const std::string final_record = synced[i];
  EXPECT_TRUE(is_record_temp(synced[i++])) << final_record;
  for (const std::string& name : after_record) EXPECT_EQ(synced[i++], name);
  EXPECT_NE(first_record, final_record);
  const auto j = nlohmann::json::parse(ReadFile(log + ".json"));
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(dir_.Entries().size(), 2u) << "the log and its record, no temporary file";
}

#ifndef _WIN32
// A link planted at any name a run writes through (the log's, the record's,
// the temporary name records had before) redirects nothing: every file
// outside the folder keeps its bytes, and the run's files are its own.
TEST_F(RunRecordWriterTest, ALinkPlantedAtAnyNameTheRunWritesThroughRedirectsNothing) {
  namespace fs = std::filesystem;
  RunRecord record(SetUpRun(kFormatRaw, 0x40));
  LogProgress progress;
  const platform::TempFolder outside_folder("logger-outside-");
  const fs::path& outside = outside_folder.path();
  std::vector<fs::path> targets;
  const auto plant = [&](const std::string& name) {
    const fs::path target = outside / ("target" + std::to_string(targets.size()));
    std::ofstream(target, std::ios::binary) << "keep";
    fs::create_symlink(target, name);
    targets.push_back(target);
  };
  for (const std::string& stamp : StampsFromNow(3)) {
    plant(stamp + "link Raw.bin");
    plant(stamp + "link Raw.bin.json");
    plant(stamp + "link Raw.bin.json.tmp");
    plant(stamp + "link (2) Raw.bin.json");
    plant(stamp + "link (2) Raw.bin.json.tmp");
  }
  const std::string log = WriteRun(record, progress, "link", 3);
  EXPECT_EQ(record.Finish(progress, 995), "");
  EXPECT_NE(log.find("link (2) Raw.bin"), std::string::npos) << log;
  for (const fs::path& target : targets) EXPECT_EQ(ReadFile(target), "keep") << target;
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_EQ(ReadFile(log), std::string(3 * 0x40, '\0'));
  // The link at the record's name was replaced by the record itself.
  EXPECT_FALSE(fs::is_symlink(log + ".json"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(log + ".json"))["complete"], true);
}

// A disk that fills during the run: the log ends at its last whole buffer,
// and the final record, whose room was taken at the start, still says how
// the run ended, with the file's true size. Runs in a child process in a
// mount namespace of its own, on a 1 MiB tmpfs.
TEST_F(RunRecordWriterTest, AFullDiskEndsWithACompleteRecordThatMatchesTheLog) {
  const std::string disk = (dir_.path() / "disk").string();
  std::filesystem::create_directory(disk);
  const std::string failure_of_child = platform::RunOnTmpfs(disk, "1m", [&] {
    std::filesystem::current_path(disk);
    constexpr uint32_t kSize = 0x10000;  // 64 KiB: the disk holds some 14
    RunRecord record(SetUpRun(kFormatRaw, kSize));
    LogProgress progress;
    const std::string log = WriteRun(record, progress, "full", 40);
    // Cutting the log back freed the torn buffer's room; something else
    // takes it, and the disk stays full.
    {
      std::ofstream filler("filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    record.SetEnding(RunEnding::kBacklogHalt);
    const std::string failure = record.Finish(progress, 995);
    EXPECT_EQ(failure, "");
    const uint64_t size = std::filesystem::file_size(log);
    const auto j = nlohmann::json::parse(ReadFile(log + ".json"));
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["ended_by"], "write error");
    EXPECT_NE(j["write_error"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos) << j["write_error"];
    EXPECT_EQ(j["bytes_written"].get<uint64_t>(), size);
    EXPECT_EQ(size % kSize, 0u) << "a whole number of buffers";
    EXPECT_GT(size, 0u);
    EXPECT_EQ(j["buffers_logged"].get<uint64_t>() * kSize, size);
    // The write error is the one line; the record's own write never failed.
    EXPECT_EQ(main_.Texts().size(), 1u) << ::testing::PrintToString(main_.Texts());
    std::filesystem::current_path("/");
    return !::testing::Test::HasFailure();
  });
  EXPECT_EQ(failure_of_child, "");
}
#endif

// Every run gets an ID of its own, shared by all its records; a run that is
// not split is part 1 from word 0, and its note (or null) is in every
// record.
TEST_F(RunRecordWriterTest, EveryRecordNamesItsRunItsPartAndItsFirstWord) {
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx": lower-case hex, version 4, y
  // one of 8, 9, a, b.
  const auto is_uuid = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  std::set<std::string> ids;
  const std::optional<std::string> notes[] = {std::nullopt, std::string("operator: J\xC3\xBCrgen"), std::string()};
  for (const auto& note : notes) {
    RunDescription d;
    d.dma_data_size = 0x100;
    d.log_format = kFormatRaw;
    d.note = note;
    RunRecord record(d);
    EXPECT_TRUE(is_uuid(record.RunId())) << record.RunId();
    ids.insert(record.RunId());
    const std::string log = (dir_.path() / ("id " + std::to_string(ids.size()) + " Raw.bin")).string();
    EXPECT_EQ(record.Part(), 0u);
    ASSERT_EQ(record.LogCreated(log), "");
    EXPECT_EQ(record.Part(), 1u);
    for (const bool complete : {false, true}) {
      if (complete) {
        LogProgress progress;
        ASSERT_EQ(record.Finish(progress, 995), "");
      }
      const auto j = nlohmann::json::parse(ReadFile(log + ".json"));
      EXPECT_EQ(j["run_id"], record.RunId());
      EXPECT_EQ(j["part"], 1);
      EXPECT_EQ(j["first_sample_word"], 0);
      if (note) {
        EXPECT_EQ(j["note"], *note);
      } else {
        EXPECT_TRUE(j["note"].is_null()) << j["note"];
      }
      // Markers belong to complete records only.
      EXPECT_EQ(j.contains("markers"), complete);
      if (complete) {
        EXPECT_TRUE(j["markers"].is_array() && j["markers"].empty()) << j["markers"];
      }
    }
  }
  EXPECT_EQ(ids.size(), 3u) << "two runs shared an ID";
}

// Markers go into the final record of the part that holds their sample
// word, the word being the one the worker hands over next; those put after
// the last buffer go into the last part. Each part's figures are its own.
TEST_F(RunRecordWriterTest, MarkersGoToThePartThatHoldsTheirWord) {
  constexpr uint32_t kSize = 0x100;  // 64 words per buffer
  RunDescription d;
  d.dma_data_size = kSize;
  d.log_format = kFormatRaw;
  RunRecord record(d);
  LogProgress progress;
  const std::string first = (dir_.path() / "p1 Raw.bin").string();
  const std::string second = (dir_.path() / "p2 Raw.bin").string();
  record.AddLine("DMADataSize = 100");
  ASSERT_TRUE(record.AddMarker("start", progress, 0.0));  // before the log exists: word 0
  ASSERT_EQ(record.LogCreated(first), "");
  progress.buffers_put = 2;
  ASSERT_TRUE(record.AddMarker("b\xC3\xA4", progress, 0.25));  // word 128, in part 1
  progress.buffers_put = 3;
  ASSERT_TRUE(record.AddMarker("edge", progress, 0.5));  // word 192: part 2's first
  ASSERT_EQ(record.EndPart(3, 3 * kSize, 2), "");
  record.AddLine("a line of part 2");
  ASSERT_EQ(record.LogCreated(second), "");
  EXPECT_EQ(record.Part(), 2u);
  EXPECT_EQ(record.Path(), second + ".json");
  progress.buffers_put = 5;
  ASSERT_TRUE(record.AddMarker("end", progress, 0.75));  // word 320: after the last buffer
  progress.buffers_written = 5;
  progress.bytes_written = 5 * kSize;
  progress.deepest = 3;
  record.SetEnding(RunEnding::kSamples);
  ASSERT_EQ(record.Finish(progress, 995), "");

  const auto p1 = nlohmann::json::parse(ReadFile(first + ".json"));
  const auto p2 = nlohmann::json::parse(ReadFile(second + ".json"));
  EXPECT_EQ(p1["run_id"], p2["run_id"]);
  EXPECT_EQ(p1["part"], 1);
  EXPECT_EQ(p2["part"], 2);
  EXPECT_EQ(p1["first_sample_word"], 0);
  EXPECT_EQ(p2["first_sample_word"], 192);
  EXPECT_EQ(p1["buffers_logged"], 3);
  EXPECT_EQ(p1["bytes_written"], 3 * kSize);
  EXPECT_EQ(p1["deepest_backlog"], 2);
  EXPECT_EQ(p1["ended_by"], "split");
  EXPECT_TRUE(p1["worker_code"].is_null());
  EXPECT_EQ(p2["buffers_logged"], 2);
  EXPECT_EQ(p2["sample_words_logged"], 128);
  EXPECT_EQ(p2["bytes_written"], 2 * kSize);
  EXPECT_EQ(p2["deepest_backlog"], 3);
  EXPECT_EQ(p2["ended_by"], "samples");
  EXPECT_EQ(p2["worker_code"], 995);
  EXPECT_EQ(p1["messages"], nlohmann::json::array({"DMADataSize = 100"}));
  EXPECT_EQ(p2["messages"], nlohmann::json::array({"a line of part 2"}));
  const auto marker = [](uint64_t word, double time, const std::string& text) {
    return nlohmann::json{{"sample_word", word}, {"time_s", time}, {"text", text}};
  };
  EXPECT_EQ(p1["markers"], nlohmann::json::array({marker(0, 0.0, "start"), marker(128, 0.25, "b\xC3\xA4")}));
  EXPECT_EQ(p2["markers"], nlohmann::json::array({marker(192, 0.5, "edge"), marker(320, 0.75, "end")}));
  EXPECT_FALSE(record.AddMarker("late", progress, 1.0));
}

// The run's limits name themselves in ended_by.
TEST_F(RunRecordWriterTest, ALimitThatEndedTheRunIsNamed) {
  const std::pair<RunEnding, const char*> rows[] = {{RunEnding::kDuration, "duration"},
                                                    {RunEnding::kSamples, "samples"}};
  for (const auto& [ending, name] : rows) {
    RunDescription d;
    d.dma_data_size = 0x100;
    d.log_format = kFormatRaw;
    RunRecord record(d);
    const std::string log = (dir_.path() / (std::string(name) + " Raw.bin")).string();
    ASSERT_EQ(record.LogCreated(log), "");
    record.SetEnding(ending);
    LogProgress progress;
    ASSERT_EQ(record.Finish(progress, 995), "");
    EXPECT_EQ(nlohmann::json::parse(ReadFile(log + ".json"))["ended_by"], name);
  }
}

// Each part of a split log is synced before its final record says it is
// complete, as a whole run's log is.
TEST_F(RunRecordWriterTest, EachPartIsSyncedBeforeItsFinalRecord) {
  constexpr uint32_t kSize = 0x40;
  RunRecord record(SetUpRun(kFormatRaw, kSize));
  LogProgress progress;
  std::vector<std::string> parts;
  synced.clear();
  platform::SetSyncObserver(NoteSync);
  {
    const auto w = OpenRunWriter("durable parts", progress, &record, {2 * kSize, {}});
    parts.push_back(w->FileName());
    w->Start();
    for (int i = 0; i < 6; ++i) {
      w->PutItem(platform::AllocZeroed(kSize));
      ASSERT_TRUE(platform::WaitFor([&] { return progress.buffers_written.load() == static_cast<uint64_t>(i + 1); }));
      if (w->FileName() != parts.back()) parts.push_back(w->FileName());
    }
  }
  ASSERT_EQ(record.Finish(progress, 995), "");
  platform::SetSyncObserver(nullptr);
  ASSERT_EQ(parts.size(), 3u);
  for (const std::string& log : parts) {
    SCOPED_TRACE(log);
    const std::filesystem::path p(log);
    const std::string temp_prefix = (p.parent_path() / ("." + p.filename().string() + ".json.")).string();
    std::optional<size_t> log_at;
    std::vector<size_t> record_at;
    for (size_t i = 0; i < synced.size(); ++i) {
      if (synced[i] == log) log_at = i;
      if (synced[i].rfind(temp_prefix, 0) == 0) record_at.push_back(i);
    }
    ASSERT_TRUE(log_at.has_value()) << "never synced: " << ::testing::PrintToString(synced);
    ASSERT_EQ(record_at.size(), 2u) << "the record while the part is written, and complete";
    EXPECT_LT(record_at[0], *log_at);
    EXPECT_LT(*log_at, record_at[1]) << "the part's final record before the part was synced";
    EXPECT_EQ(nlohmann::json::parse(ReadFile(log + ".json"))["complete"], true);
    EXPECT_EQ(std::filesystem::file_size(log), 2 * kSize);
  }
}

}  // namespace
}  // namespace logging
