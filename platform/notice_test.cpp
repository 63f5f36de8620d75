#include "platform/notice.h"
#include "platform/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Notice {
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  std::string text;  // WM_LOGTEXT: the string taken over
};

// Records every notice; takes over the strings of text notices as the main
// window does.
class RecordingReceiver : public NoticeReceiver {
 public:
  void OnNotice(uint32_t message, uintptr_t wparam, intptr_t lparam) override {
    Notice n{message, wparam, lparam, {}};
    if (message == WM_LOGTEXT) n.text = *TakeText(lparam);
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(n);
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  // The notices once at least n have come (bounded wait, for posts from
  // other threads).
  std::vector<Notice> NoticesOnce(size_t n) {
    platform::WaitFor([&] { return Notices().size() >= n; });
    return Notices();
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

// Registers a receiver for the life of a test.
class Registration {
 public:
  explicit Registration(NoticeReceiver* r) : handle_(RegisterWindow(r)) {}
  ~Registration() { UnregisterWindow(handle_); }
  WindowHandle handle() const { return handle_; }

 private:
  WindowHandle handle_;
};

TEST(NoticeTest, PostsReachTheReceiverInOrder) {
  RecordingReceiver rec;
  Registration reg(&rec);
  const Notice sent[] = {
      {WM_QUEUEDEPTH, 0, 1, {}},
      {WM_QUEUEDEPTH, 0, 0, {}},
      {WM_QUEUEDEPTH, 0, 256, {}},
      {0x0400, 7, -5, {}},
  };
  for (const auto& n : sent) EXPECT_TRUE(PostNotice(reg.handle(), n.message, n.wparam, n.lparam));
  const auto got = rec.NoticesOnce(std::size(sent));
  ASSERT_EQ(got.size(), std::size(sent));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].message, sent[i].message);
    EXPECT_EQ(got[i].wparam, sent[i].wparam);
    EXPECT_EQ(got[i].lparam, sent[i].lparam);
  }
}

TEST(NoticeTest, HandlesAreDistinctValidAndNotReused) {
  RecordingReceiver a, b;
  std::set<WindowHandle> seen;
  for (int i = 0; i < 5; ++i) {
    const WindowHandle h = RegisterWindow(i % 2 ? &a : &b);
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, kInvalidWindow);
    EXPECT_TRUE(seen.insert(h).second) << h;
    UnregisterWindow(h);
  }
  EXPECT_EQ(RegisterWindow(nullptr), kInvalidWindow);
}

TEST(NoticeTest, PostToNoLiveReceiverFails) {
  RecordingReceiver rec;
  WindowHandle gone = RegisterWindow(&rec);
  UnregisterWindow(gone);
  RecordingReceiver other;
  Registration live(&other);  // a newer receiver must not get the stale handle's posts
  const struct {
    const char* name;
    WindowHandle handle;
  } cases[] = {{"invalid", kInvalidWindow}, {"zero", 0}, {"unregistered", gone}, {"never given", live.handle() + 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PostNotice(c.handle, WM_QUEUEDEPTH, 0, 3));
    // The string of a failed text post is freed by PostText; a leak here
    // shows up in the AddressSanitizer build.
    EXPECT_FALSE(PostText(c.handle, "lost line"));
  }
  EXPECT_TRUE(rec.Notices().empty());
  EXPECT_TRUE(other.Notices().empty());
}

TEST(NoticeTest, TextTravelsAsOwnedString) {
  RecordingReceiver rec;
  Registration reg(&rec);
  const std::string texts[] = {"Worker thread exiting with 995.", "", std::string("a\0b", 3), "DMADataSize = F00"};
  for (const auto& t : texts) EXPECT_TRUE(PostText(reg.handle(), t));
  const auto got = rec.NoticesOnce(std::size(texts));
  ASSERT_EQ(got.size(), std::size(texts));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, WM_LOGTEXT);
    EXPECT_EQ(got[i].wparam, 0u);
    EXPECT_NE(got[i].lparam, 0);
    EXPECT_EQ(got[i].text, texts[i]);
  }
  EXPECT_EQ(TakeText(0), nullptr);
}

// WPARAM and LPARAM are pointer-sized: a text notice carries its string's
// full address, and no bits of either are lost on the way, on 32-bit and on
// 64-bit builds alike.
TEST(NoticeTest, ParametersKeepTheirFullWidth) {
  static_assert(sizeof(intptr_t) == sizeof(void*) && sizeof(uintptr_t) == sizeof(void*));
  RecordingReceiver rec;
  Registration reg(&rec);
  auto* owned = new std::string("at full width");
  const intptr_t address = reinterpret_cast<intptr_t>(owned);
  const uintptr_t all_ones = ~uintptr_t{0};
  const intptr_t high_bit = static_cast<intptr_t>(uintptr_t{1} << (8 * sizeof(void*) - 1));
  ASSERT_TRUE(PostNotice(reg.handle(), WM_LOGTEXT, 0, address));
  ASSERT_TRUE(PostNotice(reg.handle(), 0x0400, all_ones, high_bit));
  const auto got = rec.NoticesOnce(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].lparam, address);
  EXPECT_EQ(got[0].text, "at full width");
  EXPECT_EQ(got[1].wparam, all_ones);
  EXPECT_EQ(got[1].lparam, high_bit);
}

// Blocks inside OnNotice until released, to hold a post in flight.
class BlockingReceiver : public NoticeReceiver {
 public:
  void OnNotice(uint32_t, uintptr_t, intptr_t) override {
    entered = true;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!release && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = true;
  }
  std::atomic<bool> entered{false}, release{false}, left{false};
};

TEST(NoticeTest, UnregisterWaitsForPostInFlight) {
  BlockingReceiver rec;
  const WindowHandle h = RegisterWindow(&rec);
  std::thread poster([&] { EXPECT_TRUE(PostNotice(h, WM_QUEUEDEPTH, 0, 1)); });
  ASSERT_TRUE(platform::WaitFor([&] { return rec.entered.load(); }));
  std::atomic<bool> unregistered{false};
  std::atomic<bool> left_before_unregister_returned{false};
  std::thread closer([&] {
    UnregisterWindow(h);
    left_before_unregister_returned = rec.left.load();
    unregistered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregistered.load());
  rec.release = true;
  poster.join();
  closer.join();
  EXPECT_TRUE(left_before_unregister_returned.load());
  EXPECT_FALSE(PostNotice(h, WM_QUEUEDEPTH, 0, 2));
}

TEST(NoticeTest, ConcurrentPostersAllArrive) {
  RecordingReceiver rec;
  Registration reg(&rec);
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2) {
          PostNotice(reg.handle(), WM_QUEUEDEPTH, 0, t * kPerThread + i);
        } else {
          PostText(reg.handle(), std::to_string(t * kPerThread + i));
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  const auto got = rec.NoticesOnce(kThreads * kPerThread);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<int> values;
  for (const auto& n : got) values.insert(n.message == WM_LOGTEXT ? std::stoi(n.text) : static_cast<int>(n.lparam));
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kPerThread));
}

class ThrowingReceiver : public NoticeReceiver {
 public:
  void OnNotice(uint32_t, uintptr_t, intptr_t) override {
    ++calls;
    throw std::bad_alloc();
  }
  std::atomic<int> calls{0};
};

TEST(NoticeTest, ReceiverThatCannotQueueFailsThePost) {
  ThrowingReceiver rec;
  Registration reg(&rec);
  EXPECT_FALSE(PostNotice(reg.handle(), WM_QUEUEDEPTH, 0, 1));
  EXPECT_FALSE(PostText(reg.handle(), "freed by PostText"));
  EXPECT_EQ(rec.calls.load(), 2);
}

// Records, inside OnNotice, the calling thread and what the poster had done
// by then.
class WhereReceiver : public NoticeReceiver {
 public:
  void OnNotice(uint32_t message, uintptr_t, intptr_t lparam) override {
    if (message == WM_LOGTEXT) TakeText(lparam);
    threads.push_back(std::this_thread::get_id());
    steps_seen.push_back(steps.load());
  }
  std::atomic<int> steps{0};
  std::vector<std::thread::id> threads;  // written by the poster only
  std::vector<int> steps_seen;
};

// On every system a receiver's notice arrives on the posting thread, before
// PostNotice returns: a poster knows its notices are queued once the call
// is over, and a receiver sees the poster's state as it was at the post.
TEST(NoticeTest, ReceiverRunsOnThePostingThreadWithinThePost) {
  WhereReceiver rec;
  Registration reg(&rec);
  std::thread::id poster_id;
  std::thread poster([&] {
    poster_id = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(i % 2 ? PostText(reg.handle(), "line") : PostNotice(reg.handle(), WM_QUEUEDEPTH, 0, i));
      rec.steps.fetch_add(1);
    }
  });
  poster.join();
  ASSERT_EQ(rec.threads.size(), 3u);
  for (size_t i = 0; i < rec.threads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.threads[i], poster_id);
    EXPECT_EQ(rec.steps_seen[i], static_cast<int>(i));
  }
}

TEST(NoticeTest, MainWindowIsKept) {
  const WindowHandle before = MainWindow();
  EXPECT_EQ(before, kInvalidWindow);  // nothing in this binary sets it first
  SetMainWindow(42);
  EXPECT_EQ(MainWindow(), 42u);
  WindowHandle seen = 0;
  std::thread reader([&] { seen = MainWindow(); });
  reader.join();
  EXPECT_EQ(seen, 42u);
  SetMainWindow(before);
  EXPECT_EQ(MainWindow(), kInvalidWindow);
}

}  // namespace
}  // namespace platform
