/*
 * Tests the platform Event, Mutex and Semaphore: manual versus auto reset, timeouts that really
 * elapse, wakeups from another thread or through the raw handle via SignalByHandle, mutual
 * exclusion, and semaphore count limits and hand-over. Every blocking wait is capped by kBound, so
 * a broken primitive fails a test instead of hanging it. Short sleeps give waiter threads time to
 * block before the signal comes. Table-driven tests use SCOPED_TRACE so a failure names its row.
 */
#include "platform/sync.h"
#include "platform/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBound = 10000;  // every blocking wait in these tests ends within 10 s

// n threads that each wait once on waitable (an Event or a Semaphore) for at
// most kBound and count in woken when the wait succeeded.
template <class Waitable>
std::vector<std::thread> StartWaiters(Waitable& waitable, int n, std::atomic<int>& woken) {
  std::vector<std::thread> waiters;
  for (int i = 0; i < n; ++i) {
    // The lambda holds waitable and woken by reference, so both must outlive the threads, and the
    // caller must join every returned thread before the vector is destroyed.
    waiters.emplace_back([&waitable, &woken] {
      if (waitable.Wait(kBound)) woken.fetch_add(1);
    });
  }
  return waiters;
}

// One row is one Event setup plus the results of two back-to-back Wait(0) calls; the second result
// is what tells manual reset from auto reset.
struct ResetCase {
  const char* name;
  bool manual;
  bool initially_set;
  bool set_after_construction;
  bool first_wait;   // Wait(0) right after
  bool second_wait;  // Wait(0) once more
};

TEST(EventTest, ManualStaysSetAutoConsumesOneWait) {
  // In "auto, Set twice counts once", the initial set state plus Set still leaves only one signal,
  // so the second Wait(0) is false.
  const ResetCase cases[] = {
      {"manual, unset", true, false, false, false, false},
      {"manual, initially set", true, true, false, true, true},
      {"manual, Set", true, false, true, true, true},
      {"auto, unset", false, false, false, false, false},
      {"auto, initially set", false, true, false, true, false},
      {"auto, Set", false, false, true, true, false},
      {"auto, Set twice counts once", false, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e(c.manual, c.initially_set);
    if (c.set_after_construction) e.Set();
    EXPECT_EQ(e.Wait(0), c.first_wait);
    EXPECT_EQ(e.Wait(0), c.second_wait);
  }
}

TEST(EventTest, ResetClearsEitherKind) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e(manual, true);
    e.Set();
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    e.Reset();  // resetting a clear event is harmless
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
  }
}

TEST(EventTest, TimeOutElapsesBeforeFalse) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e(manual, false);
    const auto start = Clock::now();
    EXPECT_FALSE(e.Wait(60));
    // Checks that the false result came only after the full 60 ms, not from an early return.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
  }
}

TEST(EventTest, SetFromAnotherThreadWakesWaiter) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e(manual, false);
    int payload = 0;  // written before Set, read after Wait: the event orders them
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      payload = 42;
      e.Set();
    });
    EXPECT_TRUE(e.Wait(kBound));
    EXPECT_EQ(payload, 42);
    setter.join();
    // After the wake, a manual event is still set, so Wait(0) is true; an auto event was consumed
    // by the successful Wait(kBound), so it is false.
    EXPECT_EQ(e.Wait(0), manual);
  }
}

TEST(EventTest, SystemSignalOnHandleSignalsIt) {
  // The board library signals a transfer's event through Handle() by the
  // system's own call (SetEvent, or write() to the eventfd).
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e(manual, false);
    const uintptr_t handle = e.Handle();
    // Handle() must be nonzero, since SignalByHandle passes it straight to SetEvent or treats it
    // as a descriptor and writes a 64-bit 1 to it.
    ASSERT_NE(handle, 0u);
    std::thread library([handle] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(SignalByHandle(handle));
    });
    EXPECT_TRUE(e.Wait(kBound));
    library.join();
    EXPECT_EQ(e.Wait(0), manual);
  }
}

TEST(EventTest, EachEventHasItsOwnHandle) {
  Event a(true, false), b(false, false);
  EXPECT_NE(a.Handle(), b.Handle());
  a.Set();
  // Setting a must leave b unsignalled, which shows the two events do not share a handle.
  EXPECT_FALSE(b.Wait(0));
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
  Event e(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters = StartWaiters(e, 2, woken);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let both block
  e.Set();
  ASSERT_TRUE(platform::WaitFor([&] { return woken.load() >= 1; }));
  // This pause gives a wrongly released second waiter time to increment woken before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 1);  // the loser went back to waiting
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  // Each Set was consumed by exactly one waiter, so nothing is left signalled.
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, ManualResetReleasesAllWaiters) {
  Event e(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters = StartWaiters(e, 3, woken);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(MutexTest, SerialisesIncrements) {
  Mutex m;
  long counter = 0;  // plain on purpose: only the mutex protects it
  constexpr int kPerThread = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        MutexLock lock(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two threads of 100000 increments each should give 200000; any lost update under a faulty mutex
  // leaves the total lower.
  EXPECT_EQ(counter, 2L * kPerThread);
}

struct ReleaseStep {
  uint32_t count;
  bool accepted;
};

struct SemaphoreCase {
  const char* name;
  uint32_t initial;
  uint32_t maximum;
  std::vector<ReleaseStep> releases;
  // Wait(0) calls that must succeed afterwards; a small semaphore must then
  // be empty (the largest one holds 2^28 counts, which are not all taken).
  int takes;
};

TEST(SemaphoreTest, ReleaseBeyondMaximumIsRefused) {
  // Example of "partial fit refused whole": count 1 with maximum 3, so Release(3) would make 4 and
  // is refused with the count left at 1; Release(2) then brings it to 3, and three takes empty it.
  const SemaphoreCase cases[] = {
      {"max 1", 0, 1, {{1, true}, {1, false}}, 1},
      {"max 2 by twos", 0, 2, {{2, true}, {1, false}, {2, false}}, 2},
      {"partial fit refused whole", 1, 3, {{3, false}, {2, true}}, 3},
      {"initial at maximum", 2, 2, {{1, false}}, 2},
      {"queue maximum", 0, 0x0FFFFFFF, {{0x0FFFFFFF, true}, {1, false}}, 3},
      {"largest maximum (a LONG)", 0, 0x7FFFFFFF, {{0x7FFFFFFE, true}, {2, false}, {1, true}, {1, false}}, 3},
      {"zero count is no change", 0, 1, {{0, true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore s(c.initial, c.maximum);
    for (const auto& step : c.releases) EXPECT_EQ(s.Release(step.count), step.accepted) << step.count;
    int taken = 0;
    while (taken < c.takes && s.Wait(0)) ++taken;
    EXPECT_EQ(taken, c.takes);
    // Only small maxima are checked for emptiness, because the two large cases still hold counts
    // after their three takes.
    if (c.maximum < 100) {
      EXPECT_FALSE(s.Wait(0));
    }
  }
}

TEST(SemaphoreTest, RejectsImpossibleCounts) {
  // Rejects an initial count of 3 above a maximum of 2, a zero maximum, and 0x80000000, which does
  // not fit the LONG that CreateSemaphoreW takes.
  EXPECT_THROW(Semaphore(3, 2), std::invalid_argument);
  EXPECT_THROW(Semaphore(0, 0), std::invalid_argument);
  EXPECT_THROW(Semaphore(0, 0x80000000u), std::invalid_argument);  // beyond a LONG
  EXPECT_NO_THROW(Semaphore(0, 0x7FFFFFFFu));
}

TEST(SemaphoreTest, WaitTimesOutWithoutCount) {
  Semaphore s(0, 10);
  EXPECT_FALSE(s.Wait(0));
  const auto start = Clock::now();
  EXPECT_FALSE(s.Wait(60));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
}

TEST(SemaphoreTest, HandsItemsOverBetweenThreadsInOrder) {
  // The log queue's pattern: append under the mutex, then release one count.
  Semaphore items(0, 0x0FFFFFFF);
  Mutex m;
  std::vector<int> queue;  // guarded by m
  constexpr int kItems = 20000;
  std::vector<int> received;
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i) {
      // A timed-out wait ends the consumer early, so the size check below fails instead of the
      // test hanging.
      if (!items.Wait(kBound)) return;
      MutexLock lock(m);
      received.push_back(queue.front());
      queue.erase(queue.begin());
    }
  });
  for (int i = 0; i < kItems; ++i) {
    {
      MutexLock lock(m);
      queue.push_back(i);
    }
    // Releasing only after the push means the count never exceeds the queue length, so the
    // consumer never finds an empty queue.
    ASSERT_TRUE(items.Release());
  }
  consumer.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
  // One count per item plus taking from the front gives FIFO order, so item i must arrive at
  // position i.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
  EXPECT_FALSE(items.Wait(0));
}

TEST(SemaphoreTest, ReleaseWakesBlockedWaiter) {
  Semaphore s(0, 5);
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = s.Wait(kBound); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(s.Release(1));
  waiter.join();
  EXPECT_TRUE(got.load());
  // The single count was taken by the waiter, so none remains.
  EXPECT_FALSE(s.Wait(0));
}

TEST(SemaphoreTest, MultiReleaseWakesAsManyWaiters) {
  Semaphore s(0, 5);
  std::atomic<int> got{0};
  std::vector<std::thread> waiters = StartWaiters(s, 3, got);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Release(3) fits under the maximum of 5 and must wake all three blocked waiters.
  EXPECT_TRUE(s.Release(3));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 3);
}

}  // namespace
}  // namespace platform
