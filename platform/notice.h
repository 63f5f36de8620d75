#pragma once
// Posted notices to windows. A window handle is an opaque pointer-sized
// number; all ones is the invalid handle.
//
// The contract, the same on every system (notice.cpp keeps it for both
// backends):
// - A receiver registered with RegisterWindow gets every notice posted to
//   its handle through OnNotice on the posting thread, inside PostNotice,
//   under the registry's lock: one call at a time for all receivers, the
//   notices of each posting thread in the order it posted them. PostNotice
//   returns true exactly when OnNotice returned normally.
// - So OnNotice must only queue the notice for the receiver's own thread
//   (NoticeQueue in notice_queue.h does that): it must not block on
//   anything but a short lock, and must not call back into the registry.
//   The registry's lock is a Mutex of sync.h, priority-inheriting on POSIX:
//   the worker posts at real-time priority.
// - UnregisterWindow waits for a post in flight; once it returns no call
//   reaches the receiver. A handle is never 0 or all ones, and a stale one
//   never reaches a newer receiver (POSIX counts from 1; a Windows HWND's
//   value is not given out again while it could still be held).
// - A text notice's string (WM_LOGTEXT) belongs to the receiver once its
//   OnNotice returned; when the post fails (no live receiver, OnNotice threw)
//   PostText frees it.
// On Windows a handle may also be the HWND of a window of the program's own
// that registers no receiver (the Win32 main window): a post to it is a
// window message (PostMessageW), handled later by that window's message
// loop, which frees the strings of text notices still queued when it is
// destroyed. A receiver's handle is the HWND of a message-only window made
// for it, so it is never such a window's.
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
  // The posting thread, under the registry's lock (see above). An exception
  // out of it makes the post fail; it must then not have taken a WM_LOGTEXT
  // string (PostText frees it).
  virtual void OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
};

// The receiver must stay alive until UnregisterWindow returns. nullptr, or a
// system that cannot make a handle, gives kInvalidWindow.
WindowHandle RegisterWindow(NoticeReceiver* receiver);
void UnregisterWindow(WindowHandle handle);

// Any thread; never blocks on a receiver's own thread. True when a live
// receiver took the notice (or, on Windows, the system queued it for a
// window of the program's own); false for 0, the invalid handle and any
// handle not (or no longer) registered.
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
