#include "platform/notice_queue.h"

#include <utility>

namespace platform {

NoticeQueue::NoticeQueue(PostHook hook) : hook_(std::move(hook)), handle_(RegisterWindow(this)) {}

NoticeQueue::~NoticeQueue() { UnregisterWindow(handle_); }

void NoticeQueue::OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  QueuedNotice n;
  n.message = message;
  n.wparam = wparam;
  n.lparam = lparam;
  n.poster = std::this_thread::get_id();
  if (message == WM_LOGTEXT) n.text = TakeText(lparam);
  bool first = false;
  try {
    if (hook_) hook_(n);
    MutexLock lock(mutex_);
    first = queue_.empty();
    queue_.push_back(std::move(n));  // leaves n as it was when it throws
  } catch (...) {
    // The post fails: the string is still the poster's, and PostText frees it.
    (void)n.text.release();
    throw;
  }
  // Outside the lock, so the poster holds it only for the queueing. A Take
  // in between can leave the event set over an empty queue for a moment;
  // it is never left clear over a waiting notice, as only Take clears it,
  // and only under the lock, when it finds the queue empty.
  if (first) ready_.Set();
}

std::optional<QueuedNotice> NoticeQueue::Take() {
  MutexLock lock(mutex_);
  if (queue_.empty()) {
    ready_.Reset();
    return std::nullopt;
  }
  QueuedNotice n = std::move(queue_.front());
  queue_.pop_front();
  return n;
}

bool NoticeQueue::WaitForNotice(uint32_t timeout_ms) { return ready_.Wait(timeout_ms); }

}  // namespace platform
