#pragma once
// The library's few OS-specific steps, one backend per OS (os_posix.cpp,
// os_win32.cpp): holding and signalling a transfer's event, the library's
// lock, the engine thread's priority, and whether it is joined when the
// library unloads.
#include <cstdint>
#include <memory>

namespace zenvar {

// The held event of a transfer whose record has no event.
inline constexpr uintptr_t kNoEvent = ~uintptr_t{0};

// Takes the library's own reference to a record's event when a transfer is
// queued (event 0: none, *held = kNoEvent). The owner may close its event as
// soon as it sees the status, before the signal; the library's reference
// keeps that signal from reaching a closed or reused handle. On Windows the
// event is also reset, as the system does when it accepts an I/O request.
// False when the system has no reference to give.
bool HoldEvent(uintptr_t event, uintptr_t* held);

// Signals a held event and releases the reference (kNoEvent: nothing).
void SignalAndRelease(uintptr_t held);

// Runs first on the engine thread: puts it at normal priority whatever the
// priority of the thread that started it (the first transfer comes from the
// worker, which runs time-critical), so that the board never competes with
// the log writer for a core, and names it for profilers ("zenvar engine").
void EngineThreadBegins();

// The library's one lock (BasicLockable). The worker, at time-critical
// priority, takes it for every transfer it queues while the engine thread,
// at normal priority, holds it to make words: on POSIX it is a
// priority-inheriting mutex, so that the holder runs at the waiter's
// priority until it lets go and a busy machine cannot hold the worker up
// behind a preempted engine. Not recursive.
class SimLock {
 public:
  SimLock();
  ~SimLock();
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;
  void lock();
  void unlock();

  // The engine thread's wait, with the lock held: returns at the steady
  // clock's deadline (nanoseconds since its epoch) or when NotifyAll is
  // called, perhaps earlier. The condition is the system's own, so that
  // waking the engine takes no lock that could not inherit priority.
  void WaitUntil(int64_t deadline_ns);
  // With the lock held or not.
  void NotifyAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the engine thread may be joined from the library's unload; false
// where unload runs under the loader's lock (Windows), and the thread ends
// with the process.
bool JoinEngineAtUnload();

}  // namespace zenvar
