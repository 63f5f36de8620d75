#pragma once
// What logger-cli needs of the console and the OS, one backend per system
// (console_posix.cpp, console_win32.cpp): the stop requests (signals, the
// console's control events), the lines of the control input, a wait for
// either beside the notice queue, whether standard error is a terminal, the
// change of folder, and the process's end without static destructors.
//
// Threads: everything here is the main thread's, except where a backend
// says otherwise in its own file (the handlers and the input reader that
// feed ConsoleEvents).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

class ConsoleEvents {
 public:
  // Installs the stop handlers: on POSIX SIGINT, SIGTERM and SIGHUP (a
  // signal the program was started with ignored stays ignored), on Windows
  // Ctrl-C, Ctrl-Break, the console's close, the log-off and the shut-down
  // (SetConsoleCtrlHandler). With read_control, standard input is read as
  // lines of commands from now on. At most one exists at a time. Throws
  // std::runtime_error when the system gives no way to be woken.
  explicit ConsoleEvents(bool read_control);
  // Restores the previous handling. A console close that waits in its
  // handler (Windows) is let go then: the program's work is done.
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  // Returns once the notice queue's ready handle (NoticeQueue::ReadyHandle)
  // is ready (when watch_queue), a stop request or control input has
  // arrived, or timeout_ms have passed.
  void Wait(uintptr_t queue_ready, bool watch_queue, uint32_t timeout_ms);
  // The stop requests that arrived since the last call.
  uint32_t TakeStopRequests();
  // The control input's whole lines since the last call, without their line
  // ends (LF or CR LF); a last line without an end counts once the input has
  // ended.
  std::vector<std::string> TakeLines();
  // True once standard input has ended (or could not be read), its lines
  // taken.
  bool InputEnded();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();
// The width in columns of standard error's terminal (console window); 0
// when it is none or does not say.
int StandardErrorColumns();

// Makes folder (UTF-8) the current directory. Throws std::runtime_error
// with "Cannot use the folder \"<folder>\". <the system's reason>".
void ChangeDirectory(const std::string& folder);

// Ends the process at once with status: no static destructor runs (a worker
// given up on still uses process-wide state). Standard output and standard
// error are flushed first.
[[noreturn]] void EndProcessNow(int status);

}  // namespace cli
