// Windows realisation of notices: real window messages. A handle is an HWND;
// PostNotice is PostMessageW. RegisterWindow gives a receiver a message-only
// window owned by one process-wide notice thread, created with the first
// registration, whose message loop calls OnNotice for every message posted
// to it; so OnNotice runs on that thread, one message at a time, in the
// order the posts reached the window's queue. A window of the program's own
// (the main window's HWND) can be posted to directly.
//
// UnregisterWindow has the notice thread free the strings of text notices
// still queued for the window and destroy it; once it returns no message
// reaches the receiver.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/notice.h"
#include "platform/notice_observer.h"

namespace platform {

namespace {

constexpr UINT kCreateReceiver = WM_APP + 1;   // lparam: NoticeReceiver*; result: HWND
constexpr UINT kDestroyReceiver = WM_APP + 2;  // wparam: HWND
const wchar_t kControlClass[] = L"LoggerNoticeControl";
const wchar_t kReceiverClass[] = L"LoggerNoticeReceiver";

LRESULT CALLBACK ReceiverProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return TRUE;
  }
  auto* receiver = reinterpret_cast<NoticeReceiver*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (receiver != nullptr && message >= WM_USER && message < WM_APP) {
    try {
      receiver->OnNotice(message, static_cast<uintptr_t>(wparam), static_cast<intptr_t>(lparam));
    } catch (...) {
      // The receiver could not queue it: the notice is lost. A text notice's
      // string was not taken, so it is freed here.
      if (message == WM_LOGTEXT) TakeText(static_cast<intptr_t>(lparam));
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCreateReceiver) {
    const HWND w = CreateWindowExW(0, kReceiverClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), reinterpret_cast<void*>(lparam));
    return reinterpret_cast<LRESULT>(w);
  }
  if (message == kDestroyReceiver) {
    const HWND w = reinterpret_cast<HWND>(wparam);
    // The receiver is gone for the queue from here on; text notices still
    // queued for it would otherwise leak their strings.
    SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    MSG msg;
    while (PeekMessageW(&msg, w, WM_LOGTEXT, WM_LOGTEXT, PM_REMOVE)) TakeText(static_cast<intptr_t>(msg.lParam));
    DestroyWindow(w);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The notice thread and its control window, made once.
HWND ControlWindow() {
  static const HWND control = [] {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<HWND> made{nullptr};
    struct Start {
      static DWORD WINAPI Main(void* ready_event) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW rc{};
        rc.lpfnWndProc = ReceiverProc;
        rc.hInstance = instance;
        rc.lpszClassName = kReceiverClass;
        RegisterClassW(&rc);
        WNDCLASSW cc{};
        cc.lpfnWndProc = ControlProc;
        cc.hInstance = instance;
        cc.lpszClassName = kControlClass;
        RegisterClassW(&cc);
        made.store(CreateWindowExW(0, kControlClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr));
        SetEvent(static_cast<HANDLE>(ready_event));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        return 0;
      }
    };
    const HANDLE thread = CreateThread(nullptr, 0, &Start::Main, ready, 0, nullptr);
    if (thread != nullptr) {
      WaitForSingleObject(ready, INFINITE);
      CloseHandle(thread);  // runs until the process ends
    }
    CloseHandle(ready);
    return made.load();
  }();
  return control;
}


// Test observers of PostNotice (notice_observer.h): read under the shared
// lock by posters, changed under the exclusive one.
SRWLOCK observers_lock = SRWLOCK_INIT;
std::vector<PostObserver*>& Observers() {
  static std::vector<PostObserver*> observers;
  return observers;
}
std::atomic<bool> any_observer{false};

}  // namespace

void AddPostObserver(PostObserver* observer) {
  AcquireSRWLockExclusive(&observers_lock);
  Observers().push_back(observer);
  any_observer.store(true);
  ReleaseSRWLockExclusive(&observers_lock);
}

void RemovePostObserver(PostObserver* observer) {
  AcquireSRWLockExclusive(&observers_lock);
  auto& list = Observers();
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
  any_observer.store(!list.empty());
  ReleaseSRWLockExclusive(&observers_lock);
}

WindowHandle RegisterWindow(NoticeReceiver* receiver) {
  if (receiver == nullptr) return kInvalidWindow;
  const HWND control = ControlWindow();
  if (control == nullptr) return kInvalidWindow;
  const HWND w = reinterpret_cast<HWND>(SendMessageW(control, kCreateReceiver, 0, reinterpret_cast<LPARAM>(receiver)));
  return w != nullptr ? reinterpret_cast<WindowHandle>(w) : kInvalidWindow;
}

void UnregisterWindow(WindowHandle handle) {
  if (handle == 0 || handle == kInvalidWindow) return;
  const HWND control = ControlWindow();
  if (control == nullptr) return;
  // Only this module's receiver windows are destroyed here.
  wchar_t name[64] = {};
  const HWND w = reinterpret_cast<HWND>(handle);
  if (!IsWindow(w) || GetClassNameW(w, name, 64) == 0 || lstrcmpW(name, kReceiverClass) != 0) return;
  SendMessageW(control, kDestroyReceiver, reinterpret_cast<WPARAM>(w), 0);
}

bool PostNotice(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // 0 would post to the calling thread's own queue: never a window.
  if (window == 0 || window == kInvalidWindow) return false;
  if (!any_observer.load()) {
    return PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                        static_cast<LPARAM>(lparam)) != 0;
  }
  AcquireSRWLockShared(&observers_lock);
  for (PostObserver* o : Observers()) o->BeforePost(window, message, wparam, lparam);
  const bool posted = PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                                   static_cast<LPARAM>(lparam)) != 0;
  for (PostObserver* o : Observers()) o->AfterPost(window, message, wparam, lparam, posted);
  ReleaseSRWLockShared(&observers_lock);
  return posted;
}


}  // namespace platform
