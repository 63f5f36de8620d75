#pragma once
/* The record of one overlapped transfer, shared with the board library across
 * its C interface, and the thread-local last-error code.
 *
 * On Windows the record is the system's OVERLAPPED. Elsewhere it is a record
 * of the same fields, sizes, offsets and meaning:
 *   Internal      the transfer's status, an NTSTATUS in the low 32 bits:
 *                 0 success, PLATFORM_STATUS_PENDING while outstanding, any
 *                 other value a failure (PLATFORM_STATUS_FROM_ERROR(code)
 *                 carries a Windows error code; PLATFORM_STATUS_CANCELLED
 *                 is an aborted transfer);
 *   InternalHigh  the byte count transferred;
 *   Offset, OffsetHigh  unused by the board;
 *   hEvent        the event the library signals when the transfer ends.
 *
 * The library accepts a transfer by storing PLATFORM_STATUS_PENDING in
 * Internal. It completes it by writing InternalHigh, then storing Internal
 * with release order, then signalling hEvent: SetEvent on Windows, a write()
 * of a 64-bit 1 to the eventfd descriptor elsewhere. Readers load Internal
 * with acquire order. A record that is all zero is "complete, success", as a
 * fresh OVERLAPPED is. This header is plain C so the library can use it. */
#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
typedef OVERLAPPED PlatformOverlapped;
#else
typedef struct PlatformOverlapped {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  uintptr_t hEvent;
} PlatformOverlapped;
#endif

#define PLATFORM_STATUS_SUCCESS 0x00000000u
#define PLATFORM_STATUS_PENDING 0x00000103u
#define PLATFORM_STATUS_CANCELLED 0xC0000120u
/* A failure carrying the Windows error code code (at most 0xFFFF); code 0
 * is a failure with no code recorded. */
#define PLATFORM_STATUS_FROM_ERROR(code) (0xC0070000u | ((uint32_t)(code)&0xFFFFu))

/* The layout crosses the library boundary: pin it on every target. */
#ifdef __cplusplus
static_assert(offsetof(PlatformOverlapped, Internal) == 0, "Internal first");
static_assert(offsetof(PlatformOverlapped, InternalHigh) == sizeof(void*), "InternalHigh second");
static_assert(sizeof(((PlatformOverlapped*)0)->Internal) == sizeof(void*), "Internal is pointer-sized");
static_assert(sizeof(((PlatformOverlapped*)0)->InternalHigh) == sizeof(void*), "InternalHigh is pointer-sized");
static_assert(offsetof(PlatformOverlapped, hEvent) == 2 * sizeof(void*) + 8, "hEvent after the offsets");
static_assert(sizeof(PlatformOverlapped) == 3 * sizeof(void*) + 8, "no padding: 32 bytes on 64-bit, 20 on 32-bit");
#endif

#ifdef __cplusplus
namespace platform {

using Overlapped = PlatformOverlapped;

// The record's event, as the handle Event::Handle() gives.
inline void AttachEvent(Overlapped& ov, uintptr_t event) {
#ifdef _WIN32
  ov.hEvent = reinterpret_cast<HANDLE>(event);
#else
  ov.hEvent = event;
#endif
}
inline uintptr_t EventOf(const Overlapped& ov) {
#ifdef _WIN32
  return reinterpret_cast<uintptr_t>(ov.hEvent);
#else
  return ov.hEvent;
#endif
}

// The status in Internal (acquire), as the 32-bit NTSTATUS it holds.
inline uint32_t StatusOf(const Overlapped& ov) {
  return static_cast<uint32_t>(__atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE));
}

// True while the transfer is outstanding; never blocks.
bool IsPending(const Overlapped& ov);

// Waits (when wait is true) until the transfer ends, by the record's event.
// True on success with *bytes set; false on failure with the last-error code
// set from the status (possibly 0), or when !wait and still pending, with
// 996 (ERROR_IO_INCOMPLETE). device is the handle from PIO_GetDeviceHandle.
// A signal left over on the event from an earlier transfer only costs one
// more round: the status is read again after every wake-up.
bool GetOverlappedResult(uintptr_t device, Overlapped* ov, uint32_t* bytes, bool wait);

uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace platform
#endif
