// Windows realisation of Thread's OS half: CreateThread in Start,
// WaitForSingleObject on the thread's handle to join, SetThreadPriority for
// the priority, SetThreadDescription for the name. The life of the body is
// thread.cpp's.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/thread.h"

namespace platform {

namespace {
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
};

void Thread::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Thread::Thread() : impl_(new Impl) {}

bool Thread::WasStarted() {
  ExclusiveLock lock(impl_->control);
  return impl_->started;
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

void Thread::Join() {
  ExclusiveLock lock(impl_->control);
  if (impl_->thread != nullptr) {
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
    impl_->thread = nullptr;
  }
}

void Thread::SetPriority(ThreadPriority priority) {
  if (!OnOwnThread()) return;  // only the thread itself changes its priority
  SetThreadPriority(GetCurrentThread(),
                    priority == ThreadPriority::kTimeCritical ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_NORMAL);
}

// SetThreadDescription exists from Windows 10 1607 on; elsewhere the thread
// keeps no name.
void Thread::SetName(const char* name) {
  if (!OnOwnThread()) return;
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
