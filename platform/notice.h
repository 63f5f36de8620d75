#pragma once
// Posted notices to windows. A window handle is an opaque pointer-sized
// number; all ones is the invalid handle. A receiver registers itself and gets
// a handle; PostNotice hands the notice to it without ever blocking on the
// receiver (the receiver's OnNotice must only queue it).
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using WindowHandle = uintptr_t;
inline constexpr WindowHandle kInvalidWindow = ~WindowHandle{0};

inline constexpr uint32_t WM_QUEUEDEPTH = 0x0498;  // lparam: buffers waiting
inline constexpr uint32_t WM_LOGTEXT = 0x0499;     // lparam: std::string* owned by the receiver

class NoticeReceiver {
 public:
  virtual ~NoticeReceiver() = default;
  // Any thread, called under the registry's lock. Must not block and must not
  // call back into the registry. An exception out of it makes the post fail;
  // it must then not have taken a WM_LOGTEXT string (PostText frees it).
  virtual void OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
};

// The receiver must stay alive until UnregisterWindow returns; after that no
// call reaches it (UnregisterWindow waits for a post in flight). Handles start
// at 1 and are never reused; nullptr gives kInvalidWindow.
WindowHandle RegisterWindow(NoticeReceiver* receiver);
void UnregisterWindow(WindowHandle handle);

// True when the notice was handed to a live receiver; false for 0, the
// invalid handle and any handle not (or no longer) registered.
bool PostNotice(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Posts WM_LOGTEXT with a new heap string holding text. The receiver frees it
// with TakeText; when the post fails the string is freed here.
bool PostText(WindowHandle window, const std::string& text);
// Receiver side: takes ownership of the string of a WM_LOGTEXT notice.
std::unique_ptr<std::string> TakeText(intptr_t lparam);

// The main window's handle, for senders that post to it (read at posting).
void SetMainWindow(WindowHandle handle);
WindowHandle MainWindow();

}  // namespace platform
