// Windows realisation of the overlapped-transfer wait: the record is the
// system's OVERLAPPED, and the result comes from the system's own
// GetOverlappedResult once Internal no longer holds STATUS_PENDING. Until
// then the wait blocks on the record's event and reads Internal again after
// every wake-up, so a signal left over from an earlier transfer of the same
// record only costs another round. The last-error code is kept per thread
// by this module, taken from the system's right after the system call, so
// that later system calls on the thread do not change it.
#include <windows.h>

#include "platform/overlapped.h"

namespace platform {

namespace {
constexpr DWORD kErrorIoIncomplete = 996;
thread_local uint32_t tls_last_error = 0;
}  // namespace

bool IsPending(const Overlapped& ov) { return StatusOf(ov) == PLATFORM_STATUS_PENDING; }

bool GetOverlappedResult(uintptr_t device, Overlapped* ov, uint32_t* bytes, bool wait) {
  for (;;) {
    if (StatusOf(*ov) != PLATFORM_STATUS_PENDING) {
      DWORD n = 0;
      const BOOL ok = ::GetOverlappedResult(reinterpret_cast<HANDLE>(device), ov, &n, FALSE);
      if (bytes) *bytes = static_cast<uint32_t>(n);
      if (!ok) SetLastError(::GetLastError());
      return ok != 0;
    }
    if (!wait) {
      SetLastError(kErrorIoIncomplete);
      return false;
    }
    if (ov->hEvent == nullptr) {
      ::Sleep(1);  // nothing to block on: look again shortly
      continue;
    }
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) {
      SetLastError(::GetLastError());
      return false;
    }
  }
}

uint32_t GetLastError() { return tls_last_error; }

void SetLastError(uint32_t code) { tls_last_error = code; }

}  // namespace platform
