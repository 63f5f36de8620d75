#include "platform/notice_queue.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

// Whether an event loop watching the handle would wake now, asked as one
// would ask it: poll() for POLLIN, or a wait of 0 ms on the HANDLE.
bool ReadsReady(uintptr_t handle) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0;
#else
  pollfd p{static_cast<int>(handle), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
#endif
}

TEST(NoticeQueueTest, NoticesComeOutInTheOrderPostedWithTheirTextsOwned) {
  NoticeQueue q;
  ASSERT_NE(q.Handle(), kInvalidWindow);
  EXPECT_FALSE(q.Take().has_value());
  const struct {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
    const char* text;
  } sent[] = {
      {WM_QUEUEDEPTH, 0, 3, nullptr},
      {WM_LOGTEXT, 0, 0, "DMADataSize = 7800"},
      {0x0400, 7, -5, nullptr},
      {WM_LOGTEXT, 0, 0, ""},
      {WM_QUEUEDEPTH, 0, 0, nullptr},
  };
  for (const auto& s : sent) {
    EXPECT_TRUE(s.text != nullptr ? PostText(q.Handle(), s.text) : PostNotice(q.Handle(), s.message, s.wparam, s.lparam));
  }
  for (const auto& s : sent) {
    SCOPED_TRACE(s.message);
    std::optional<QueuedNotice> n = q.Take();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->message, s.message);
    EXPECT_EQ(n->poster, std::this_thread::get_id());
    EXPECT_EQ(n->mark, 0u);
    if (s.text != nullptr) {
      ASSERT_NE(n->text, nullptr);
      EXPECT_EQ(*n->text, s.text);
    } else {
      EXPECT_EQ(n->text, nullptr);
      EXPECT_EQ(n->wparam, s.wparam);
      EXPECT_EQ(n->lparam, s.lparam);
    }
  }
  EXPECT_FALSE(q.Take().has_value());
}

// The handle an event loop watches reads ready exactly while a notice
// waits, and a Take that finds none leaves it not ready.
TEST(NoticeQueueTest, ReadyHandleReadsReadyWhileNoticesWait) {
  NoticeQueue q;
  const uintptr_t h = q.ReadyHandle();
  EXPECT_FALSE(ReadsReady(h));
  EXPECT_FALSE(q.WaitForNotice(0));
  ASSERT_TRUE(PostNotice(q.Handle(), WM_QUEUEDEPTH, 0, 1));
  EXPECT_TRUE(ReadsReady(h));
  ASSERT_TRUE(PostText(q.Handle(), "second"));
  EXPECT_TRUE(ReadsReady(h));
  EXPECT_TRUE(q.WaitForNotice(0));
  ASSERT_TRUE(q.Take().has_value());
  EXPECT_TRUE(ReadsReady(h)) << "one notice still waits";
  ASSERT_TRUE(q.Take().has_value());
  EXPECT_FALSE(q.Take().has_value());
  EXPECT_FALSE(ReadsReady(h));
  EXPECT_FALSE(q.WaitForNotice(0));
  // Watching takes nothing: it stays ready until the notice is taken.
  ASSERT_TRUE(PostNotice(q.Handle(), WM_QUEUEDEPTH, 0, 2));
  EXPECT_TRUE(ReadsReady(h));
  EXPECT_TRUE(ReadsReady(h));
  EXPECT_EQ(q.Take()->lparam, 2);
}

TEST(NoticeQueueTest, WaitForNoticeWakesForAPostFromAnotherThread) {
  NoticeQueue q;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.WaitForNotice(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostNotice(q.Handle(), WM_QUEUEDEPTH, 0, 9);
  });
  EXPECT_TRUE(q.WaitForNotice(10000));
  poster.join();
  const std::optional<QueuedNotice> n = q.Take();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->lparam, 9);
  EXPECT_NE(n->poster, std::this_thread::get_id());
}

// The hook runs on the posting thread within the post; what it marks stays
// with the notice; a hook that throws fails the post and queues nothing.
TEST(NoticeQueueTest, HookRunsOnThePosterAndMarksOrRefuses) {
  std::atomic<uint64_t> poster_step{0};
  NoticeQueue q([&](QueuedNotice& n) {
    if (n.message == WM_LOGTEXT && *n.text == "refused") throw std::runtime_error("cannot queue");
    n.mark = poster_step.load() + 100;
  });
  std::thread poster([&] {
    for (int i = 0; i < 4; ++i) {
      const bool posted = i == 2 ? PostText(q.Handle(), "refused") : PostText(q.Handle(), std::to_string(i));
      EXPECT_EQ(posted, i != 2);  // a refused text is freed by PostText (the ASan build's leak check)
      poster_step.fetch_add(1);
    }
  });
  poster.join();
  const struct {
    const char* text;
    uint64_t mark;
  } want[] = {{"0", 100}, {"1", 101}, {"3", 103}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.text);
    std::optional<QueuedNotice> n = q.Take();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n->text, w.text);
    EXPECT_EQ(n->mark, w.mark);
  }
  EXPECT_FALSE(q.Take().has_value());
}

// Texts still queued are freed with the queue (the ASan build's leak check
// sees one left behind), and from then on nothing reaches it.
TEST(NoticeQueueTest, EndsUnregisteredWithItsQueuedTextsFreed) {
  WindowHandle handle;
  {
    NoticeQueue q;
    handle = q.Handle();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostText(handle, std::string(4096, 'x')));
    ASSERT_TRUE(PostNotice(handle, WM_QUEUEDEPTH, 0, 1));
  }
  EXPECT_FALSE(PostNotice(handle, WM_QUEUEDEPTH, 0, 2));
  EXPECT_FALSE(PostText(handle, "too late"));
}

TEST(NoticeQueueTest, ConcurrentPostersKeepTheirOwnOrder) {
  NoticeQueue q;
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 == 0) {
          PostText(q.Handle(), std::to_string(t * kPerThread + i));
        } else {
          PostNotice(q.Handle(), WM_QUEUEDEPTH, static_cast<uintptr_t>(t), t * kPerThread + i);
        }
      }
    });
  }
  // Taken while they post, as a window does.
  std::map<std::thread::id, int> last;
  int taken = 0;
  const bool all = WaitFor([&] {
    while (std::optional<QueuedNotice> n = q.Take()) {
      const int value = n->text ? std::stoi(*n->text) : static_cast<int>(n->lparam);
      const auto it = last.find(n->poster);
      if (it != last.end()) {
        EXPECT_LT(it->second, value);
      }
      last[n->poster] = value;
      ++taken;
    }
    return taken == kThreads * kPerThread;
  });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all) << taken;
  EXPECT_EQ(last.size(), static_cast<size_t>(kThreads));
  EXPECT_FALSE(q.Take().has_value());
}

}  // namespace
}  // namespace platform
