#include "tools/cli/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/signal_pipe.h"
#include "tools/cli/control_lines.h"

namespace cli {

struct ConsoleEvents::State {
  std::unique_ptr<platform::SignalPipe> stop_signals;
  struct sigaction previous_pipe {};
  bool pipe_ignored = false;
  bool read_control = false;
  bool input_ended = false;
  uint32_t requests = 0;
  ControlLines control;
};

ConsoleEvents::ConsoleEvents(bool read_control) : state_(std::make_unique<State>()) {
  try {
    state_->stop_signals = std::make_unique<platform::SignalPipe>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
  } catch (const std::system_error& e) {
    throw std::runtime_error("The signal pipe could not be made. " + e.code().message());
  }
  state_->read_control = read_control;
  // A reader of standard output that went away (the script that drives the
  // run) must not end the run with SIGPIPE half way: the writes fail
  // instead, and the run ends as it would have, its record complete.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  state_->pipe_ignored = sigaction(SIGPIPE, &ignore, &state_->previous_pipe) == 0;
}

// The signal pipe, a member, gives the stop signals their previous handling
// back.
ConsoleEvents::~ConsoleEvents() {
  if (state_->pipe_ignored) sigaction(SIGPIPE, &state_->previous_pipe, nullptr);
}

void ConsoleEvents::Wait(uintptr_t queue_ready, bool watch_queue, uint32_t timeout_ms) {
  State& s = *state_;
  pollfd fds[3] = {};
  // poll() passes over a negative descriptor.
  fds[0] = {watch_queue ? static_cast<int>(queue_ready) : -1, POLLIN, 0};
  fds[1] = {s.stop_signals->ReadFd(), POLLIN, 0};
  nfds_t count = 2;
  if (s.read_control && !s.input_ended) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  const int ready = poll(fds, count, static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
  if (ready <= 0) return;  // the time passed, or a signal interrupted the wait: its byte is read next time
  if (fds[1].revents & POLLIN) s.requests += s.stop_signals->Drain();
  if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      s.input_ended = true;
      s.control.End();
      return;
    }
    s.control.Append(bytes, static_cast<size_t>(n));
  }
}

uint32_t ConsoleEvents::TakeStopRequests() {
  const uint32_t n = state_->requests;
  state_->requests = 0;
  return n;
}

std::vector<std::string> ConsoleEvents::TakeLines() { return state_->control.Take(); }

bool ConsoleEvents::InputEnded() { return state_->input_ended && state_->control.Empty(); }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int StandardErrorColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ChangeDirectory(const std::string& folder) {
  if (chdir(folder.c_str()) != 0) {
    throw std::runtime_error("Cannot use the folder \"" + folder + "\". " + std::strerror(errno));
  }
}

void EndProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace cli
