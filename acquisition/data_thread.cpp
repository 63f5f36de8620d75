#include "acquisition/data_thread.h"

#include <array>
#include <cassert>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "acquisition/run_settings.h"
#include "device/binding.h"
#include "device/zenvar.h"
#include "logging/log_format.h"
#include "logging/log_space.h"
#include "platform/heap.h"
#include "platform/overlapped.h"

namespace acquisition {

namespace {

constexpr uint32_t kMaxOutstanding = 4;

constexpr uint32_t kErrorNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kErrorGenFailure = 31;          // ERROR_GEN_FAILURE
constexpr uint32_t kErrorOperationAborted = 995;   // ERROR_OPERATION_ABORTED
constexpr uint32_t kErrorIoPending = 997;          // ERROR_IO_PENDING

// Slice of the waits for the oldest outstanding transfer, in the loop and
// after it has ended. A transfer normally ends by itself or by Stop's DMA
// stop command, and the wait ends the moment it does; the slice only bounds
// how long a termination request goes unseen while the oldest transfer is
// one that nothing else will end: such a Stop still returns well within
// 50 ms, and a slow run, or a worker that an error ended waiting for the
// next Go or the close, wakes 40 times a second for it rather than 100 (or
// the thousand of 1 ms slices).
constexpr uint32_t kTransferSliceMs = 25;

// Completion codes that the board's driver reports for a transfer whose
// buffer is nevertheless handed on: 18 and 757.
bool CountsAsSuccess(uint32_t code) { return code == 18 || code == 757; }

// Writes the unfilled-word marker into every word of the size-byte buffer
// from the first one not wholly filled by the filled bytes on. The buffer
// stays whole: the Raw log and the converter rely on whole buffers.
void MarkUnfilled(void* data, uint32_t filled, uint32_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  for (uint32_t at = filled / 4 * 4; at + 4 <= size; at += 4) {
    const uint32_t w = logging::kUnfilledWord;
    const unsigned char le[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                 static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    std::memcpy(bytes + at, le, 4);
  }
}

// Codes in the worker's texts: signed 32-bit decimal.
std::string CodeText(uint32_t code) { return std::to_string(static_cast<int32_t>(code)); }

}  // namespace

// One transfer's record: a buffer and the OVERLAPPED-like record the library
// completes, with the record's own auto-reset event for its whole life. The
// worker owns it; Data changes at every hand-over. Destroying a record frees
// its buffer and its event, so it must not be destroyed while its transfer
// can still complete.
struct TDataThread::TDMABuffer {
  void* Data = nullptr;
  platform::Overlapped Overlapped{};
  platform::Event event{/*manual_reset=*/false, /*initially_set=*/false};

  TDMABuffer() { platform::AttachEvent(Overlapped, event.Handle()); }
  ~TDMABuffer() { platform::FreeZeroed(Data); }
  TDMABuffer(const TDMABuffer&) = delete;
  TDMABuffer& operator=(const TDMABuffer&) = delete;
};

// A list of at most four records, oldest first. Fixed storage: the passes
// move records between the lists without allocating.
class TDataThread::RecordList {
 public:
  bool Empty() const { return count_ == 0; }
  uint32_t Size() const { return count_; }
  void PushBack(std::unique_ptr<TDMABuffer> record) {
    assert(count_ < kMaxOutstanding);
    slots_[(head_ + count_) % kMaxOutstanding] = std::move(record);
    ++count_;
  }
  std::unique_ptr<TDMABuffer> PopFront() {
    std::unique_ptr<TDMABuffer> record = std::move(slots_[head_]);
    head_ = (head_ + 1) % kMaxOutstanding;
    --count_;
    return record;
  }
  // The i-th record, oldest first.
  TDMABuffer* At(uint32_t i) const { return slots_[(head_ + i) % kMaxOutstanding].get(); }
  // Frees the records from the last to the first.
  void FreeAll() {
    while (count_ > 0) {
      --count_;
      slots_[(head_ + count_) % kMaxOutstanding].reset();
    }
    head_ = 0;
  }

 private:
  std::array<std::unique_ptr<TDMABuffer>, kMaxOutstanding> slots_;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

TDataThread::TDataThread() : board_(DeviceIndex.load()) {}

TDataThread::~TDataThread() {
  // The body uses the members below; it must be over before they die.
  EndThread();
}

bool TDataThread::bDone() { return hDoneEvent.Wait(0); }

std::optional<std::chrono::steady_clock::time_point> TDataThread::Ended() const {
  const auto ticks = ended_.load();
  if (ticks == kNotEnded) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void TDataThread::NoteEnded() {
  auto expected = kNotEnded;
  ended_.compare_exchange_strong(expected, std::chrono::steady_clock::now().time_since_epoch().count());
}

void TDataThread::SetDone() {
  NoteEnded();
  hDoneEvent.Set();
}

bool TDataThread::WaitDone(uint32_t timeout_ms) { return hDoneEvent.Wait(timeout_ms); }

std::optional<logging::RunEnding> TDataThread::LimitReached() const {
  if (samples_reached_.load()) return logging::RunEnding::kSamples;
  if (DurationLimit && std::chrono::steady_clock::now() - created_ >= *DurationLimit) {
    return logging::RunEnding::kDuration;
  }
  return std::nullopt;
}

bool TDataThread::AddMarker(const std::string& text) {
  // A "None" run's record is never written: a marker in it would be lost.
  if (!Record || Record->Description().log_format == logging::kFormatNone) return false;
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - created_;
  return Record->AddMarker(text, progress_, since.count());
}

bool TDataThread::HandOver() {
  if (samples_reached_.load(std::memory_order_relaxed)) return false;
  if (DurationLimit && std::chrono::steady_clock::now() - created_ >= *DurationLimit) return false;
  ++handed_over_;
  if (buffer_limit_ && handed_over_ >= *buffer_limit_) samples_reached_.store(true);
  return true;
}

void TDataThread::PostText(const std::string& text) {
  if (Record) Record->AddLine(text);
  if (hDataWnd == platform::kInvalidWindow) return;
  platform::PostText(hDataWnd, text);
}

void TDataThread::ThreadEnded() {
  // Every way the thread ends raises the done event: after the body's last
  // notice, after an exception, and when the body was skipped because
  // termination came before the thread began.
  SetDone();
}

std::unique_ptr<TDataThread::TDMABuffer> TDataThread::NewRecord(uint32_t size) {
  auto record = std::make_unique<TDMABuffer>();
  records_made_.fetch_add(1, std::memory_order_relaxed);
  record->Data = platform::AllocZeroed(size);
  return record;
}

void TDataThread::Execute() {
  uintptr_t device = 0;
  uint32_t code = PIO_GetDeviceHandle(board_, &device);
  SetReturnValue(code);
  if (code != 0) {
    PostText("Error " + CodeText(code) + " getting device handle.");
    SetDone();
    return;
  }

  try {
    LogThread = std::make_unique<logging::TLogThread>();
    LogThread->hDepthWnd = hDataWnd;
    LogThread->Progress = &progress_;
    LogThread->Record = Record.get();
    LogThread->Split = Split;
    LogThread->OpenFN(FNSuffix);
    LogThread->Start();
  } catch (const std::exception& e) {
    // Most often the log file cannot be created (what() names the file and
    // the system's reason). Nothing has been queued; the writer goes (its
    // thread, if any, with it) and the window is told, so the run does not
    // look alive.
    PostText(e.what());
    LogThread.reset();
    platform::PostNotice(hDataWnd, platform::WM_QUEUEDEPTH, 0, 0);
    SetDone();
    return;
  }

  // DMADataSize does not change while a worker exists; every buffer of this
  // run has this size.
  const uint32_t size = logging::DMADataSize.load();
  if (SampleWordLimit) {
    buffer_limit_ = logging::BuffersForSampleWords(*SampleWordLimit, size);
    if (*buffer_limit_ == 0) samples_reached_.store(true);
  }
  RecordList pending;  // transfers outstanding, oldest first
  RecordList spare;    // records with a fresh buffer, waiting to be queued
  std::unique_ptr<TDMABuffer> in_hand;

  SetName("TDataThread");
  SetPriority(platform::ThreadPriority::kTimeCritical);
  try {
    code = RunPasses(device, size, pending, spare, in_hand);
  } catch (const std::bad_alloc&) {
    code = kErrorNotEnoughMemory;
  } catch (...) {
    code = kErrorGenFailure;
  }
  SetPriority(platform::ThreadPriority::kNormal);

  EndOutstandingTransfers(device, in_hand.get(), pending);
  in_hand.reset();
  pending.FreeAll();
  spare.FreeAll();
  LogThread.reset();  // writes out what is queued and closes the file

  // A pause before the final notices, not a wait for anything: 1 ms in
  // which the main thread can take what the writer posted last, so that the
  // backlog label and the message view have settled when depth 0 and the
  // exit line arrive. It orders nothing (the writer's posts were made
  // before its destructor returned) and nothing depends on its length.
  Sleep(1);
  platform::PostNotice(hDataWnd, platform::WM_QUEUEDEPTH, 0, 0);
  SetReturnValue(code);
  PostText("Worker thread exiting with " + CodeText(code) + ".");
  // The run's figures end here, with the record's end_time.
  NoteEnded();
  if (Record) {
    const std::string failure = Record->Finish(progress_, code);
    if (!failure.empty()) PostText(failure);
  }
  SetDone();
}

uint32_t TDataThread::RunPasses(uintptr_t device, uint32_t size, RecordList& pending,
                                RecordList& spare, std::unique_ptr<TDMABuffer>& in_hand) {
  for (;;) {
    if (pending.Size() >= kMaxOutstanding) {
      // Four outstanding: wait for the oldest, without a time-out. Buffers
      // reach the writer in the order their transfers were queued.
      in_hand = pending.PopFront();
      AwaitTransfer(*in_hand);
      uint32_t bytes = 0;
      const bool ok = platform::GetOverlappedResult(device, &in_hand->Overlapped, &bytes, true);
      uint32_t code = device::CallResult(ok);
      if (CountsAsSuccess(code)) code = 0;
      if (code != 0) return code;
      // A transfer that ended short left the tail of its buffer unfilled;
      // those words must not pass for samples.
      if (bytes < size) MarkUnfilled(in_hand->Data, bytes, size);
      // The whole buffer goes, its unfilled words marked; from here it is
      // the writer's. The record gets a fresh one. Past the run's limit the
      // buffer stays with its record for the next transfer, which fills it
      // anew: the run ends at the limit as a Stop there would end it.
      if (HandOver()) {
        LogThread->PutItem(in_hand->Data);
        in_hand->Data = platform::AllocZeroed(size);
        if (in_hand->Data == nullptr) return kErrorNotEnoughMemory;
      }
      spare.PushBack(std::move(in_hand));
    } else {
      in_hand = spare.Empty() ? NewRecord(size) : spare.PopFront();
      if (in_hand->Data == nullptr) return kErrorNotEnoughMemory;
      const uint32_t code = PIO_DMAPiongIn(board_, in_hand->Data, size, &in_hand->Overlapped);
      if (code != 0 && code != kErrorIoPending) return code;
      pending.PushBack(std::move(in_hand));
    }
    if (Terminated()) return kErrorOperationAborted;
  }
}

// The loop's wait for its oldest transfer, on the record's own event. Run
// control sends its DMA stop command before it requests termination, so a
// transfer still pending once termination has been requested was queued
// after that command, onto stopped DMA, and would never end: the worker
// queues onto stopped DMA whenever its four outstanding transfers had all
// completed before the command came. One more DMA stop command ends it (and
// every other outstanding one) as aborted, which ends the loop with 995 as a
// stop does. Termination is read before the transfer's state, so a transfer
// that the first command ended is never taken for one queued after it.
void TDataThread::AwaitTransfer(TDMABuffer& record) {
  while (platform::IsPending(record.Overlapped)) {
    const bool stop_requested = Terminated();
    if (!platform::IsPending(record.Overlapped)) return;
    if (stop_requested) {
      device::DmaCommand(board_, device::kDmaStop);
      return;  // GetOverlappedResult waits for the end the command brings
    }
    record.event.Wait(kTransferSliceMs);
  }
}

// A record still pending here is one the library may yet complete into its
// buffer. After an error DMA is still running, so transfers end by
// themselves or by the DMA stop command of run control's Stop (or of the
// next Go, or the close), which comes before the termination request; this
// waits on the oldest pending transfer's event in kTransferSliceMs slices,
// ending the moment it ends, and never sends the stop command itself then
// (Stop would get 1229 and report a failure). Transfers end in the order
// they were queued, so the oldest ends first. Once termination is requested,
// the main thread's command has been sent, so whatever is still pending was
// queued after it and cannot end by itself: one more DMA stop command ends
// it (the library's contract; its answer, 1229 when DMA is already stopped,
// does not matter) and each is waited for. Termination is read before the
// transfers' state, so a transfer that the main thread's command ended is
// never taken for one that needs another.
void TDataThread::EndOutstandingTransfers(uintptr_t device, TDMABuffer* in_hand, RecordList& pending) {
  // The oldest record whose transfer is outstanding; null when none is.
  const auto oldest_pending = [&]() -> TDMABuffer* {
    if (in_hand != nullptr && platform::IsPending(in_hand->Overlapped)) return in_hand;
    for (uint32_t i = 0; i < pending.Size(); ++i) {
      if (platform::IsPending(pending.At(i)->Overlapped)) return pending.At(i);
    }
    return nullptr;
  };
  for (;;) {
    const bool stop_requested = Terminated();
    TDMABuffer* oldest = oldest_pending();
    if (oldest == nullptr) return;
    if (stop_requested) {
      device::DmaCommand(board_, device::kDmaStop);
      uint32_t bytes = 0;
      if (in_hand != nullptr) platform::GetOverlappedResult(device, &in_hand->Overlapped, &bytes, true);
      for (uint32_t i = 0; i < pending.Size(); ++i) {
        platform::GetOverlappedResult(device, &pending.At(i)->Overlapped, &bytes, true);
      }
      return;
    }
    // A signal left on the event by an earlier transfer of the record only
    // costs one more round: the state is read again after every wake-up.
    oldest->event.Wait(kTransferSliceMs);
  }
}

}  // namespace acquisition
