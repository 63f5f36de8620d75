#include "check/simulated_run.h"

#include <chrono>
#include <utility>

#include "acquisition/data_thread.h"
#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "logging/log_settings.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"
#include "zenvar/zenvar_sim.h"

namespace check {

RunEnd RunUntilRefused(const SimulatedRun& run, std::unique_ptr<logging::RunRecord> record) {
  RunEnd end;
  std::string sim = "unpaced=1;fifo_words=16777216;refuse_after=" + std::to_string(run.buffers + 3ull) +
                    ";dma_size=" + std::to_string(run.buffer_bytes);
  if (!run.sim.empty()) sim += ";" + run.sim;
  if (!zenvar_sim::Configure(sim)) return end;

  platform::NoticeQueue notices;
  // Every notice reaches the queue inside its post (platform/notice.h), so
  // once the worker is gone, its last line and the writer's are here.
  const auto take_notices = [&] {
    while (std::optional<platform::QueuedNotice> notice = notices.Take()) {
      if (notice->text) end.last_line = std::move(*notice->text);
    }
  };
  platform::SetMainWindow(notices.Handle());
  acquisition::DeviceIndex.store(0);
  logging::DMADataSize.store(run.buffer_bytes);
  logging::LogFormat.store(run.log_format);
  acquisition::ControlWord.store(run.control_word);
  ADC_SetRange1(0, 0, 0xFFFFFFFF, run.range_code);
  ADC_SetRate(0, 0, run.rate_hz);
  if (device::DmaCommand(0, device::kDmaStart) == 0) {
    end.started = true;
    auto worker = std::make_unique<acquisition::TDataThread>();
    worker->hDataWnd = notices.Handle();
    worker->FNSuffix = run.suffix;
    worker->Record = std::move(record);
    worker->Start();
    device::StartConversions(0, run.control_word);
    // In slices, so that the queue never holds more than a slice's notices.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      end.done = worker->WaitDone(50);
      take_notices();
    } while (!end.done && std::chrono::steady_clock::now() < deadline);
    if (worker->Record) end.record_path = worker->Record->Path();
    // Freeing the worker frees its writer, which writes every queued buffer.
    worker.reset();
    device::StopConversions(0, run.control_word);
    device::DmaCommand(0, device::kDmaStop);
    take_notices();
  }
  platform::SetMainWindow(platform::kInvalidWindow);
  return end;
}

}  // namespace check
