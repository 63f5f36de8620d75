// POSIX realisation of Event, Mutex and Semaphore.
//
// Mutex and the semaphore's lock inherit priority: the worker runs at
// real-time priority and shares them with the log writer at normal
// priority; while the worker waits for a lock, its holder runs at the
// worker's priority, so a busy machine cannot hold the worker up behind a
// preempted writer (the board's transfers would then go unqueued).
//
// Event sits on an eventfd so that the board library can signal a transfer's
// event with a plain write() of 1 to Handle(), without linking this code. The
// eventfd runs in counter mode, non-blocking: any number of Sets before a
// consuming read count as one signal, as with a Windows event.
#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/posix_eventfd.h"
#include "platform/sync.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A priority-inheriting pthread mutex (BasicLockable); a plain one where the
// system lacks inheritance.
class PiMutex {
 public:
  PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PiMutex() { pthread_mutex_destroy(&m_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_;
};

// A condition variable on the monotonic clock for a PiMutex. A plain pthread
// condition, not std::condition_variable_any, whose own inner mutex would
// not inherit priority.
class PiCondition {
 public:
  PiCondition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~PiCondition() { pthread_cond_destroy(&c_); }
  PiCondition(const PiCondition&) = delete;
  PiCondition& operator=(const PiCondition&) = delete;
  void NotifyOne() { pthread_cond_signal(&c_); }
  void NotifyAll() { pthread_cond_broadcast(&c_); }
  // m held. Returns false once the monotonic time passes deadline.
  void Wait(PiMutex& m) { pthread_cond_wait(&c_, m.native()); }
  bool WaitUntil(PiMutex& m, const timespec& deadline) {
    return pthread_cond_timedwait(&c_, m.native(), &deadline) != ETIMEDOUT;
  }

 private:
  pthread_cond_t c_;
};

// Time left until deadline for ppoll; nullptr means no limit.
const timespec* RemainingTime(bool infinite, SteadyClock::time_point deadline, timespec& ts) {
  if (infinite) return nullptr;
  auto left = deadline - SteadyClock::now();
  if (left < SteadyClock::duration::zero()) left = SteadyClock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return &ts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Event

struct Event::Impl {
  int fd = -1;
  bool manual_reset = false;
  // Bumped (release) by every Set before it writes the fd and read (acquire)
  // by a successful Wait. The fd write/poll pair orders the two threads in
  // fact; this pairing makes that order visible to ThreadSanitizer, which
  // does not count poll() as synchronisation.
  std::atomic<uint64_t> sets{0};
};

Event::Event(bool manual_reset, bool initially_set) : impl_(std::make_unique<Impl>()) {
  impl_->manual_reset = manual_reset;
  impl_->fd = eventfd(initially_set ? 1u : 0u, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event::~Event() {
  if (impl_->fd >= 0) close(impl_->fd);
}

void Event::Set() {
  impl_->sets.fetch_add(1, std::memory_order_release);
  const uint64_t one = 1;
  // EAGAIN only when the counter is near 2^64, i.e. already set: nothing to do.
  while (write(impl_->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() {
  uint64_t value;
  // Counter mode: one read drains every pending signal; EAGAIN: already clear.
  while (read(impl_->fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::Wait(uint32_t timeout_ms) {
  const bool infinite = timeout_ms == kInfinite;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  for (;;) {
    timespec ts;
    const posix::SignalWait w = posix::WaitForSignal(impl_->fd, RemainingTime(infinite, deadline, ts));
    if (w == posix::SignalWait::kUnusable) return false;
    // An interrupted wait looks again with the time that is left, even
    // none: an event set by then is still seen.
    if (w == posix::SignalWait::kInterrupted) continue;
    // A manual-reset event stays set; an auto-reset one is set for this
    // waiter only when its read takes the signal (another waiter may have
    // taken it first): else keep waiting for the time that is left.
    if (w == posix::SignalWait::kReadable && (impl_->manual_reset || posix::TakeSignal(impl_->fd))) {
      impl_->sets.load(std::memory_order_acquire);
      return true;
    }
    if (!infinite && SteadyClock::now() >= deadline) return false;
  }
}

uintptr_t Event::Handle() const { return static_cast<uintptr_t>(impl_->fd); }

// ---------------------------------------------------------------------------
// Mutex

struct Mutex::Impl {
  PiMutex m;
};

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock() { impl_->m.lock(); }
void Mutex::Unlock() { impl_->m.unlock(); }

// ---------------------------------------------------------------------------
// Semaphore

struct Semaphore::Impl {
  PiMutex m;
  PiCondition cv;
  uint32_t count = 0;  // guarded by m
  uint32_t maximum = 0;
};

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : impl_(std::make_unique<Impl>()) {
  if (maximum == 0 || initial > maximum || maximum > 0x7FFFFFFFu) {
    throw std::invalid_argument("Semaphore: initial count above maximum, or maximum 0 or above 0x7FFFFFFF");
  }
  impl_->count = initial;
  impl_->maximum = maximum;
}

Semaphore::~Semaphore() = default;

bool Semaphore::Release(uint32_t count) {
  {
    std::lock_guard<PiMutex> lock(impl_->m);
    if (count > impl_->maximum - impl_->count) return false;
    impl_->count += count;
  }
  if (count == 1) {
    impl_->cv.NotifyOne();
  } else if (count > 1) {
    impl_->cv.NotifyAll();
  }
  return true;
}

bool Semaphore::Wait(uint32_t timeout_ms) {
  timespec deadline{};
  if (timeout_ms != kInfinite) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
  }
  std::lock_guard<PiMutex> lock(impl_->m);
  while (impl_->count == 0) {
    if (timeout_ms == kInfinite) {
      impl_->cv.Wait(impl_->m);
    } else if (!impl_->cv.WaitUntil(impl_->m, deadline) && impl_->count == 0) {
      return false;
    }
  }
  --impl_->count;
  return true;
}

}  // namespace platform
