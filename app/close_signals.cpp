#include "app/close_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <QSocketNotifier>
#include <QWidget>

namespace app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(std::size(kSignals) == 3, "CloseSignals keeps three previous handlings");

// The pipe's write end for the handler; -1 while no CloseSignals exists.
// Lock-free, so the handler may read it.
std::atomic<int> signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one write() to a non-blocking pipe. A full pipe drops
// the byte, and the bytes already there close the window all the same.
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

CloseSignals::CloseSignals(QWidget* window) : window_(window) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Said once; the program runs on, its signals at their default handling.
    std::fprintf(stderr, "Logger: the signal pipe could not be made (%s); a signal ends the program at once.\n",
                 std::strerror(errno));
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  signal_write_fd.store(write_fd_);

  notifier_ = new QSocketNotifier(static_cast<qintptr>(read_fd_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CloseSignals::Drain);

  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction& previous = previous_[i];
    if (sigaction(kSignals[i], nullptr, &previous) != 0) continue;
    // Started with the signal ignored (nohup, a background job's SIGINT):
    // the one who started it asked for that.
    if (previous.sa_handler == SIG_IGN) continue;
    installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

CloseSignals::~CloseSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  if (read_fd_ < 0) return;
  signal_write_fd.store(-1);
  delete notifier_;
  close(read_fd_);
  close(write_fd_);
}

// Main thread, from the event loop (or a wait's processing of it). Any
// number of signals since the last time make one close; a close already
// under way takes it as itself (the window's close gate).
void CloseSignals::Drain() {
  char bytes[64];
  bool any = false;
  for (;;) {
    const ssize_t n = read(read_fd_, bytes, sizeof bytes);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN)
  }
  if (any) window_->close();
}

}  // namespace app
