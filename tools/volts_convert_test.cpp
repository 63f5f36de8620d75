// Volts from a real run: the simulated board's wave logged in Raw through the
// worker, with the run's record beside it, converted by the logconvert
// program, then read back as an analysis script would.
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/data_thread.h"
#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "logging/log_format.h"
#include "logging/run_record.h"
#include "logging/test_support.h"
#include "platform/notice.h"
#include "platform/test_support.h"
#include "tools/logconvert.h"
#include "zenvar/zenvar_sim.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRange = 1;  // +-5 V
constexpr double kFullScale = 5.0;
constexpr uint32_t kChannels = 3;
constexpr double kRate = 30000;  // all channels together
constexpr uint32_t kSize = 0x800;

// The board's truth for scan j of channel k: the sine the simulated board
// samples (10 (k+1) Hz, 0.3 (k+1) V peak, one period held as 4096 counts),
// taken at the phase the board takes for that scan.
double BoardVolts(uint64_t scan, uint32_t k) {
  const double per_channel = kRate / kChannels;
  double cycles = 10.0 * (k + 1) / per_channel;
  cycles -= std::floor(cycles);
  const auto step = static_cast<uint32_t>(cycles * 4294967296.0);
  const auto phase = static_cast<uint32_t>(scan * step);
  const double amplitude = 0.3 * (k + 1) / kFullScale * 32767.0;
  const double counts = std::round(amplitude * std::sin(2.0 * std::numbers::pi * (phase >> 20) / 4096.0));
  return counts * kFullScale / 32767.0;
}

#ifdef _WIN32
const char kProgram[] = "logconvert.exe";

// cmd.exe's quoting: none of the names here holds a double quote.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Runs a command line through cmd.exe (wrapped in one more pair of quotes,
// which cmd.exe strips); returns its exit code.
int Shell(const std::string& command) { return std::system(("\"" + command + "\"").c_str()); }
#else
const char kProgram[] = "logconvert";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

class VoltsFromARun : public ::testing::Test {
 protected:
  void TearDown() override {
    zenvar_sim::Configure("");
    platform::SetMainWindow(platform::kInvalidWindow);
  }

  // A Raw run of about seconds on the wave, with its record: the steps of
  // Go, the worker, Stop.
  fs::path LogARun(double seconds) {
    platform::SetMainWindow(window_.handle());
    EXPECT_TRUE(zenvar_sim::Configure("fifo_words=16777216"));
    acquisition::DeviceIndex.store(0);
    logging::DMADataSize.store(kSize);
    logging::LogFormat.store(logging::kFormatRaw);
    const uint32_t control = device::ControlWordFor(kChannels, /*differential=*/false);
    acquisition::ControlWord.store(control);
    ADC_SetRange1(0, 0, 0xFFFFFFFF, kRange);
    ADC_SetRate(0, 0, kRate);
    EXPECT_EQ(device::DmaCommand(0, device::kDmaStart), 0u);
    auto worker = std::make_unique<acquisition::TDataThread>();
    worker->hDataWnd = window_.handle();
    worker->FNSuffix = "volts";
    logging::RunDescription d;
    d.board_position = 0;
    d.range_index = kRange;
    d.channels = kChannels;
    d.rate_hz = kRate;
    d.dma_data_size = kSize;
    d.log_format = logging::kFormatRaw;
    worker->Record = std::make_unique<logging::RunRecord>(d);
    worker->Start();
    device::StartConversions(0, control);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // At least two buffers logged, however slowly a loaded machine starts
    // the run.
    EXPECT_TRUE(platform::WaitFor([&] { return worker->Progress().buffers_written.load() >= 2; }));
    device::StopConversions(0, control);
    device::DmaCommand(0, device::kDmaStop);
    worker->Terminate();
    EXPECT_TRUE(platform::WaitFor([&] { return worker->bDone(); }));
    const fs::path record = worker->Record->Path();
    worker.reset();
    fs::path log = record;
    log.replace_extension();  // the record's ".json"
    return log;
  }

  logging_testing::ScratchDir dir_;
  logging_testing::RecordingReceiver window_;
};

TEST_F(VoltsFromARun, ConvertsToTheBoardsVoltsAtTheRunsTimes) {
  const fs::path log = LogARun(0.5);
  ASSERT_TRUE(fs::exists(log)) << log;
  ASSERT_TRUE(fs::exists(log.string() + ".json"));
  const auto words = fs::file_size(log) / 4;
  ASSERT_GE(words, 4 * kSize / 4u);

  // The record gives the layout: no option needed.
  const std::string bin = (platform::ThisProgram().parent_path() / kProgram).string();
  const fs::path csv = dir_.path() / "volts.csv";
  ASSERT_EQ(Shell(Quote(bin) + " --format volts -o " + Quote(csv.string()) + " " + Quote(log.string())), 0);

  // Every value within one count of what the board made for that scan; the
  // run may end inside a scan, whose missing channels stay empty.
  const uint64_t whole_scans = words / kChannels;
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time_s,ch0_V,ch1_V,ch2_V");
  uint64_t scan = 0;
  while (std::getline(in, line)) {
    std::stringstream cells(line);
    std::string cell;
    std::getline(cells, cell, ',');
    ASSERT_NEAR(std::stod(cell), scan / (kRate / kChannels), 1e-9) << scan;
    for (uint32_t k = 0; k < kChannels; ++k) {
      if (!std::getline(cells, cell, ',')) cell.clear();  // an empty last cell
      if (scan == whole_scans && k >= words % kChannels) {
        EXPECT_TRUE(cell.empty()) << line;
        continue;
      }
      ASSERT_FALSE(cell.empty()) << "scan " << scan << " channel " << k;
      ASSERT_NEAR(std::stod(cell), BoardVolts(scan, k), kFullScale / 32767.0) << "scan " << scan << " channel " << k;
    }
    ++scan;
  }
  EXPECT_EQ(scan, (words + kChannels - 1) / kChannels);

#ifdef _WIN32
  GTEST_SKIP() << "the values are checked above; the Python reader is not run, as there is no Python under Wine";
#else
  // Python's csv module: header, widths, types, times.
  const std::string script = std::string(LOGGER_SOURCE_DIR) + "/tools/check_volts_csv.py";
  EXPECT_EQ(Shell("\"$(command -v /usr/bin/python3 || command -v python3)\" " + Quote(script) + " " + Quote(csv.string()) + " " + std::to_string(kChannels) + " " +
                  std::to_string(kRate / kChannels) + " " + std::to_string(words / kChannels)),
            0);
#endif
}

TEST_F(VoltsFromARun, OptionsWinOverTheRecordWithAWarning) {
  const fs::path log = LogARun(0.1);
  std::ostringstream out, err;
  EXPECT_EQ(RunLogConvert({"--format", "volts", "--rate", "60000", "-o", (dir_.path() / "o.csv").string(),
                           log.string()},
                          out, err),
            kExitOk);
  EXPECT_EQ(err.str(), "logconvert: warning: --rate 60000 differs from the run's record (30000); using 60000\n");
  std::ifstream in(dir_.path() / "o.csv");
  std::string header, first, second;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(second.substr(0, second.find(',')), "5e-05");  // scan 1 at 1 / 20000 s
}

}  // namespace
}  // namespace tools
