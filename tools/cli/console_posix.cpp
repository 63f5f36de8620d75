#include "tools/cli/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end for the handler; -1 while no ConsoleEvents exists.
std::atomic<int> signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one write() to a non-blocking pipe. A full pipe drops
// the byte; the bytes already there are requests enough to give up on.
void OnSignal(int /*signal*/) {
  const int saved_errno = errno;
  const int fd = signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct ConsoleEvents::State {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous[std::size(kSignals)] = {};
  bool installed[std::size(kSignals)] = {};
  struct sigaction previous_pipe {};
  bool pipe_ignored = false;
  bool read_control = false;
  bool input_ended = false;
  uint32_t requests = 0;
  std::string partial;  // the control input after its last line end
  std::vector<std::string> lines;
};

ConsoleEvents::ConsoleEvents(bool read_control) : state_(std::make_unique<State>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("The signal pipe could not be made. ") + std::strerror(errno));
  }
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  state_->read_control = read_control;
  signal_write_fd.store(state_->write_fd);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (sigaction(kSignals[i], nullptr, &state_->previous[i]) != 0) continue;
    // Started with the signal ignored (nohup, a background job's SIGINT):
    // the one who started it asked for that.
    if (state_->previous[i].sa_handler == SIG_IGN) continue;
    state_->installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
  // A reader of standard output that went away (the script that drives the
  // run) must not end the run with SIGPIPE half way: the writes fail
  // instead, and the run ends as it would have, its record complete.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  state_->pipe_ignored = sigaction(SIGPIPE, &ignore, &state_->previous_pipe) == 0;
}

ConsoleEvents::~ConsoleEvents() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (state_->installed[i]) sigaction(kSignals[i], &state_->previous[i], nullptr);
  }
  if (state_->pipe_ignored) sigaction(SIGPIPE, &state_->previous_pipe, nullptr);
  signal_write_fd.store(-1);
  close(state_->read_fd);
  close(state_->write_fd);
}

void ConsoleEvents::Wait(uintptr_t queue_ready, bool watch_queue, uint32_t timeout_ms) {
  State& s = *state_;
  pollfd fds[3] = {};
  // poll() passes over a negative descriptor.
  fds[0] = {watch_queue ? static_cast<int>(queue_ready) : -1, POLLIN, 0};
  fds[1] = {s.read_fd, POLLIN, 0};
  nfds_t count = 2;
  if (s.read_control && !s.input_ended) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  const int ready = poll(fds, count, static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
  if (ready <= 0) return;  // the time passed, or a signal interrupted the wait: its byte is read next time
  if (fds[1].revents & POLLIN) {
    char bytes[64];
    for (;;) {
      const ssize_t n = read(s.read_fd, bytes, sizeof bytes);
      if (n <= 0) break;
      s.requests += static_cast<uint32_t>(n);
    }
  }
  if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      s.input_ended = true;
      if (!s.partial.empty()) s.lines.push_back(std::move(s.partial));
      s.partial.clear();
      return;
    }
    s.partial.append(bytes, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = s.partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = s.partial.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s.lines.push_back(std::move(line));
    }
    s.partial.erase(0, start);
  }
}

uint32_t ConsoleEvents::TakeStopRequests() {
  const uint32_t n = state_->requests;
  state_->requests = 0;
  return n;
}

std::vector<std::string> ConsoleEvents::TakeLines() {
  std::vector<std::string> lines;
  lines.swap(state_->lines);
  return lines;
}

bool ConsoleEvents::InputEnded() { return state_->input_ended && state_->lines.empty(); }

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
