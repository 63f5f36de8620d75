#pragma once
/* The record of one overlapped transfer, shared with the board library across
 * its C interface, and the thread-local last-error code.
 *
 * The library completes a transfer by writing BytesTransferred and Error, then
 * storing Status with release order, then signalling hEvent (an OS-level event
 * handle: an eventfd descriptor on POSIX). Readers load Status with acquire
 * order. A record that is all zero is "complete, success", as a fresh
 * OVERLAPPED is; the library sets Status to PLATFORM_OVL_PENDING when it
 * accepts a transfer. This header is plain C so the library can use it. */
#include <stdint.h>

#define PLATFORM_OVL_DONE 0u    /* completed successfully */
#define PLATFORM_OVL_PENDING 1u /* outstanding */
#define PLATFORM_OVL_FAILED 2u  /* completed with failure; Error holds the code (0: none recorded) */

typedef struct PlatformOverlapped {
  uint32_t Status;
  uint32_t Error;
  uint32_t BytesTransferred;
  uint32_t Reserved;
  uintptr_t hEvent;
} PlatformOverlapped;

#ifdef __cplusplus
namespace platform {

using Overlapped = PlatformOverlapped;

// True while the transfer is outstanding; never blocks.
bool IsPending(const Overlapped& ov);

// Waits (when wait is true) until the transfer ends, by the record's event.
// True on success with *bytes set; false on failure with the last-error code
// set from the record (possibly 0), or when !wait and still pending, with
// 996 (ERROR_IO_INCOMPLETE). device is the handle from PIO_GetDeviceHandle.
bool GetOverlappedResult(uintptr_t device, Overlapped* ov, uint32_t* bytes, bool wait);

uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace platform
#endif
