#pragma once
// Events, a mutex and a counting semaphore with the semantics the worker and
// the log writer rely on. No OS type appears here; each backend
// (sync_posix.cpp, sync_win32.cpp) supplies the realisation.
#include <cstdint>
#include <memory>

namespace platform {

// Time-out value that waits without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// An event, manual- or auto-reset. Every method may be called from any thread.
// Handle() is an OS-level handle that the board library signals when a
// transfer completes, without linking this code (the transfer record's event,
// overlapped.h): on POSIX an eventfd descriptor, to which it write()s a
// 64-bit 1, on Windows an event HANDLE for SetEvent. It is for that signal
// only; an event loop that waits for notices watches
// NoticeQueue::ReadyHandle (notice_queue.h), whose form it documents.
class Event {
 public:
  // Throws std::system_error when the system has no event to give.
  Event(bool manual_reset, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was (or became) set within timeout_ms; an auto-reset
  // event is then reset again by this wait. A time-out of 0 polls and never
  // blocks.
  bool Wait(uint32_t timeout_ms);
  uintptr_t Handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A non-recursive mutex. Lock and Unlock are on the same thread.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.Lock(); }
  ~MutexLock() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A counting semaphore with a maximum count. Every method may be called from
// any thread.
class Semaphore {
 public:
  // Throws std::invalid_argument when maximum is 0, above 0x7FFFFFFF (the
  // Windows count is a LONG) or initial exceeds it.
  Semaphore(uint32_t initial, uint32_t maximum);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds count; refuses (returns false, count unchanged) when the result
  // would exceed the maximum.
  bool Release(uint32_t count = 1);
  // Takes one count; false when none became available within timeout_ms.
  bool Wait(uint32_t timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
