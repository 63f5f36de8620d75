// The parts of the notices that are the same on every system: text notices
// and the main window's handle. The posting itself is each backend's
// (notice_posix.cpp, notice_win32.cpp).
#include <atomic>

#include "platform/notice.h"

namespace platform {

namespace {
std::atomic<WindowHandle> main_window{kInvalidWindow};
}  // namespace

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
