// POSIX realisation of the overlapped-transfer wait and the last-error code.
//
// The record's hEvent is an eventfd descriptor (auto-reset use): the library
// stores Internal with release order and then writes 1 to it. The wait below
// re-reads Internal after every wake-up, so a signal left over from an earlier
// transfer of the same record, or one consumed by another waiter, only costs
// another round. Completion statuses map to error codes as Windows maps them.
#include <chrono>
#include <thread>

#include "platform/overlapped.h"
#include "platform/posix_eventfd.h"

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorIoIncomplete = 996;

thread_local uint32_t tls_last_error = 0;

constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorMrMidNotFound = 317;

// The error code of a failed completion, as Windows' status translation
// gives it for the statuses the board library uses.
uint32_t ErrorFromStatus(uint32_t status) {
  if ((status & 0x20000000u) != 0) return status;  // customer status: the code itself
  switch (status & 0xFFFF0000u) {
    case 0x80070000u:
    case 0xC0070000u:
    case 0xD0070000u:
      return status & 0xFFFFu;
    default:
      break;
  }
  if (status == PLATFORM_STATUS_CANCELLED) return kErrorOperationAborted;
  return kErrorMrMidNotFound;
}

// Blocks until the event's descriptor is signalled and takes the signal.
// False when the descriptor is not usable.
bool WaitForEvent(uintptr_t event) {
  const int fd = static_cast<int>(event);
  for (;;) {
    const posix::SignalWait w = posix::WaitForSignal(fd, nullptr);
    if (w == posix::SignalWait::kUnusable) return false;
    if (w == posix::SignalWait::kReadable) {
      // A read that takes nothing means another waiter took the signal;
      // the caller re-reads Internal either way.
      posix::TakeSignal(fd);
      return true;
    }
  }
}

}  // namespace

bool IsPending(const Overlapped& ov) { return StatusOf(ov) == PLATFORM_STATUS_PENDING; }

bool GetOverlappedResult(uintptr_t /*device*/, Overlapped* ov, uint32_t* bytes, bool wait) {
  for (;;) {
    const uint32_t status = StatusOf(*ov);
    if (status != PLATFORM_STATUS_PENDING) {
      if (bytes) *bytes = static_cast<uint32_t>(ov->InternalHigh);
      if (status == PLATFORM_STATUS_SUCCESS) return true;
      SetLastError(ErrorFromStatus(status));
      return false;
    }
    if (!wait) {
      SetLastError(kErrorIoIncomplete);
      return false;
    }
    if (ov->hEvent == 0) {
      // A record without an event: nothing to block on, so look again
      // shortly (descriptor 0 is standard input, never a transfer's event).
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!WaitForEvent(ov->hEvent)) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
  }
}

uint32_t GetLastError() { return tls_last_error; }

void SetLastError(uint32_t code) { tls_last_error = code; }

}  // namespace platform
