#include "platform/overlapped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "platform/sync.h"
#include "platform/test_support.h"

namespace platform {
namespace {

constexpr uintptr_t kDevice = 0x1234;  // never waited on: every record has an event

void SetStatus(Overlapped* ov, uint32_t status) {
  __atomic_store_n(&ov->Internal, static_cast<decltype(ov->Internal)>(status), __ATOMIC_RELEASE);
}

// Completes ov as the board library does: the byte count, then the status in
// Internal with release order, then the system's signal on the record's event.
void CompleteLikeLibrary(Overlapped* ov, uint32_t status, uint32_t bytes) {
  ov->InternalHigh = bytes;
  SetStatus(ov, status);
  ASSERT_TRUE(SignalByHandle(EventOf(*ov)));
}

// The record is the system's OVERLAPPED on Windows and a record of the same
// layout elsewhere: the board library writes into it by these offsets.
TEST(OverlappedTest, LayoutMatchesTheSystemRecord) {
  EXPECT_EQ(sizeof(Overlapped), sizeof(void*) == 8 ? 32u : 20u);
  EXPECT_EQ(offsetof(Overlapped, Internal), 0u);
  EXPECT_EQ(offsetof(Overlapped, InternalHigh), sizeof(void*));
  EXPECT_EQ(offsetof(Overlapped, Offset), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(Overlapped, OffsetHigh), 2 * sizeof(void*) + 4);
  EXPECT_EQ(offsetof(Overlapped, hEvent), 2 * sizeof(void*) + 8);
  Overlapped ov{};
  AttachEvent(ov, 0x5A5A);
  EXPECT_EQ(EventOf(ov), 0x5A5Au);
}

struct CompletionCase {
  const char* name;
  uint32_t status;
  uint32_t bytes;
  bool result;
  uint32_t last_error;  // checked when result is false
};

// The statuses the board library completes with and what the wait reports;
// the same table holds for Windows' own GetOverlappedResult.
const CompletionCase kCompletions[] = {
    {"success", PLATFORM_STATUS_SUCCESS, 4096, true, 0},
    {"success, short", PLATFORM_STATUS_SUCCESS, 12, true, 0},
    {"cancelled", PLATFORM_STATUS_CANCELLED, 0, false, 995},
    {"aborted as an error code", PLATFORM_STATUS_FROM_ERROR(995), 8, false, 995},
    {"failure code 18", PLATFORM_STATUS_FROM_ERROR(18), 4096, false, 18},
    {"failure code 757", PLATFORM_STATUS_FROM_ERROR(757), 100, false, 757},
    {"failure, no code recorded", PLATFORM_STATUS_FROM_ERROR(0), 0, false, 0},
    {"largest carried code", PLATFORM_STATUS_FROM_ERROR(0xFFFF), 0, false, 0xFFFF},
    {"customer status", 0xE0000005u, 0, false, 0xE0000005u},
    {"unknown status", 0xC0DE0001u, 0, false, 317},
};

TEST(OverlappedTest, WaitsForCompletionByAnotherThread) {
  for (const auto& c : kCompletions) {
    SCOPED_TRACE(c.name);
    Event event(false, false);
    Overlapped ov{};
    AttachEvent(ov, event.Handle());
    SetStatus(&ov, PLATFORM_STATUS_PENDING);
    SetLastError(12345);
    std::thread library([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      CompleteLikeLibrary(&ov, c.status, c.bytes);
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
    AttachEvent(ov, event.Handle());
    ov.InternalHigh = 77;
    uint32_t bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, wait));
    EXPECT_EQ(bytes, 77u);
    SetStatus(&ov, PLATFORM_STATUS_FROM_ERROR(31));
    EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, wait));
    EXPECT_EQ(GetLastError(), 31u);
  }
}

TEST(OverlappedTest, PendingWithoutWaitIsIncomplete) {
  Event event(false, false);
  Overlapped ov{};
  AttachEvent(ov, event.Handle());
  SetStatus(&ov, PLATFORM_STATUS_PENDING);
  uint32_t bytes = 5;
  SetLastError(0);
  EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, false));
  EXPECT_EQ(GetLastError(), 996u);
  EXPECT_TRUE(IsPending(ov));
  // Completion afterwards is then seen without waiting.
  CompleteLikeLibrary(&ov, PLATFORM_STATUS_SUCCESS, 64);
  EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, false));
  EXPECT_EQ(bytes, 64u);
}

TEST(OverlappedTest, LeftoverSignalDoesNotEndTheWait) {
  // A record reused for a new transfer may still carry the signal of the
  // last one; the wait must go on until the new transfer really completes.
  Event event(false, false);
  Overlapped ov{};
  AttachEvent(ov, event.Handle());
  event.Set();  // stale signal
  SetStatus(&ov, PLATFORM_STATUS_PENDING);
  std::thread library([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CompleteLikeLibrary(&ov, PLATFORM_STATUS_SUCCESS, 1000);
  });
  uint32_t bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(kDevice, &ov, &bytes, true));
  library.join();
  EXPECT_EQ(bytes, 1000u);
}

TEST(OverlappedTest, BadEventHandleFailsInsteadOfHanging) {
  uintptr_t closed;
  {
    Event gone(false, false);
    closed = gone.Handle();
  }  // its handle is closed now
  Overlapped ov{};
  AttachEvent(ov, closed);
  SetStatus(&ov, PLATFORM_STATUS_PENDING);
  uint32_t bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(kDevice, &ov, &bytes, true));
  EXPECT_EQ(GetLastError(), 6u);
}

TEST(OverlappedTest, IsPendingFollowsStatus) {
  const struct {
    uint32_t status;
    bool pending;
  } cases[] = {{PLATFORM_STATUS_SUCCESS, false},
               {PLATFORM_STATUS_PENDING, true},
               {PLATFORM_STATUS_CANCELLED, false},
               {PLATFORM_STATUS_FROM_ERROR(18), false}};
  for (const auto& c : cases) {
    Overlapped ov{};
    SetStatus(&ov, c.status);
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
