// The run's record beside its log: the time form, and a record that cannot
// be written, through the log writer that writes it.
#include "logging/run_record.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/log_thread.h"
#include "logging/test_support.h"
#include "platform/heap.h"
#include "platform/notice.h"

namespace logging {
namespace {

using logging_testing::ReadFile;
using logging_testing::RecordingReceiver;
using logging_testing::ScratchDir;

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
  void SetUp() override {
    saved_format_ = LogFormat.load();
    saved_size_ = DMADataSize.load();
    saved_main_ = platform::MainWindow();
    platform::SetMainWindow(main_.handle());
  }
  void TearDown() override {
    platform::SetMainWindow(saved_main_);
    LogFormat.store(saved_format_);
    DMADataSize.store(saved_size_);
  }

  ScratchDir dir_;
  RecordingReceiver main_;
  int32_t saved_format_ = 0;
  uint32_t saved_size_ = 0;
  platform::WindowHandle saved_main_ = platform::kInvalidWindow;
};

TEST_F(RunRecordWriterTest, RecordBesideTheLogTellsWhatTheWriterDid) {
  LogFormat.store(kFormatAllChannels);
  DMADataSize.store(0x100);
  RunDescription d;
  d.channels = 8;
  d.dma_data_size = 0x100;
  d.log_format = kFormatAllChannels;
  RunRecord record(d);
  LogProgress progress;
  std::string log;
  {
    TLogThread w;
    w.Progress = &progress;
    w.Record = &record;
    w.OpenFN("rec");
    log = w.FileName();
    EXPECT_EQ(record.Path(), log + ".json");
    w.Start();
    for (int i = 0; i < 3; ++i) w.PutItem(platform::AllocZeroed(0x100));
  }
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
  // Whichever second the writer stamps, the record's temporary name is taken
  // by a folder, so no record can be written.
  const time_t now = time(nullptr);
  for (int i = 0; i <= 3; ++i) {
    const time_t t = now + i;
    struct tm tm;
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::filesystem::create_directory(std::string(stamp) + "norec Raw.bin.json.tmp");
  }
  RunRecord record(RunDescription{});
  LogProgress progress;
  std::string log;
  {
    TLogThread w;
    w.Progress = &progress;
    w.Record = &record;
    w.OpenFN("norec");
    log = w.FileName();
    w.Start();
    w.PutItem(platform::AllocZeroed(0x40));
  }
  EXPECT_EQ(ReadFile(log), std::string(0x40, '\0'));
  EXPECT_EQ(record.Finish(progress, 995), "") << "reported once only";
  EXPECT_FALSE(std::filesystem::exists(log + ".json"));
  const std::vector<std::string> texts = main_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("The run's record could not be written (", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("the log goes on without it."), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace logging
