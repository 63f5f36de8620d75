// Windows realisation of Event and Semaphore on kernel objects, CreateEventW
// and CreateSemaphoreW (unnamed, default security), waited on with
// WaitForSingleObject; Handle() is the event HANDLE, which the board library
// signals with SetEvent. Mutex is a slim reader/writer lock held exclusively:
// not recursive, as the contract says, and taken without a call into the
// kernel unless another thread holds it. The worker takes two per notice it
// posts (the notice registry's and the receiver queue's), thousands a second
// in a fast run, so a kernel mutex's two system calls per lock would cost it
// time it needs for its transfers.
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "platform/sync.h"

namespace platform {

namespace {

[[noreturn]] void ThrowLastError(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Event

struct Event::Impl {
  HANDLE h = nullptr;
};

Event::Event(bool manual_reset, bool initially_set) : impl_(std::make_unique<Impl>()) {
  impl_->h = CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, nullptr);
  if (impl_->h == nullptr) ThrowLastError("CreateEventW");
}

Event::~Event() { CloseHandle(impl_->h); }

void Event::Set() { SetEvent(impl_->h); }

void Event::Reset() { ResetEvent(impl_->h); }

bool Event::Wait(uint32_t timeout_ms) {
  return WaitForSingleObject(impl_->h, timeout_ms == kInfinite ? INFINITE : timeout_ms) == WAIT_OBJECT_0;
}

uintptr_t Event::Handle() const { return reinterpret_cast<uintptr_t>(impl_->h); }

// ---------------------------------------------------------------------------
// Mutex

struct Mutex::Impl {
  SRWLOCK lock = SRWLOCK_INIT;  // never moves: Impl lives on the heap
};

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {}

Mutex::~Mutex() = default;

void Mutex::Lock() { AcquireSRWLockExclusive(&impl_->lock); }

void Mutex::Unlock() { ReleaseSRWLockExclusive(&impl_->lock); }

// ---------------------------------------------------------------------------
// Semaphore

struct Semaphore::Impl {
  HANDLE h = nullptr;
};

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : impl_(std::make_unique<Impl>()) {
  if (maximum == 0 || initial > maximum || maximum > 0x7FFFFFFFu) {
    throw std::invalid_argument("Semaphore: initial count above maximum, or maximum 0 or above 0x7FFFFFFF");
  }
  impl_->h = CreateSemaphoreW(nullptr, static_cast<LONG>(initial), static_cast<LONG>(maximum), nullptr);
  if (impl_->h == nullptr) ThrowLastError("CreateSemaphoreW");
}

Semaphore::~Semaphore() { CloseHandle(impl_->h); }

bool Semaphore::Release(uint32_t count) {
  if (count == 0) return true;
  if (count > 0x7FFFFFFFu) return false;
  // ReleaseSemaphore refuses (ERROR_TOO_MANY_POSTS) and leaves the count as
  // it was when the result would exceed the maximum.
  return ReleaseSemaphore(impl_->h, static_cast<LONG>(count), nullptr) != 0;
}

bool Semaphore::Wait(uint32_t timeout_ms) {
  return WaitForSingleObject(impl_->h, timeout_ms == kInfinite ? INFINITE : timeout_ms) == WAIT_OBJECT_0;
}

}  // namespace platform
