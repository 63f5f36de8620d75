// POSIX steps of the library: a transfer's event is an eventfd descriptor,
// held as a duplicate and signalled by write()-ing a 64-bit 1.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "zenvar/os.h"

namespace zenvar {

bool HoldEvent(uintptr_t event, uintptr_t* held) {
  *held = kNoEvent;
  if (event == 0) return true;
  const int fd = ::fcntl(static_cast<int>(event), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  *held = static_cast<uintptr_t>(fd);
  return true;
}

void SignalAndRelease(uintptr_t held) {
  if (held == kNoEvent) return;
  const int fd = static_cast<int>(held);
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
}

void EngineThreadBegins() {
  // A new thread inherits its creator's policy: a real-time one is dropped.
  sched_param normal{};
  normal.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  pthread_setname_np(pthread_self(), "zenvar engine");
}

struct SimLock::Impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

SimLock::SimLock() : impl_(std::make_unique<Impl>()) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Where the system lacks inheritance the lock is a plain mutex.
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&impl_->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  // std::chrono::steady_clock is CLOCK_MONOTONIC.
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  pthread_cond_init(&impl_->cond, &cattr);
  pthread_condattr_destroy(&cattr);
}

SimLock::~SimLock() {
  pthread_cond_destroy(&impl_->cond);
  pthread_mutex_destroy(&impl_->mutex);
}

void SimLock::WaitUntil(int64_t deadline_ns) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  at.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &at);
}

void SimLock::NotifyAll() { pthread_cond_broadcast(&impl_->cond); }

void SimLock::lock() { pthread_mutex_lock(&impl_->mutex); }

void SimLock::unlock() { pthread_mutex_unlock(&impl_->mutex); }

bool JoinEngineAtUnload() { return true; }

}  // namespace zenvar
