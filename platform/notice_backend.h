#pragma once
// Inside this folder only: what notice.cpp, which keeps the registry of
// receivers and the contract of notice.h on every system, asks of each
// backend (notice_posix.cpp, notice_win32.cpp).
#include <cstdint>

#include "platform/notice.h"

namespace platform::notice_backend {

// A handle for a new receiver, distinct from every live handle and from any
// window of the program's own; kInvalidWindow when the system gives none.
WindowHandle NewReceiverHandle();
// Gives back a handle of NewReceiverHandle, under the registry's lock: once
// it returns, a post to it reaches nothing.
void ReleaseReceiverHandle(WindowHandle handle);
// A post to a handle no receiver holds: on Windows a window message to a
// window of the program's own (true when the system queued it); false on
// every other system.
bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

}  // namespace platform::notice_backend
