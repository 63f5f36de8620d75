// Windows realisation of the overlapped-transfer wait: the record is the
// system's OVERLAPPED, and the result comes from the system's own
// GetOverlappedResult once Internal no longer holds STATUS_PENDING. Until
// then the wait blocks on the record's event and reads Internal again after
// every wake-up, so a signal left over from an earlier transfer of the same
// record only costs another round. The last-error code is the thread's
// system one.
#include <windows.h>

#include "platform/overlapped.h"

namespace platform {

namespace {
constexpr DWORD kErrorIoIncomplete = 996;
}  // namespace

bool IsPending(const Overlapped& ov) { return StatusOf(ov) == PLATFORM_STATUS_PENDING; }

bool GetOverlappedResult(uintptr_t device, Overlapped* ov, uint32_t* bytes, bool wait) {
  for (;;) {
    if (StatusOf(*ov) != PLATFORM_STATUS_PENDING) {
      DWORD n = 0;
      const BOOL ok = ::GetOverlappedResult(reinterpret_cast<HANDLE>(device), ov, &n, FALSE);
      if (bytes) *bytes = static_cast<uint32_t>(n);
      return ok != 0;
    }
    if (!wait) {
      ::SetLastError(kErrorIoIncomplete);
      return false;
    }
    if (ov->hEvent == nullptr) {
      ::Sleep(1);  // nothing to block on: look again shortly
      continue;
    }
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return false;  // last error set
  }
}

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

}  // namespace platform
