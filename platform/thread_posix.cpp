// POSIX realisation of Thread's OS half: std::thread made by Start and
// joined, pthread scheduling for the priority, pthread_setname_np. The life
// of the body is thread.cpp's.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

struct Thread::Impl {
  // Guards started and thread; taken by the owner's Start, WaitFor and
  // EndThread, never by the thread itself.
  std::mutex control;
  bool started = false;
  std::thread thread;
};

void Thread::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Thread::Thread() : impl_(new Impl) {}

bool Thread::WasStarted() {
  std::lock_guard<std::mutex> lock(impl_->control);
  return impl_->started;
}

void Thread::Start() {
  std::lock_guard<std::mutex> lock(impl_->control);
  if (impl_->started) return;
  impl_->thread = std::thread(&Thread::Run, this);  // throws std::system_error
  impl_->started = true;
}

void Thread::Join() {
  std::lock_guard<std::mutex> lock(impl_->control);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Thread::SetPriority(ThreadPriority priority) {
  if (!OnOwnThread()) return;  // only the thread itself changes its priority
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
  if (!OnOwnThread()) return;
  char kept[16] = {};
  for (size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  pthread_setname_np(pthread_self(), kept);
}

void Thread::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
