#pragma once
// A receiver's queue of notices: what every window, and every test's
// stand-in for one, puts between the posting threads and its own. It
// registers itself as a receiver (notice.h) for its whole life; posts from
// any thread are queued, in the order they reached it, until the owner's
// thread takes them. Texts still queued at the end are freed with it.
//
// Threads: the hook and the queueing run on the posting thread (under the
// registry's lock, see notice.h); Take, WaitForNotice and the watching of
// ReadyHandle are the owner's, one thread at a time.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/notice.h"
#include "platform/sync.h"

namespace platform {

// One notice as it was posted.
struct QueuedNotice {
  uint32_t message = 0;
  uintptr_t wparam = 0;
  // The depth of WM_QUEUEDEPTH. For WM_LOGTEXT only the number that was
  // posted: the string is text.
  intptr_t lparam = 0;
  // WM_LOGTEXT: the string, owned here; null for every other message.
  std::unique_ptr<std::string> text;
  // The thread that posted it.
  std::thread::id poster;
  // Whatever the hook set; 0 without one.
  uint64_t mark = 0;
};

class NoticeQueue final : private NoticeReceiver {
 public:
  // Called on the posting thread for every notice before it is queued, with
  // the notice as it will be queued (its text already taken over). It may
  // block that thread (tests hold a poster at a chosen notice) and may set
  // the notice's mark (tests note what they saw when it was posted). An
  // exception out of it makes the post fail and queues nothing.
  using PostHook = std::function<void(QueuedNotice&)>;

  // Registers the queue; Handle() is its window handle. Throws
  // std::system_error when the system has no event to give.
  explicit NoticeQueue(PostHook hook = nullptr);
  // Unregisters first, so that no post reaches a dying queue; the notices
  // still queued go with it, their texts freed.
  ~NoticeQueue() override;
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // What senders post to; kInvalidWindow when the system gave no handle.
  WindowHandle Handle() const { return handle_; }

  // The oldest notice, taken off the queue; none when the queue is empty.
  // A caller that handles one notice at a time and runs something that
  // takes notices again (run control's waits) loses nothing and reorders
  // nothing.
  std::optional<QueuedNotice> Take();
  // Waits until a notice waits (true) or timeout_ms passed (false); 0 polls.
  // Takes nothing.
  bool WaitForNotice(uint32_t timeout_ms);
  // For an event loop that watches the queue beside its other sources, never
  // to be read, written or closed: on POSIX a file descriptor that polls
  // readable (POLLIN; QSocketNotifier's Read) while a notice waits, on
  // Windows an event HANDLE that is signalled while a notice waits
  // (WaitForMultipleObjects, MsgWaitForMultipleObjects). It may read ready
  // for a moment after the queue ran empty, until the next Take, which then
  // gives none and clears it; it never reads not ready while a notice waits.
  uintptr_t ReadyHandle() const { return ready_.Handle(); }

 private:
  void OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) override;

  // Constant after construction.
  const PostHook hook_;
  // Set exactly while notices wait, up to the moments noted at ReadyHandle.
  Event ready_{/*manual_reset=*/true, /*initially_set=*/false};
  // State below is protected by mutex_ (priority-inheriting on POSIX: the
  // worker at real-time priority takes it while it posts).
  Mutex mutex_;
  std::deque<QueuedNotice> queue_;
  // Registered last, so no post arrives before the members above exist.
  const WindowHandle handle_;
};

}  // namespace platform
