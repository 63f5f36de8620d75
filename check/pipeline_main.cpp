// pipeline_check FORMAT BUFFERS [BYTES]
//
// Runs one acquisition on the simulated board (counter pattern, unpaced, so
// the words are the same on every run and every system) through the worker,
// the log queue and the writer, and leaves its log file in the current
// folder: FORMAT is the log format code (1 Raw, 2 Single Sample, 3 All
// Channels, 4 Clear All), BUFFERS the number of filled buffers the worker
// hands over (the board refuses the transfer after those), BYTES the DMA
// buffer size (default 0x800). Prints the worker's exit line. Exit status 0
// when the worker ended as a refused transfer ends it, else 1; 2 for a bad
// command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "acquisition/data_thread.h"
#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "logging/log_settings.h"
#include "platform/notice.h"
#include "platform/sync.h"
#include "zenvar/zenvar_sim.h"

namespace {

constexpr uint32_t kControlWord = device::ControlWordFor(8, /*differential=*/false);
constexpr uint32_t kRange = 1;

// Keeps the worker's and the writer's text lines; the last one is the
// worker's exit line.
class Lines : public platform::NoticeReceiver {
 public:
  void OnNotice(uint32_t message, uintptr_t, intptr_t lparam) override {
    if (message != platform::WM_LOGTEXT) return;
    const std::string text = *platform::TakeText(lparam);
    platform::MutexLock lock(mutex_);
    last_ = text;
    ++count_;
  }
  std::string Last() {
    platform::MutexLock lock(mutex_);
    return last_;
  }

 private:
  platform::Mutex mutex_;
  std::string last_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: pipeline_check FORMAT BUFFERS [BYTES]\n");
    return 2;
  }
  const int format = std::atoi(argv[1]);
  const long buffers = std::atol(argv[2]);
  const unsigned long size = argc == 4 ? std::strtoul(argv[3], nullptr, 0) : 0x800;
  if (format < 1 || format > 4 || buffers < 1 || size < 4 || size % 4 != 0) {
    std::fprintf(stderr, "pipeline_check: bad FORMAT, BUFFERS or BYTES\n");
    return 2;
  }
  // Four transfers stay outstanding: the one after buffers + 3 accepted is
  // refused, and the worker ends with 87 after handing over buffers.
  const std::string sim = "pattern=counter;unpaced=1;fifo_words=16777216;refuse_after=" +
                          std::to_string(buffers + 3) + ";dma_size=" + std::to_string(size);
  if (!zenvar_sim::Configure(sim)) return 1;

  Lines lines;
  const platform::WindowHandle window = platform::RegisterWindow(&lines);
  platform::SetMainWindow(window);
  acquisition::DeviceIndex.store(0);
  logging::DMADataSize.store(static_cast<uint32_t>(size));
  logging::LogFormat.store(format);
  acquisition::ControlWord.store(kControlWord);
  ADC_SetRange1(0, 0, 0xFFFFFFFF, kRange);
  ADC_SetRate(0, 0, 100000);
  if (device::PiongCommand(0, std::string(1, device::kDmaStart)) != 0) return 1;
  auto worker = std::make_unique<acquisition::TDataThread>();
  worker->hDataWnd = window;
  worker->FNSuffix = "pipeline";
  worker->Start();
  device::StartConversions(0, kControlWord);
  const bool done = worker->WaitDone(120000);
  // Freeing the worker frees its writer, which writes every queued buffer.
  worker.reset();
  device::PiongCommand(0, std::string(1, device::kDmaStop));
  // The exit line may still be on its way as a window message.
  std::string last;
  for (int i = 0; i < 1000 && (last = lines.Last()).rfind("Worker thread exiting", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::SetMainWindow(platform::kInvalidWindow);
  platform::UnregisterWindow(window);
  std::printf("%s\n", last.c_str());
  return done && last == "Worker thread exiting with 87." ? 0 : 1;
}
