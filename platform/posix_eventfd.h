#pragma once
// POSIX only: the wait on an eventfd signal that Event (sync_posix.cpp) and
// GetOverlappedResult (overlapped_posix.cpp, a transfer record's hEvent)
// share. The descriptor is in counter mode and non-blocking: one read takes
// every signal given since the last. No other code includes it.
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace platform::posix {

enum class SignalWait {
  kReadable,     // a signal waits to be taken (TakeSignal)
  kNotYet,       // the time ran out
  kInterrupted,  // a signal of the process interrupted the wait
  kUnusable,     // the descriptor is not open or not pollable
};

// One wait until fd is readable, at most *timeout (null: no limit). A caller
// that loops computes the time left again, so an interruption never makes
// its wait longer than it asked.
inline SignalWait WaitForSignal(int fd, const timespec* timeout) {
  pollfd p{fd, POLLIN, 0};
  const int n = ppoll(&p, 1, timeout, nullptr);
  if (n < 0) return errno == EINTR ? SignalWait::kInterrupted : SignalWait::kUnusable;
  if (n > 0 && (p.revents & (POLLNVAL | POLLERR))) return SignalWait::kUnusable;
  if (n > 0 && (p.revents & POLLIN)) return SignalWait::kReadable;
  return SignalWait::kNotYet;
}

// Takes the waiting signals; false when there was none to take (another
// waiter took it first) or a signal of the process interrupted the read.
inline bool TakeSignal(int fd) {
  uint64_t value;
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace platform::posix
