#include "platform/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// The pipe's write end for the handler; -1 while no SignalPipe exists.
// Lock-free, so the handler may read it.
std::atomic<int> signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one write() to a non-blocking pipe, errno kept.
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

struct SignalPipe::State {
  struct Handling {
    int signal = 0;
    struct sigaction previous {};
    bool installed = false;
  };
  int read_fd = -1;
  int write_fd = -1;
  std::vector<Handling> handlings;
};

SignalPipe::SignalPipe(std::initializer_list<int> caught) : state_(std::make_unique<State>()) {
  state_->handlings.reserve(caught.size());  // so that nothing throws once a handler is in
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  // The pipe is there for the handler before any handler can run.
  signal_write_fd.store(state_->write_fd);

  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : caught) {
    State::Handling handling;
    handling.signal = signal;
    if (sigaction(signal, nullptr, &handling.previous) == 0 && handling.previous.sa_handler != SIG_IGN) {
      handling.installed = sigaction(signal, &action, nullptr) == 0;
    }
    state_->handlings.push_back(handling);
  }
}

SignalPipe::~SignalPipe() {
  for (const State::Handling& handling : state_->handlings) {
    if (handling.installed) sigaction(handling.signal, &handling.previous, nullptr);
  }
  signal_write_fd.store(-1);
  close(state_->read_fd);
  close(state_->write_fd);
}

int SignalPipe::ReadFd() const { return state_->read_fd; }

uint32_t SignalPipe::Drain() {
  uint32_t count = 0;
  char bytes[64];
  for (;;) {
    const ssize_t n = read(state_->read_fd, bytes, sizeof bytes);
    if (n > 0) {
      count += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;  // empty (EAGAIN)
  }
}

}  // namespace platform
