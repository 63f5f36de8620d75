// The registry of notice receivers (all but Windows, where notices are window
// messages: notice_win32.cpp). The receivers themselves
// (the main window, test recorders) turn a notice into whatever their event
// loop needs.
//
// Every post calls the receiver under the registry lock. That is what makes
// UnregisterWindow safe: it takes the same lock, so it waits for a post in
// flight, and once it returns no post can find the receiver any more.
#include <atomic>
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

std::atomic<WindowHandle> main_window{kInvalidWindow};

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

bool PostText(WindowHandle window, const std::string& text) {
  auto* owned = new std::string(text);
  if (PostNotice(window, WM_LOGTEXT, 0, reinterpret_cast<intptr_t>(owned))) return true;
  delete owned;  // nobody received it: it is still ours
  return false;
}

std::unique_ptr<std::string> TakeText(intptr_t lparam) {
  return std::unique_ptr<std::string>(reinterpret_cast<std::string*>(lparam));
}

void SetMainWindow(WindowHandle handle) { main_window.store(handle, std::memory_order_release); }

WindowHandle MainWindow() { return main_window.load(std::memory_order_acquire); }

}  // namespace platform
