// Windows realisation of Thread: CreateThread in Start, WaitForSingleObject
// on the thread's handle to join, SetThreadPriority for the priority.
//
// The OS thread is created by Start, not by the constructor: a thread that
// does not exist cannot run its body early, and an object that is never
// started costs no thread. EndThread starts a never-started thread so that
// ThreadEnded still runs on a thread of its own, with the body skipped.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/thread.h"

namespace platform {

namespace {
// The Thread object whose body runs on the calling thread, or nullptr.
thread_local Thread* tls_current = nullptr;

// A slim reader/writer lock held exclusively for one scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};
}  // namespace

struct Thread::Impl {
  // Guards started and thread; taken by the owner's Start, WaitFor and
  // EndThread, never by the thread itself.
  SRWLOCK control = SRWLOCK_INIT;
  bool started = false;
  HANDLE thread = nullptr;  // until joined
  std::atomic<bool> finished{false};
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() {
  Terminate();
  bool started;
  {
    ExclusiveLock lock(impl_->control);
    started = impl_->started;
  }
  if (started) {
    // The derived destructor should have ended the body already (see the
    // header); this join is the last guard.
    EndThread();
  } else {
    // Starting now could only run Thread::ThreadEnded, which does nothing.
    impl_->finished.store(true, std::memory_order_release);
  }
}

void Thread::Start() {
  ExclusiveLock lock(impl_->control);
  if (impl_->started) return;
  // The thread procedure; a local class shares Start's access to Run.
  struct Entry {
    static DWORD WINAPI Main(void* self) {
      Run(static_cast<Thread*>(self));
      return 0;
    }
  };
  // Default stack size, runs at once.
  const HANDLE h = CreateThread(nullptr, 0, &Entry::Main, this, 0, nullptr);
  if (h == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
  }
  impl_->thread = h;
  impl_->started = true;
}

void Thread::Terminate() { terminated_.store(true, std::memory_order_release); }

bool Thread::Finished() const { return impl_->finished.load(std::memory_order_acquire); }

void Thread::WaitFor() {
  if (tls_current == this) return;  // a thread cannot wait for itself
  ExclusiveLock lock(impl_->control);
  if (impl_->thread != nullptr) {
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
    impl_->thread = nullptr;
  }
}

void Thread::EndThread() {
  Terminate();
  if (tls_current == this) return;  // called by the body: the flag is all it can do
  Start();
  WaitFor();
}

void Thread::Run(Thread* self) {
  tls_current = self;
  if (!self->Terminated()) {
    try {
      self->Execute();
    } catch (...) {
      // An exception ends the body and goes no further than this thread.
    }
  }
  try {
    self->ThreadEnded();
  } catch (...) {
  }
  tls_current = nullptr;
  self->impl_->finished.store(true, std::memory_order_release);
}

void Thread::SetPriority(ThreadPriority priority) {
  if (tls_current != this) return;  // only the thread itself changes its priority
  SetThreadPriority(GetCurrentThread(),
                    priority == ThreadPriority::kTimeCritical ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_NORMAL);
}

// SetThreadDescription exists from Windows 10 1607 on; elsewhere the thread
// keeps no name.
void Thread::SetName(const char* name) {
  if (tls_current != this) return;
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set = kernel != nullptr ? reinterpret_cast<SetDescription>(
                                           reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                                     : nullptr;
  if (set == nullptr) return;
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) wide.push_back(static_cast<unsigned char>(*c));
  set(GetCurrentThread(), wide.c_str());
}

void Thread::Sleep(uint32_t ms) { ::Sleep(ms); }

}  // namespace platform
