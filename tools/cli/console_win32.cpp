#include "tools/cli/console.h"

#include <windows.h>
#include <direct.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/win32_text.h"
#include "tools/cli/control_lines.h"

namespace cli {

namespace {

// Shared with the console's control handler, which the system runs on a
// thread of its own, and with the input reader's thread. Process-wide and
// never destroyed: a reader still blocked in its read when the program ends
// (an input that cannot be cancelled) must find them alive.
struct Shared {
  HANDLE wake = nullptr;  // auto-reset: set at every request and every input
  HANDLE done = nullptr;  // manual-reset: set once the program's work is done
  std::atomic<uint32_t> requests{0};
  std::mutex mutex;
  // Below, protected by mutex.
  ControlLines control;
  bool ended = false;
};

Shared& Common() {
  static Shared* shared = [] {
    auto* s = new Shared;
    s->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return s;
  }();
  return *shared;
}

// The system's thread. Ctrl-C and Ctrl-Break are requests, handled by the
// main thread. The console's close, the log-off and the shut-down end the
// process once the handler returns, so for those it waits until the
// program's work is done (the system allows a few seconds).
BOOL WINAPI OnControl(DWORD type) {
  Shared& s = Common();
  s.requests.fetch_add(1);
  SetEvent(s.wake);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(s.done, INFINITE);
  }
  return TRUE;
}

// The reader's thread: standard input's bytes into lines until it ends.
DWORD WINAPI ReadInput(void* /*unused*/) {
  Shared& s = Common();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char bytes[4096];
  for (;;) {
    DWORD n = 0;
    const BOOL ok = input != nullptr && input != INVALID_HANDLE_VALUE && ReadFile(input, bytes, sizeof bytes, &n, nullptr);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!ok || n == 0) {
      s.control.End();
      s.ended = true;
      SetEvent(s.wake);
      return 0;
    }
    s.control.Append(bytes, n);
    SetEvent(s.wake);
  }
}

}  // namespace

struct ConsoleEvents::State {
  bool handler_installed = false;
  HANDLE reader = nullptr;
};

ConsoleEvents::ConsoleEvents(bool read_control) : state_(std::make_unique<State>()) {
  Shared& s = Common();
  if (s.wake == nullptr || s.done == nullptr) throw std::runtime_error("The console's events could not be made.");
  ResetEvent(s.done);
  state_->handler_installed = SetConsoleCtrlHandler(&OnControl, TRUE) != 0;
  if (read_control) {
    state_->reader = CreateThread(nullptr, 0, &ReadInput, nullptr, 0, nullptr);
    if (state_->reader == nullptr) {
      throw std::runtime_error("The control input could not be read: " + platform::win32::SystemMessage(GetLastError()));
    }
  }
}

ConsoleEvents::~ConsoleEvents() {
  Shared& s = Common();
  if (state_->handler_installed) SetConsoleCtrlHandler(&OnControl, FALSE);
  SetEvent(s.done);
  if (state_->reader != nullptr) {
    // A read of a pipe or a console ends here; one the system cannot cancel
    // is left to the process's end (its state lives on, see Shared).
    if (WaitForSingleObject(state_->reader, 0) != WAIT_OBJECT_0) {
      CancelSynchronousIo(state_->reader);
      WaitForSingleObject(state_->reader, 1000);
    }
    CloseHandle(state_->reader);
  }
}

void ConsoleEvents::Wait(uintptr_t queue_ready, bool watch_queue, uint32_t timeout_ms) {
  const HANDLE handles[2] = {Common().wake, reinterpret_cast<HANDLE>(queue_ready)};
  WaitForMultipleObjects(watch_queue ? 2 : 1, handles, FALSE, timeout_ms);
}

uint32_t ConsoleEvents::TakeStopRequests() { return Common().requests.exchange(0); }

std::vector<std::string> ConsoleEvents::TakeLines() {
  Shared& s = Common();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.control.Take();
}

bool ConsoleEvents::InputEnded() {
  Shared& s = Common();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.ended && s.control.Empty();
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void ChangeDirectory(const std::string& folder) {
  if (!SetCurrentDirectoryW(platform::win32::Widen(folder).c_str())) {
    throw std::runtime_error("Cannot use the folder \"" + folder + "\". " +
                             platform::win32::SystemMessage(GetLastError()));
  }
}

void EndProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructor may run under the worker given up on.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);
}

}  // namespace cli
