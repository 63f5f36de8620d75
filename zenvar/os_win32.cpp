// Windows steps of the library: a transfer's event is an event HANDLE, reset
// when the transfer is accepted, held as a duplicate and signalled with
// SetEvent.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "zenvar/os.h"

namespace zenvar {

bool HoldEvent(uintptr_t event, uintptr_t* held) {
  *held = kNoEvent;
  if (event == 0) return true;
  const HANDLE h = reinterpret_cast<HANDLE>(event);
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  ResetEvent(dup);
  *held = reinterpret_cast<uintptr_t>(dup);
  return true;
}

void SignalAndRelease(uintptr_t held) {
  if (held == kNoEvent) return;
  const HANDLE h = reinterpret_cast<HANDLE>(held);
  SetEvent(h);
  CloseHandle(h);
}

// A Windows thread starts at normal priority; this holds whatever the
// process does around it.
void EngineThreadBegins() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL); }

// Windows has no priority inheritance; a slim reader/writer lock, held
// exclusively.
struct SimLock::Impl {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
};

SimLock::SimLock() : impl_(std::make_unique<Impl>()) {}

SimLock::~SimLock() = default;

void SimLock::lock() { AcquireSRWLockExclusive(&impl_->lock); }

void SimLock::unlock() { ReleaseSRWLockExclusive(&impl_->lock); }

void SimLock::WaitUntil(int64_t deadline_ns) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t left_ns = deadline_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (left_ns <= 0) return;
  // Whole milliseconds, rounded up, below INFINITE.
  const int64_t ms = std::min<int64_t>((left_ns + 999999) / 1000000, 0x7FFFFFFF);
  SleepConditionVariableSRW(&impl_->cond, &impl_->lock, static_cast<DWORD>(ms), 0);
}

void SimLock::NotifyAll() { WakeAllConditionVariable(&impl_->cond); }

// The static destructors of a DLL run from DllMain, under the loader lock: a
// thread cannot end while it is held, so a join there would never return.
// The program imports the library at load time and never unloads it; at
// process exit the system ends the engine thread itself.
bool JoinEngineAtUnload() { return false; }

}  // namespace zenvar
