#include "platform/overlapped.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sync.h"

namespace platform {
namespace {

constexpr uintptr_t kDevice = 0x1234;  // opaque to GetOverlappedResult

// Completes ov as the board library does: the results, then Status with
// release order, then a plain write() to the record's event descriptor.
void CompleteLikeLibrary(Overlapped* ov, uint32_t status, uint32_t error, uint32_t bytes) {
  ov->BytesTransferred = bytes;
  ov->Error = error;
  __atomic_store_n(&ov->Status, status, __ATOMIC_RELEASE);
  const uint64_t one = 1;
  ASSERT_EQ(write(static_cast<int>(ov->hEvent), &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

struct CompletionCase {
  const char* name;
  uint32_t status;
  uint32_t error;
  uint32_t bytes;
  bool result;
  uint32_t last_error;  // checked when result is false
};

TEST(OverlappedTest, WaitsForCompletionByAnotherThread) {
  const CompletionCase cases[] = {
      {"success", PLATFORM_OVL_DONE, 0, 4096, true, 0},
      {"success, short", PLATFORM_OVL_DONE, 0, 12, true, 0},
      {"aborted", PLATFORM_OVL_FAILED, 995, 0, false, 995},
      {"failure code 18", PLATFORM_OVL_FAILED, 18, 4096, false, 18},
      {"failure, no code recorded", PLATFORM_OVL_FAILED, 0, 0, false, 0},
      {"high code", PLATFORM_OVL_FAILED, 0x80000005u, 0, false, 0x80000005u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event event(false, false);
    Overlapped ov{};
    ov.hEvent = event.Handle();
    ov.Status = PLATFORM_OVL_PENDING;
    SetLastError(12345);
    std::thread library([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CompleteLikeLibrary(&ov, c.status, c.error, c.bytes);
    });
    uint32_t bytes = 0xDEADBEEF;
    const bool ok = GetOverlappedResult(kDevice, &ov, &bytes, true);
    library.join();
    EXPECT_EQ(ok, c.result);
    if (ok) {
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_EQ(GetLastError(), c.last_error);
    }
    EXPECT_FALSE(IsPending(ov));
  }
}

TEST(OverlappedTest, NotPendingAnswersWithoutWaiting) {
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "wait" : "no wait");
    Event event(false, false);  // never signalled: a wait on it would hang
    Overlapped ov{};
    ov.hEvent = event.Handle();
    ov.BytesTransferred = 77;
    uint32_t bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, wait));
    EXPECT_EQ(bytes, 77u);
    ov.Status = PLATFORM_OVL_FAILED;
    ov.Error = 31;
    EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, wait));
    EXPECT_EQ(GetLastError(), 31u);
  }
}

TEST(OverlappedTest, PendingWithoutWaitIsIncomplete) {
  Event event(false, false);
  Overlapped ov{};
  ov.hEvent = event.Handle();
  ov.Status = PLATFORM_OVL_PENDING;
  uint32_t bytes = 5;
  SetLastError(0);
  EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, false));
  EXPECT_EQ(GetLastError(), 996u);
  EXPECT_TRUE(IsPending(ov));
  // Completion afterwards is then seen without waiting.
  CompleteLikeLibrary(&ov, PLATFORM_OVL_DONE, 0, 64);
  EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, false));
  EXPECT_EQ(bytes, 64u);
}

TEST(OverlappedTest, LeftoverSignalDoesNotEndTheWait) {
  // A record reused for a new transfer may still carry the signal of the
  // last one; the wait must go on until the new transfer really completes.
  Event event(false, false);
  Overlapped ov{};
  ov.hEvent = event.Handle();
  event.Set();  // stale signal
  ov.Status = PLATFORM_OVL_PENDING;
  std::thread library([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CompleteLikeLibrary(&ov, PLATFORM_OVL_DONE, 0, 1000);
  });
  uint32_t bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, true));
  library.join();
  EXPECT_EQ(bytes, 1000u);
}

TEST(OverlappedTest, BadEventDescriptorFailsInsteadOfHanging) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);  // fds[0] is now a closed descriptor
  Overlapped ov{};
  ov.hEvent = static_cast<uintptr_t>(fds[0]);
  ov.Status = PLATFORM_OVL_PENDING;
  uint32_t bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, true));
  EXPECT_EQ(GetLastError(), 6u);
}

TEST(OverlappedTest, IsPendingFollowsStatus) {
  const struct {
    uint32_t status;
    bool pending;
  } cases[] = {{PLATFORM_OVL_DONE, false}, {PLATFORM_OVL_PENDING, true}, {PLATFORM_OVL_FAILED, false}};
  for (const auto& c : cases) {
    Overlapped ov{};
    ov.Status = c.status;
    EXPECT_EQ(IsPending(ov), c.pending) << c.status;
  }
}

TEST(OverlappedTest, LastErrorIsPerThread) {
  SetLastError(18);
  uint32_t seen_there = 1;
  std::thread other([&] {
    seen_there = GetLastError();
    SetLastError(757);
  });
  other.join();
  EXPECT_EQ(seen_there, 0u);
  EXPECT_EQ(GetLastError(), 18u);
}

}  // namespace
}  // namespace platform
