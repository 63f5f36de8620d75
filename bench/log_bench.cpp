// The log queue's hand-off between two threads, and Raw logging from an
// unpaced simulated board through the worker and the writer to a file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "acquisition/data_thread.h"
#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "logging/log_thread.h"
#include "platform/notice.h"
#include "platform/test_support.h"
#include "zenvar/zenvar_sim.h"

namespace {

// A window that only counts: depth notices, the deepest depth seen, and
// text notices (freed at once).
class CountingReceiver : public platform::NoticeReceiver {
 public:
  CountingReceiver() : handle_(platform::RegisterWindow(this)) {}
  ~CountingReceiver() override { platform::UnregisterWindow(handle_); }
  platform::WindowHandle handle() const { return handle_; }
  void OnNotice(uint32_t message, uintptr_t, intptr_t lparam) override {
    if (message == platform::WM_LOGTEXT) {
      platform::TakeText(lparam);
      return;
    }
    depths.fetch_add(1, std::memory_order_relaxed);
    intptr_t seen = max_depth.load(std::memory_order_relaxed);
    while (lparam > seen && !max_depth.compare_exchange_weak(seen, lparam, std::memory_order_relaxed)) {
    }
  }
  std::atomic<uint64_t> depths{0};
  std::atomic<intptr_t> max_depth{0};

 private:
  const platform::WindowHandle handle_;
};

// A writer whose body only takes: the queue's own cost, without rendering,
// freeing or disk.
class TakingWriter : public logging::TLogThread {
 public:
  // The body uses taken: end it here. Started in every case below, so a
  // join after the end-of-queue count lets the body take what is queued
  // (asking for termination first could skip a body not yet begun).
  ~TakingWriter() override {
    hItemSem.Release(1);
    WaitFor();
  }
  std::atomic<uint64_t> taken{0};

 protected:
  void Execute() override {
    while (GetItem() != nullptr) taken.fetch_add(1, std::memory_order_release);
  }
};

char g_token;  // the pointer handed over; never dereferenced

// PutItem on this thread, GetItem on the writer's, in batches: each
// iteration puts kBatch pointers and waits until the writer has taken them
// all, so the time covers the whole hand-off. Arg: 1 with a receiving
// window (the real notice path), 0 with the invalid window (posts refused
// at once).
void BM_QueueHandOff(benchmark::State& state) {
  constexpr uint64_t kBatch = 4096;
  CountingReceiver window;
  TakingWriter writer;
  writer.hDepthWnd = state.range(0) != 0 ? window.handle() : platform::kInvalidWindow;
  writer.Start();
  uint64_t put = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) writer.PutItem(&g_token);
    put += kBatch;
    while (writer.taken.load(std::memory_order_acquire) < put) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(put));
  state.counters["max_depth"] = static_cast<double>(window.max_depth.load());
}
BENCHMARK(BM_QueueHandOff)->ArgName("window")->Arg(1)->Arg(0)->UseRealTime();

// The worker's side alone: the cost of one PutItem (lock, append, post,
// release) while the writer takes concurrently.
void BM_PutItem(benchmark::State& state) {
  CountingReceiver window;
  TakingWriter writer;
  writer.hDepthWnd = window.handle();
  writer.Start();
  for (auto _ : state) writer.PutItem(&g_token);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutItem);

// One Raw run per iteration, as run control starts and stops it, on an
// unpaced board (words as fast as the library can make them): start, wait
// until Arg buffers of 0x7800 bytes have been transferred, stop, and wait
// until the worker is done (the writer has written everything). Items are
// the sample words in the log file.
void BM_RawLoggingUnpaced(benchmark::State& state) {
  constexpr uint32_t kSize = 0x7800;
  constexpr uint32_t kControl = device::ControlWordFor(8, /*differential=*/false);
  const auto buffers = static_cast<uint64_t>(state.range(0));
  const platform::CurrentTempFolder dir("logger-bench-");
  CountingReceiver window;
  uint64_t words = 0;
  for (auto _ : state) {
    zenvar_sim::Configure("unpaced=1");
    acquisition::DeviceIndex.store(0);
    logging::DMADataSize.store(kSize);
    logging::LogFormat.store(logging::kFormatRaw);
    acquisition::ControlWord.store(kControl);
    PIO_Out32(0, device::kDmaSizeRegister, device::kDmaSizeProbe);
    ADC_SetRange1(0, 0, 0xFFFFFFFF, 1);
    ADC_SetRate(0, 0, 100000);
    device::PiongCommand(0, "\x11");
    auto worker = std::make_unique<acquisition::TDataThread>();
    worker->hDataWnd = window.handle();
    worker->FNSuffix = "bench";
    worker->Start();
    device::StartConversions(0, kControl);
    while (zenvar_sim::GetStats().transfers_completed < buffers) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    device::StopConversions(0, kControl);
    device::PiongCommand(0, "\x10");
    worker->Terminate();
    worker->WaitDone(platform::kInfinite);
    worker.reset();
    state.PauseTiming();
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      words += e.file_size() / 4;
      std::filesystem::remove(e.path());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(words));
  state.SetBytesProcessed(static_cast<int64_t>(words * 4));
  state.counters["max_depth"] = static_cast<double>(window.max_depth.load());
}
BENCHMARK(BM_RawLoggingUnpaced)->ArgName("buffers")->Arg(256)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
