#pragma once
// A thread object with the life the worker and the log writer need: created
// suspended, given its inputs through members, started explicitly.
//
// The body never runs before Start. A derived class must call EndThread() in
// its own destructor: the base destructor can only end a thread whose body
// no longer uses the derived part.
#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

enum class ThreadPriority { kNormal, kTimeCritical };

class Thread {
 public:
  Thread();
  // Ends the thread as EndThread() does. A derived class whose body uses its
  // own members must call EndThread() in its own destructor, before those
  // members die; by the time this destructor runs, the body must be over.
  // A thread never started by then is not started any more: only the base's
  // empty ThreadEnded could still run.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Main thread (the owner). Starting twice does nothing.
  void Start();
  // Any thread: asks the body to end. The body looks at Terminated().
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // True once the body has returned (or was skipped) and ThreadEnded has run.
  bool Finished() const;
  // Owner: waits until the thread has ended. Returns at once when the thread
  // was never started, or when called on the thread itself.
  void WaitFor();
  uint32_t ReturnValue() const { return return_value_.load(std::memory_order_acquire); }

  // Sleeps the calling thread.
  static void Sleep(uint32_t ms);

 protected:
  // The body, on the thread. It is skipped when termination was requested
  // before the thread began. An exception that leaves it ends the thread and
  // goes no further.
  virtual void Execute() = 0;
  // Runs on the thread after the body returned, threw or was skipped.
  virtual void ThreadEnded() {}

  // Requests termination, starts a never-started thread and waits for it.
  // Safe to call more than once. Called by the body itself, it only requests
  // termination.
  void EndThread();
  void SetReturnValue(uint32_t value) { return_value_.store(value, std::memory_order_release); }
  // Priority of the calling thread, which must be this thread. A priority the
  // system refuses (no real-time rights on Linux) is not an error.
  void SetPriority(ThreadPriority priority);
  // Names the calling thread, which must be this thread, for debuggers,
  // profilers and the thread lists of the system (at most 15 characters are
  // kept on Linux).
  void SetName(const char* name);

 private:
  // The same on every system (thread.cpp).
  static void Run(Thread* self);
  // True when the calling thread is this object's own.
  bool OnOwnThread() const;
  // The backend's (thread_posix.cpp, thread_win32.cpp). Owner only.
  // Whether Start has made the OS thread.
  bool WasStarted();
  // Waits for the OS thread once Start has made it; at once otherwise.
  void Join();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> return_value_{0};
  // The backend's thread and the lock of its start and join.
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

}  // namespace platform
