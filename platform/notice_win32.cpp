// Windows backend of notices (notice_backend.h). A receiver's handle is the
// HWND of a message-only window made for it, so it is never the handle of a
// real window of the program's own (the Win32 main window), to which a post
// is a window message: PostMessageW. Nothing is ever posted to a receiver's
// window (notice.cpp hands the notice to the receiver itself); the window
// only holds the handle.
//
// A window can only be destroyed by the thread that made it, and a receiver
// may be unregistered on another thread than the one that registered it, so
// every receiver window belongs to one process-wide handle thread, made with
// the first registration, that makes and destroys them when asked.
#include <windows.h>

#include <atomic>

#include "platform/notice_backend.h"

namespace platform::notice_backend {

namespace {

constexpr UINT kCreateReceiver = WM_APP + 1;   // result: HWND
constexpr UINT kDestroyReceiver = WM_APP + 2;  // wparam: HWND
const wchar_t kControlClass[] = L"LoggerNoticeControl";
const wchar_t kReceiverClass[] = L"LoggerNoticeReceiver";

LRESULT CALLBACK ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCreateReceiver) {
    const HWND w = CreateWindowExW(0, kReceiverClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    return reinterpret_cast<LRESULT>(w);
  }
  if (message == kDestroyReceiver) {
    DestroyWindow(reinterpret_cast<HWND>(wparam));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The handle thread and its control window, made once.
HWND ControlWindow() {
  static const HWND control = [] {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<HWND> made{nullptr};
    struct Start {
      static DWORD WINAPI Main(void* ready_event) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW rc{};
        rc.lpfnWndProc = DefWindowProcW;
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

}  // namespace

WindowHandle NewReceiverHandle() {
  const HWND control = ControlWindow();
  if (control == nullptr) return kInvalidWindow;
  const HWND w = reinterpret_cast<HWND>(SendMessageW(control, kCreateReceiver, 0, 0));
  return w != nullptr ? reinterpret_cast<WindowHandle>(w) : kInvalidWindow;
}

void ReleaseReceiverHandle(WindowHandle handle) {
  SendMessageW(ControlWindow(), kDestroyReceiver, static_cast<WPARAM>(handle), 0);
}

bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam),
                      static_cast<LPARAM>(lparam)) != 0;
}

}  // namespace platform::notice_backend
