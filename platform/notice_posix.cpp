// POSIX backend of notices (notice_backend.h): a receiver's handle is the
// next number of a counter, and there is no other kind of window to post to.
#include <atomic>

#include "platform/notice_backend.h"

namespace platform::notice_backend {

namespace {
// 0 and all ones are never given out; the counter cannot reach all ones in
// any real run, and handles are never reused, so a stale handle can never
// reach a newer receiver.
std::atomic<WindowHandle> next_handle{1};
}  // namespace

WindowHandle NewReceiverHandle() { return next_handle.fetch_add(1, std::memory_order_relaxed); }

void ReleaseReceiverHandle(WindowHandle) {}

bool PostToWindow(WindowHandle, uint32_t, uintptr_t, intptr_t) { return false; }

}  // namespace platform::notice_backend
