// make_test_log DIR CHANNELS RATE RANGE BYTES BUFFERS [SIM]
//
// For the Python reader's tests: one Raw run on the simulated board (its
// wave, unpaced, so the words are the same on every run) through the worker,
// the log queue and the writer, with the run's record, as the window's Go
// makes it: the log and its record land in DIR. CHANNELS scanned at RATE
// conversions per second in range code RANGE, buffers of BYTES, BUFFERS of
// them handed over (the board refuses the transfer after those); SIM adds
// settings of the simulated board (ZENVAR_SIM's form, e.g.
// "invalid_every=997;short_after=3"). Prints the log's path. Exit status 0
// when the worker ended as a refused transfer ends it and the record is
// there, else 1; 2 for a bad command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "acquisition/data_thread.h"
#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/zenvar.h"
#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/run_record.h"
#include "platform/notice.h"
#include "platform/sync.h"
#include "zenvar/zenvar_sim.h"

namespace {

// Keeps the worker's last text line: its exit line.
class Lines : public platform::NoticeReceiver {
 public:
  void OnNotice(uint32_t message, uintptr_t, intptr_t lparam) override {
    if (message != platform::WM_LOGTEXT) return;
    const std::string text = *platform::TakeText(lparam);
    platform::MutexLock lock(mutex_);
    last_ = text;
  }
  std::string Last() {
    platform::MutexLock lock(mutex_);
    return last_;
  }

 private:
  platform::Mutex mutex_;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8) {
    std::fprintf(stderr, "usage: make_test_log DIR CHANNELS RATE RANGE BYTES BUFFERS [SIM]\n");
    return 2;
  }
  const long channels = std::atol(argv[2]);
  const double rate = std::atof(argv[3]);
  const long range = std::atol(argv[4]);
  const unsigned long size = std::strtoul(argv[5], nullptr, 0);
  const long buffers = std::atol(argv[6]);
  if (channels < 1 || channels > 8 || !(rate > 0) || range < 0 || range > 6 || size < 4 || size % 4 != 0 ||
      buffers < 1) {
    std::fprintf(stderr, "make_test_log: bad CHANNELS, RATE, RANGE, BYTES or BUFFERS\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Four transfers stay outstanding: the one after buffers + 3 accepted is
  // refused, and the worker ends with 87 after handing over buffers.
  std::string sim = "unpaced=1;fifo_words=16777216;refuse_after=" + std::to_string(buffers + 3) +
                    ";dma_size=" + std::to_string(size);
  if (argc == 8 && argv[7][0] != '\0') sim += std::string(";") + argv[7];
  if (!zenvar_sim::Configure(sim)) return 1;

  Lines lines;
  const platform::WindowHandle window = platform::RegisterWindow(&lines);
  platform::SetMainWindow(window);
  // The A/D control word of single-ended channels 0 to channels - 1, as Go
  // writes it.
  const uint32_t control = 0x8CEE | static_cast<uint32_t>(channels - 1) << 12;
  acquisition::DeviceIndex.store(0);
  logging::DMADataSize.store(static_cast<uint32_t>(size));
  logging::LogFormat.store(logging::kFormatRaw);
  acquisition::ControlWord.store(control);
  ADC_SetRange1(0, 0, 0xFFFFFFFF, static_cast<uint32_t>(range));
  ADC_SetRate(0, 0, rate);
  if (device::DmaCommand(0, device::kDmaStart) != 0) return 1;
  auto worker = std::make_unique<acquisition::TDataThread>();
  worker->hDataWnd = window;
  worker->FNSuffix = std::to_string(channels) + "ch";
  logging::RunDescription d;
  d.board_position = 0;
  d.board_name = "Simulated A/D board 0";
  d.device_id = 0x1C0A;
  d.range_index = static_cast<uint32_t>(range);
  d.channels = static_cast<uint32_t>(channels);
  d.rate_hz = rate;
  d.dma_data_size = static_cast<uint32_t>(size);
  d.log_format = logging::kFormatRaw;
  worker->Record = std::make_unique<logging::RunRecord>(d);
  worker->Start();
  PIO_Out32(0, 0x40, 0x10);
  PIO_Out32(0, 0x38, control | 0x30000);
  const bool done = worker->WaitDone(120000);
  const std::string record = worker->Record->Path();
  // Freeing the worker frees its writer, which writes every queued buffer,
  // and completes the record.
  worker.reset();
  PIO_Out32(0, 0x40, 0);
  PIO_Out32(0, 0x38, control);
  device::DmaCommand(0, device::kDmaStop);
  std::string last;
  for (int i = 0; i < 1000 && (last = lines.Last()).rfind("Worker thread exiting", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::SetMainWindow(platform::kInvalidWindow);
  platform::UnregisterWindow(window);
  if (!done || last != "Worker thread exiting with 87." || record.empty() || !std::filesystem::exists(record)) {
    std::fprintf(stderr, "make_test_log: the run did not end as planned (%s)\n", last.c_str());
    return 1;
  }
  std::printf("%s\n", record.substr(0, record.size() - 5).c_str());  // without ".json"
  return 0;
}
