/*
 * Tests of Thread, run through ProbeThread, a subclass whose Execute is picked by the Body enum
 * and which writes what it sees into a Record owned by the test. Each test starts, terminates,
 * waits for or destroys a probe, then checks the Record: how often Execute and ThreadEnded ran,
 * whether termination was seen, and the scheduling state read back inside the thread. BareThread
 * checks the end of life of a subclass whose destructor does not call EndThread. Waits poll in 1
 * ms steps under a 10 second deadline, so a hang fails the test instead of blocking it.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// What a probe thread saw, kept outside it so it can be checked after the
// object is gone.
struct Record {
  // Incremented once per Execute call; every test expects 0 or 1.
  std::atomic<int> bodies{0};
  std::atomic<int> ended{0};
  std::atomic<bool> saw_termination{false};
  std::atomic<bool> ended_on_own_thread{false};
  // Stays -1 when the kPriorities body never ran or pthread_getschedparam failed, which no
  // expected policy value equals.
  std::atomic<int> policy_time_critical{-1};
  std::atomic<int> policy_normal{-1};
};

// kThrowOther throws an int, so a throw that is no std::exception is covered as well as one that
// is.
enum class Body { kReturn, kLoopUntilTerminated, kThrowStd, kThrowOther, kPriorities };

class ProbeThread : public Thread {
 public:
  ProbeThread(Record& record, Body body, uint32_t result = 0)
      : record_(record), body_(body), result_(result) {}
  // Ends the thread while record_ and body_ still exist, before the base destructor runs; the
  // using-declaration below lets the tests call EndThread themselves.
  ~ProbeThread() override { EndThread(); }

  using Thread::EndThread;

 protected:
  void Execute() override {
    record_.bodies.fetch_add(1);
    // Set before the switch, so the throwing bodies still leave result_ behind;
    // ExceptionInBodyIsContained expects 9 after the throw.
    SetReturnValue(result_);
    switch (body_) {
      case Body::kReturn:
        break;
      case Body::kLoopUntilTerminated: {
        // Bounds the loop, so a Terminate that never arrives ends the body after 10 s with
        // saw_termination false.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!Terminated() && Clock::now() < deadline) Sleep(1);
        record_.saw_termination = Terminated();
        break;
      }
      case Body::kThrowStd:
        throw std::runtime_error("body failed");
      case Body::kThrowOther:
        throw 7;
      case Body::kPriorities: {
#ifdef _WIN32
        // The thread's priority as the system keeps it.
        SetPriority(ThreadPriority::kTimeCritical);
        record_.policy_time_critical = GetThreadPriority(GetCurrentThread());
        SetPriority(ThreadPriority::kNormal);
        record_.policy_normal = GetThreadPriority(GetCurrentThread());
#else
        int policy;
        sched_param param;
        SetPriority(ThreadPriority::kTimeCritical);
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) record_.policy_time_critical = policy;
        SetPriority(ThreadPriority::kNormal);
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) record_.policy_normal = policy;
#endif
        break;
      }
    }
  }
  void ThreadEnded() override {
    // owner_thread_ holds the id of the thread that built the probe, so true means ThreadEnded ran
    // on another thread; DestroyedUnstartedSkipsBodyButEnds expects this even when Execute never
    // ran.
    record_.ended_on_own_thread = std::this_thread::get_id() != owner_thread_;
    record_.ended.fetch_add(1);
  }

 private:
  Record& record_;
  const Body body_;
  const uint32_t result_;
  const std::thread::id owner_thread_ = std::this_thread::get_id();
};

TEST(ThreadTest, BodyWaitsForStart) {
  Record r;
  ProbeThread t(r, Body::kReturn);
  // Gives a body that started without Start 50 ms to show up in bodies.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.bodies.load(), 0);
  EXPECT_FALSE(t.Finished());
  t.Start();
  t.WaitFor();
  EXPECT_EQ(r.bodies.load(), 1);
  EXPECT_EQ(r.ended.load(), 1);
  EXPECT_TRUE(r.ended_on_own_thread.load());
  EXPECT_TRUE(t.Finished());
}

TEST(ThreadTest, StartingTwiceRunsTheBodyOnce) {
  Record r;
  {
    ProbeThread t(r, Body::kReturn);
    t.Start();
    // The second Start comes while the body may still run, the third after WaitFor; bodies must
    // still be 1.
    t.Start();
    t.WaitFor();
    t.Start();
  }
  EXPECT_EQ(r.bodies.load(), 1);
  EXPECT_EQ(r.ended.load(), 1);
}

TEST(ThreadTest, DestroyedUnstartedSkipsBodyButEnds) {
  Record r;
  { ProbeThread t(r, Body::kReturn); }
  EXPECT_EQ(r.bodies.load(), 0);
  EXPECT_EQ(r.ended.load(), 1);
  EXPECT_TRUE(r.ended_on_own_thread.load());
}

TEST(ThreadTest, TerminateBeforeStartSkipsBody) {
  Record r;
  ProbeThread t(r, Body::kReturn, 5);
  // Terminate before Start: the body never runs, so SetReturnValue(5) never happens and
  // ReturnValue stays 0.
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  t.Start();
  t.WaitFor();
  EXPECT_EQ(r.bodies.load(), 0);
  EXPECT_EQ(r.ended.load(), 1);
  EXPECT_EQ(t.ReturnValue(), 0u);
  EXPECT_TRUE(t.Finished());
}

TEST(ThreadTest, BodySeesTermination) {
  Record r;
  ProbeThread t(r, Body::kLoopUntilTerminated);
  EXPECT_FALSE(t.Terminated());
  t.Start();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (r.bodies.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(r.bodies.load(), 1);
  EXPECT_FALSE(t.Finished());
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(r.saw_termination.load());
  EXPECT_EQ(r.ended.load(), 1);
}

TEST(ThreadTest, EndThreadTerminatesWaitsAndIsIdempotent) {
  Record r;
  ProbeThread t(r, Body::kLoopUntilTerminated);
  t.Start();
  // Once the body runs, EndThread must end it through the flag and wait.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (r.bodies.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(r.bodies.load(), 1);
  t.EndThread();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(r.saw_termination.load());
  // A second EndThread on a finished thread must run neither the body nor ThreadEnded again.
  t.EndThread();
  EXPECT_EQ(r.bodies.load(), 1);
  EXPECT_EQ(r.ended.load(), 1);
}

TEST(ThreadTest, ReturnValueReachesOwner) {
  // 0x80000000 and 0xFFFFFFFF check that the top bit of the 32-bit value survives the trip to the
  // owner.
  const uint32_t values[] = {0u, 995u, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t v : values) {
    SCOPED_TRACE(v);
    Record r;
    ProbeThread t(r, Body::kReturn, v);
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.ReturnValue(), v);
  }
}

TEST(ThreadTest, ExceptionInBodyIsContained) {
  for (Body body : {Body::kThrowStd, Body::kThrowOther}) {
    Record r;
    ProbeThread t(r, body, 9);
    t.Start();
    t.WaitFor();
    EXPECT_EQ(r.bodies.load(), 1);
    EXPECT_EQ(r.ended.load(), 1);  // ThreadEnded still runs
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.ReturnValue(), 9u);  // set before the throw, kept
  }
}

TEST(ThreadTest, PriorityRaisedWhenAllowedAndRestored) {
  Record r;
  ProbeThread t(r, Body::kPriorities);
  t.Start();
  t.WaitFor();
#ifdef _WIN32
  // SetThreadPriority needs no rights for a thread of the own process.
  EXPECT_EQ(r.policy_time_critical.load(), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(r.policy_normal.load(), THREAD_PRIORITY_NORMAL);
#else
  // Real-time scheduling is granted only with the rights for it; refusal
  // leaves normal scheduling and is not an error.
  const int raised = r.policy_time_critical.load();
  // On POSIX, SCHED_OTHER is accepted too, since SetPriority ignores a refused real-time request.
  EXPECT_TRUE(raised == SCHED_FIFO || raised == SCHED_RR || raised == SCHED_OTHER) << raised;
  EXPECT_EQ(r.policy_normal.load(), SCHED_OTHER);
#endif
}

TEST(ThreadTest, SleepLastsAtLeastTheTime) {
  const auto start = Clock::now();
  Thread::Sleep(30);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

// A class without its own EndThread: the base destructor ends the thread.
class BareThread : public Thread {
 public:
  explicit BareThread(std::atomic<int>& runs) : runs_(runs) {}

 protected:
  void Execute() override { runs_.fetch_add(1); }

 private:
  std::atomic<int>& runs_;
};

TEST(ThreadTest, BaseDestructorEndsStartedAndUnstartedThreads) {
  std::atomic<int> runs{0};
  { BareThread never(runs); }
  EXPECT_EQ(runs.load(), 0);
  {
    BareThread started(runs);
    started.Start();
    started.WaitFor();  // a body that uses members must be over before destruction
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, WaitForWithoutStartReturns) {
  Record r;
  ProbeThread t(r, Body::kReturn);
  // WaitFor on a thread that was never started must return instead of blocking.
  t.WaitFor();
  EXPECT_EQ(r.bodies.load(), 0);
}

}  // namespace
}  // namespace platform
