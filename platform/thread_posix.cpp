// POSIX realisation of Thread.
//
// The OS thread is created by Start, not by the constructor: a thread that
// does not exist cannot run its body early, and an object that is never
// started costs no thread. EndThread starts a never-started thread so that
// ThreadEnded still runs on a thread of its own, with the body skipped.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

namespace {
// The Thread object whose body runs on the calling thread, or nullptr.
thread_local Thread* tls_current = nullptr;
}  // namespace

struct Thread::Impl {
  // Guards started and thread; taken by the owner's Start, WaitFor and
  // EndThread, never by the thread itself.
  std::mutex control;
  bool started = false;
  std::thread thread;
  std::atomic<bool> finished{false};
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() {
  Terminate();
  bool started;
  {
    std::lock_guard<std::mutex> lock(impl_->control);
    started = impl_->started;
  }
  if (started) {
    // The derived destructor should have ended the body already (see the
    // header); this join is the last guard.
    EndThread();
  } else {
    // Starting now could only run Thread::ThreadEnded, which does nothing
    // (the derived part is gone and the body is skipped), so no thread is
    // made for it.
    impl_->finished.store(true, std::memory_order_release);
  }
}

void Thread::Start() {
  std::lock_guard<std::mutex> lock(impl_->control);
  if (impl_->started) return;
  impl_->thread = std::thread(&Thread::Run, this);  // throws std::system_error
  impl_->started = true;
}

void Thread::Terminate() { terminated_.store(true, std::memory_order_release); }

bool Thread::Finished() const { return impl_->finished.load(std::memory_order_acquire); }

void Thread::WaitFor() {
  if (tls_current == this) return;  // a thread cannot wait for itself
  std::lock_guard<std::mutex> lock(impl_->control);
  if (impl_->thread.joinable()) impl_->thread.join();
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
  const pthread_t me = pthread_self();
  if (priority == ThreadPriority::kTimeCritical) {
    // Real-time scheduling needs rights that a normal user lacks; refusal
    // leaves the thread at normal priority, which is not an error.
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
      sched_param param{};
      param.sched_priority = sched_get_priority_max(policy);
      if (param.sched_priority >= 0 && pthread_setschedparam(me, policy, &param) == 0) return;
    }
  } else {
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(me, SCHED_OTHER, &param);
  }
}

void Thread::SetName(const char* name) {
  if (tls_current != this) return;
  char kept[16] = {};
  for (size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  pthread_setname_np(pthread_self(), kept);
}

void Thread::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
