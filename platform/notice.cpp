// Notices on every system: the registry of receivers that keeps the contract
// of notice.h, text notices and the main window's handle. What differs is
// only where a receiver's handle comes from and what a post to any other
// handle does (notice_backend.h: notice_posix.cpp, notice_win32.cpp).
//
// Every post to a receiver calls it under the registry's lock. That is what
// makes UnregisterWindow safe: it takes the same lock, so it waits for a post
// in flight, and once it returns no post can find the receiver any more.
#include <atomic>
#include <map>

#include "platform/notice.h"
#include "platform/notice_backend.h"
#include "platform/sync.h"

namespace platform {

namespace {

struct Registry {
  // Priority-inheriting on POSIX (see sync_posix.cpp): the worker posts
  // under it.
  Mutex mutex;
  // Guarded by mutex.
  std::map<WindowHandle, NoticeReceiver*> receivers;
  // receivers.size(), changed under mutex: a post while no receiver is
  // registered (the Win32 main window's notices) takes no lock.
  std::atomic<size_t> count{0};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<WindowHandle> main_window{kInvalidWindow};

}  // namespace

WindowHandle RegisterWindow(NoticeReceiver* receiver) {
  if (receiver == nullptr) return kInvalidWindow;
  const WindowHandle handle = notice_backend::NewReceiverHandle();
  if (handle == kInvalidWindow) return kInvalidWindow;
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  r.receivers.emplace(handle, receiver);
  r.count.store(r.receivers.size(), std::memory_order_release);
  return handle;
}

void UnregisterWindow(WindowHandle handle) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mutex);
  if (r.receivers.erase(handle) == 0) return;
  // Still under the lock: a post that finds no receiver finds no handle
  // either.
  notice_backend::ReleaseReceiverHandle(handle);
  r.count.store(r.receivers.size(), std::memory_order_release);
}

bool PostNotice(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == 0 || window == kInvalidWindow) return false;
  Registry& r = TheRegistry();
  if (r.count.load(std::memory_order_acquire) != 0) {
    MutexLock lock(r.mutex);
    const auto it = r.receivers.find(window);
    if (it != r.receivers.end()) {
      try {
        it->second->OnNotice(message, wparam, lparam);
      } catch (...) {
        return false;  // the receiver could not queue it: the notice is lost, as a failed post
      }
      return true;
    }
  }
  return notice_backend::PostToWindow(window, message, wparam, lparam);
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
