// The part of Thread that is the same on every system: the life of the body
// (skipped after an early Terminate, ThreadEnded in every case, exceptions
// stopped on the thread) and the end (terminate, start a never-started
// thread, join). Making, joining and prioritising the OS thread is each
// backend's (thread_posix.cpp, thread_win32.cpp).
//
// The OS thread is created by Start, not by the constructor: a thread that
// does not exist cannot run its body early, and an object that is never
// started costs no thread. EndThread starts a never-started thread so that
// ThreadEnded still runs on a thread of its own, with the body skipped.
#include "platform/thread.h"

namespace platform {

namespace {
// The Thread object whose body runs on the calling thread, or nullptr.
thread_local Thread* tls_current = nullptr;
}  // namespace

Thread::~Thread() {
  Terminate();
  if (WasStarted()) {
    // The derived destructor should have ended the body already (see the
    // header); this join is the last guard.
    EndThread();
  } else {
    // Starting now could only run Thread::ThreadEnded, which does nothing
    // (the derived part is gone and the body is skipped), so no thread is
    // made for it.
    finished_.store(true, std::memory_order_release);
  }
}

void Thread::Terminate() { terminated_.store(true, std::memory_order_release); }

bool Thread::Finished() const { return finished_.load(std::memory_order_acquire); }

bool Thread::OnOwnThread() const { return tls_current == this; }

void Thread::WaitFor() {
  if (OnOwnThread()) return;  // a thread cannot wait for itself
  Join();
}

void Thread::EndThread() {
  Terminate();
  if (OnOwnThread()) return;  // called by the body: the flag is all it can do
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
  self->finished_.store(true, std::memory_order_release);
}

}  // namespace platform
