#pragma once
// Test-only helpers shared by the writer's and the worker's tests: a
// recording notice receiver, a scratch directory that is also the current
// directory, bounded waiting, and the process's heap bytes in use. Included
// by *_test.cpp only; never linked into the program.
#ifdef _WIN32
#include <windows.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notice.h"
#include "platform/test_support.h"
#ifdef _WIN32
#include <gtest/gtest.h>

#include "platform/notice_observer.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace logging_testing {

// One notice as it arrived: its message, the depth (WM_QUEUEDEPTH) or the
// text (WM_LOGTEXT, already taken over and freed), and the posting thread.
struct Notice {
  uint32_t message = 0;
  intptr_t depth = 0;
  std::string text;
  std::thread::id thread;
};

// Registers itself as a window for its whole life. Records every notice
// under its own lock and frees every text string it receives.
//
// On POSIX a post reaches OnNotice on the posting thread. On Windows a
// notice is a window message that arrives later on the notice thread, so the
// receiver records each successful post on the posting thread (a post
// observer), and OnNotice takes the delivered message; Notices() waits until
// every recorded post has been delivered as a message, and reports a failure
// if one never is.
class RecordingReceiver : public platform::NoticeReceiver
#ifdef _WIN32
    , public platform::PostObserver
#endif
{
 public:
#ifdef _WIN32
  RecordingReceiver() : handle_(platform::RegisterWindow(this)) { platform::AddPostObserver(this); }
  ~RecordingReceiver() override {
    platform::RemovePostObserver(this);
    platform::UnregisterWindow(handle_);
  }
#else
  RecordingReceiver() : handle_(platform::RegisterWindow(this)) {}
  ~RecordingReceiver() override { platform::UnregisterWindow(handle_); }
#endif

  platform::WindowHandle handle() const { return handle_; }

  // Called on the posting thread for every notice before it is recorded; it
  // may block that thread (to hold a poster at a chosen point). Set before
  // any thread posts here.
  void SetHook(std::function<void(const Notice&)> hook) { hook_ = std::move(hook); }

#ifdef _WIN32
  void BeforePost(platform::WindowHandle window, uint32_t message, uintptr_t, intptr_t lparam) override {
    if (window != handle_) return;
    Notice n;
    n.message = message;
    n.thread = std::this_thread::get_id();
    if (message == platform::WM_LOGTEXT) {
      n.text = *reinterpret_cast<const std::string*>(lparam);  // still the poster's until posted
    } else {
      n.depth = lparam;
    }
    if (hook_) hook_(n);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(n));
  }
  void AfterPost(platform::WindowHandle window, uint32_t, uintptr_t, intptr_t, bool posted) override {
    if (window != handle_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The posting thread's own entry: the last one it left in pending_.
    const std::thread::id me = std::this_thread::get_id();
    for (auto it = pending_.end(); it != pending_.begin();) {
      --it;
      if (it->thread != me) continue;
      if (posted) notices_.push_back(std::move(*it));
      pending_.erase(it);
      break;
    }
    changed_.notify_all();
  }
  void OnNotice(uint32_t message, uintptr_t /*wparam*/, intptr_t lparam) override {
    if (message == platform::WM_LOGTEXT) platform::TakeText(lparam);
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    changed_.notify_all();
  }
#else
  void OnNotice(uint32_t message, uintptr_t /*wparam*/, intptr_t lparam) override {
    Notice n;
    n.message = message;
    n.thread = std::this_thread::get_id();
    if (message == platform::WM_LOGTEXT) {
      n.text = *platform::TakeText(lparam);
    } else {
      n.depth = lparam;
    }
    if (hook_) hook_(n);
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(std::move(n));
    changed_.notify_all();
  }
#endif

  std::vector<Notice> Notices() const {
    std::unique_lock<std::mutex> lock(mutex_);
#ifdef _WIN32
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_ >= notices_.size(); })) {
      ADD_FAILURE() << "posted notices never arrived as window messages: " << notices_.size() - delivered_;
    }
#endif
    return notices_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Notice& n : Notices()) {
      if (n.message == platform::WM_LOGTEXT) texts.push_back(n.text);
    }
    return texts;
  }
  std::vector<intptr_t> Depths() const {
    std::vector<intptr_t> depths;
    for (const Notice& n : Notices()) {
      if (n.message == platform::WM_QUEUEDEPTH) depths.push_back(n.depth);
    }
    return depths;
  }
  // Waits (at most limit) until pred holds for the notices so far.
  bool WaitUntil(const std::function<bool(const std::vector<Notice>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(notices_); });
  }

 private:
  const platform::WindowHandle handle_;
  std::function<void(const Notice&)> hook_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Notice> notices_;  // guarded by mutex_
#ifdef _WIN32
  std::vector<Notice> pending_;  // posts under way, guarded by mutex_
  size_t delivered_ = 0;         // messages that reached OnNotice, guarded by mutex_
#endif
};

// A fresh directory under the system's temporary directory, made the
// current directory for the object's life; removed with its contents after.
class ScratchDir {
 public:
  ScratchDir() : previous_(std::filesystem::current_path()) {
    path_ = platform::MakeUniqueDirectory(std::filesystem::temp_directory_path(), "logger-test-");
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when name is a log-file stamp "YYYYMMDD_hhmmss " (digits where the
// letters are) followed by exactly rest.
inline bool IsStampedName(const std::string& name, const std::string& rest) {
  constexpr char kShape[] = "dddddddd_dddddd ";
  constexpr size_t kLength = sizeof kShape - 1;
  if (name.size() != kLength + rest.size()) return false;
  for (size_t i = 0; i < kLength; ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return false;
  }
  return name.compare(kLength, std::string::npos, rest) == 0;
}


// Bytes the process's heap holds for live blocks (the sanitizer's allocator
// under ASan and TSan, glibc's otherwise, on Windows the busy blocks of
// every heap of the process by HeapWalk). Noisy by a few kilobytes: compare
// with a margin well below the blocks a test is looking for.
inline size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  size_t total = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace logging_testing
