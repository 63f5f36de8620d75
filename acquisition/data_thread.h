#pragma once
// TDataThread: the acquisition worker. Run control creates one per run,
// sets hDataWnd and FNSuffix, starts it, asks it to terminate and frees it
// once bDone is true. Main thread: construction, the public fields before
// Start, Start, Terminate, bDone, destruction. The worker's thread: the body.
//
// The body gets the board's device handle, creates the log writer (which
// creates the log file in the current directory), keeps up to four DMA
// transfers outstanding, hands every filled buffer to the writer's queue and
// queues a fresh zero-filled buffer in its place. It ends at a termination
// request (code 995) or at the first refused or failed transfer (that code),
// waits until no transfer into its buffers can still complete, frees its
// records and the writer (which writes out what is queued), posts depth 0 and
// "Worker thread exiting with <code>." to hDataWnd, and raises hDoneEvent.
// hDoneEvent is raised on every way the thread ends, also when it is
// terminated before its body began.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "logging/log_thread.h"
#include "platform/notice.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace acquisition {

class TDataThread : public platform::Thread {
 public:
  // Created suspended; hDoneEvent unsignalled. Takes the board from
  // DeviceIndex: every call the worker makes goes to that board for its whole
  // life, even when a later Go chooses another one.
  TDataThread();
  // While the thread runs: requests termination and waits for it to end.
  ~TDataThread() override;

  // Set before Start, read-only afterwards.
  platform::WindowHandle hDataWnd = platform::kInvalidWindow;
  std::string FNSuffix;
  // The run's record, when it keeps one: written beside the log once the
  // file exists and again, complete, when the worker ends. The worker owns
  // it; the main thread may add lines and the ending while the worker lives.
  std::unique_ptr<logging::RunRecord> Record;
  // The run's limits and parts; none by default (the window's runs: one
  // file, until Stop). At the limit the worker hands no more buffers to the
  // log and LimitReached says so; the run then ends as Stop ends it, by run
  // control (EndRunAtLimit), the record's ended_by naming the limit.
  // At most this many sample words reach the log, rounded up to whole
  // buffers (logging::BuffersForSampleWords): the log holds at least these.
  std::optional<uint64_t> SampleWordLimit;
  // No buffer is handed over once this long has passed since Created().
  std::optional<std::chrono::milliseconds> DurationLimit;
  // How the log writer splits the log into parts.
  logging::LogSplit Split;

  // True once the worker has finished; never blocks.
  bool bDone();
  // Any thread: waits at most timeout_ms for the worker to finish; true once
  // it has (the done event stays set).
  bool WaitDone(uint32_t timeout_ms);

  // How far this run's log writer has come: buffers written, bytes written,
  // buffers waiting. Any thread; zero until the writer starts, and kept
  // after it ends.
  const logging::LogProgress& Progress() const { return progress_; }

  // When the worker was created (the run's start, for its elapsed time).
  // Constant after construction.
  std::chrono::steady_clock::time_point Created() const { return created_; }
  // When the worker ended (taken just before its record is finished, so the
  // run's figures end where its record's end_time does); none while it
  // runs. Set before the done event is raised. Any thread.
  std::optional<std::chrono::steady_clock::time_point> Ended() const;

  // Any thread: the limit the run has reached, if any: kSamples once the
  // buffers the sample-word limit needs have all been handed over,
  // kDuration once DurationLimit has passed since Created(). Whichever came
  // first counts.
  std::optional<logging::RunEnding> LimitReached() const;
  // Any thread while the worker lives: a marker with text (UTF-8) in the
  // run's record, at the sample word the worker hands over next and the time
  // since Created(). False when the run keeps no record or its record is
  // final.
  bool AddMarker(const std::string& text);

  // The board this worker talks to. Constant after construction.
  uint64_t Board() const { return board_; }

  // Transfer records the body has made so far (at most four per run). Any
  // thread; for diagnostics and tests.
  uint32_t RecordsMade() const { return records_made_.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;
  void ThreadEnded() override;
  // Worker's thread: posts one line to hDataWnd; nothing when it is all ones.
  // A post that finds no receiver frees its string.
  void PostText(const std::string& text);

  platform::Event hDoneEvent{/*manual_reset=*/true, /*initially_set=*/false};
  // The log writer of this run. Created, started and freed by the body on
  // the worker's thread.
  std::unique_ptr<logging::TLogThread> LogThread;

 private:
  struct TDMABuffer;
  class RecordList;

  // The transfer loop: passes until termination or the first refused or
  // failed transfer. Returns the loop's code; in_hand keeps the record the
  // failing pass was working on.
  uint32_t RunPasses(uintptr_t device, uint32_t size, RecordList& pending, RecordList& spare,
                     std::unique_ptr<TDMABuffer>& in_hand);
  // The loop's wait for its oldest transfer: returns once it has ended, or,
  // when termination is requested while it is still pending, once it has
  // sent the DMA stop command that ends it.
  void AwaitTransfer(TDMABuffer& record);
  // Returns once no transfer into the records can still complete (see the
  // implementation for how it ends what cannot end by itself).
  void EndOutstandingTransfers(uintptr_t device, TDMABuffer* in_hand, RecordList& pending);
  std::unique_ptr<TDMABuffer> NewRecord(uint32_t size);
  // Worker's thread, at each filled buffer: whether it goes to the log, the
  // run's limits not yet reached; counts it when it does.
  bool HandOver();
  // The end time is noted once, by the first call of either; SetDone then
  // raises hDoneEvent. Every way the worker finishes goes through SetDone.
  void NoteEnded();
  void SetDone();

  const uint64_t board_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  // The end time's ticks since the clock's epoch; kNotEnded until then.
  static constexpr std::chrono::steady_clock::rep kNotEnded = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::atomic<std::chrono::steady_clock::rep> ended_{kNotEnded};
  logging::LogProgress progress_;
  std::atomic<uint32_t> records_made_{0};
  // The limits' state: buffers handed over (worker's thread), the buffers
  // the sample-word limit allows (set when the body starts), and whether
  // that limit was reached (any thread reads it).
  uint64_t handed_over_ = 0;
  std::optional<uint64_t> buffer_limit_;
  std::atomic<bool> samples_reached_{false};
};

}  // namespace acquisition
