// The registry of notice receivers (all but Windows, where notices are window
// messages: notice_win32.cpp). The receivers themselves
// (the main window, test recorders) turn a notice into whatever their event
// loop needs.
//
// Every post calls the receiver under the registry lock. That is what makes
// UnregisterWindow safe: it takes the same lock, so it waits for a post in
// flight, and once it returns no post can find the receiver any more.
#include <map>

#include "platform/notice.h"
#include "platform/sync.h"

namespace platform {

namespace {

struct Registry {
  // Priority-inheriting (see sync_posix.cpp): the worker posts under it.
  Mutex mutex;
  // Guarded by mutex.
  std::map<WindowHandle, NoticeReceiver*> receivers;
  WindowHandle next_handle = 1;  // 0 and all ones are never given out
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}


}  // namespace

WindowHandle RegisterWindow(NoticeReceiver* receiver) {
  if (receiver == nullptr) return kInvalidWindow;
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  // Handles are never reused, so a stale handle can never reach a newer
  // receiver. The counter cannot reach all ones in any real run.
  const WindowHandle handle = r.next_handle++;
  r.receivers.emplace(handle, receiver);
  return handle;
}

void UnregisterWindow(WindowHandle handle) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  r.receivers.erase(handle);
}

bool PostNotice(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == 0 || window == kInvalidWindow) return false;
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  const auto it = r.receivers.find(window);
  if (it == r.receivers.end()) return false;
  try {
    it->second->OnNotice(message, wparam, lparam);
  } catch (...) {
    return false;  // the receiver could not queue it: the notice is lost, as a failed post
  }
  return true;
}


}  // namespace platform
