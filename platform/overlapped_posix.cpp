// POSIX realisation of the overlapped-transfer wait and the last-error code.
//
// The record's hEvent is an eventfd descriptor (auto-reset use): the library
// stores Status with release order and then writes 1 to it. The wait below
// re-reads Status after every wake-up, so a signal left over from an earlier
// transfer of the same record, or one consumed by another waiter, only costs
// another round.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/overlapped.h"

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorIoIncomplete = 996;

thread_local uint32_t tls_last_error = 0;

uint32_t LoadStatus(const Overlapped& ov) { return __atomic_load_n(&ov.Status, __ATOMIC_ACQUIRE); }

// Blocks until the event's descriptor is signalled and consumes the signal.
// False when the descriptor is not usable.
bool WaitForEvent(uintptr_t event) {
  const int fd = static_cast<int>(event);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p.revents & (POLLNVAL | POLLERR)) return false;
    if (p.revents & POLLIN) {
      uint64_t value;
      // EAGAIN: another waiter took the signal; the caller re-reads Status.
      (void)!read(fd, &value, sizeof value);
      return true;
    }
  }
}

}  // namespace

bool IsPending(const Overlapped& ov) { return LoadStatus(ov) == PLATFORM_OVL_PENDING; }

bool GetOverlappedResult(uintptr_t /*device*/, Overlapped* ov, uint32_t* bytes, bool wait) {
  for (;;) {
    const uint32_t status = LoadStatus(*ov);
    if (status != PLATFORM_OVL_PENDING) {
      if (status == PLATFORM_OVL_DONE) {
        if (bytes) *bytes = ov->BytesTransferred;
        return true;
      }
      if (bytes) *bytes = ov->BytesTransferred;
      SetLastError(ov->Error);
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
