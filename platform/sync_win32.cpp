// Windows realisation of Event, Mutex and Semaphore on kernel objects:
// CreateEventW, CreateMutexW and CreateSemaphoreW (unnamed, default
// security), waited on with WaitForSingleObject. Handle() is the event
// HANDLE, which the board library signals with SetEvent.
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
  HANDLE h = nullptr;
};

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {
  impl_->h = CreateMutexW(nullptr, FALSE, nullptr);
  if (impl_->h == nullptr) ThrowLastError("CreateMutexW");
}

Mutex::~Mutex() { CloseHandle(impl_->h); }

void Mutex::Lock() { WaitForSingleObject(impl_->h, INFINITE); }

void Mutex::Unlock() { ReleaseMutex(impl_->h); }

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
