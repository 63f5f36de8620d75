#pragma once
// Test-only helpers shared by the writer's and the worker's tests: a
// recording notice receiver, a scratch directory that is also the current
// directory, bounded waiting, the process's heap bytes in use, a run's
// writer wired as the worker wires it, and a split log's parts read back.
// Included by *_test.cpp only; never linked into the program.
#ifdef _WIN32
#include <windows.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_settings.h"
#include "logging/log_thread.h"
#include "logging/run_record.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"
#include "platform/test_support.h"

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

// A window handle for its whole life (a platform::NoticeQueue) that records
// every notice posted to it, in order; the recorded texts are copies, the
// posted strings freed.
class RecordingReceiver {
 public:
  RecordingReceiver() : queue_([this](platform::QueuedNotice& n) { OnPost(n); }) {}

  platform::WindowHandle handle() const { return queue_.Handle(); }

  // Called on the posting thread for every notice before it is recorded; it
  // may block that thread (to hold a poster at a chosen point). Set before
  // any thread posts here.
  void SetHook(std::function<void(const Notice&)> hook) { hook_ = std::move(hook); }

  // Every notice posted so far, in order. Any thread.
  std::vector<Notice> Notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Record();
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Record();
        if (pred(notices_)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      queue_.WaitForNotice(static_cast<uint32_t>(std::min<int64_t>(left.count(), 100)));
    }
  }

 private:
  static Notice Recorded(const platform::QueuedNotice& q) {
    Notice n;
    n.message = q.message;
    n.thread = q.poster;
    if (q.text) {
      n.text = *q.text;
    } else {
      n.depth = q.lparam;
    }
    return n;
  }
  void OnPost(const platform::QueuedNotice& q) const {
    if (hook_) hook_(Recorded(q));
  }
  // mutex_ held: moves what the queue holds to notices_.
  void Record() const {
    while (std::optional<platform::QueuedNotice> q = queue_.Take()) notices_.push_back(Recorded(*q));
  }

  std::function<void(const Notice&)> hook_;
  mutable std::mutex mutex_;
  mutable std::vector<Notice> notices_;  // guarded by mutex_
  // Last: no post reaches it before the members above exist, and it is
  // unregistered before they go.
  mutable platform::NoticeQueue queue_;
};

// The stamps that begin a log's name ("20261216_101500 ") for the local time
// now and each of the next seconds: the names a writer may choose while the
// clock ticks over.
inline std::vector<std::string> StampsFromNow(int seconds) {
  std::vector<std::string> stamps;
  const time_t now = time(nullptr);
  for (int i = 0; i <= seconds; ++i) {
    const time_t t = now + i;
    struct tm tm;
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamps.push_back(stamp);
  }
  return stamps;
}

// The writer's process-wide settings (LogFormat, DMADataSize) and the main
// window as they were, given back when the object goes; for its life the
// main window is main. Declared after the receiver whose handle it is given,
// so that the main window is restored before that receiver unregisters.
class SavedWriterSettings {
 public:
  explicit SavedWriterSettings(platform::WindowHandle main)
      : format_(logging::LogFormat.load()), size_(logging::DMADataSize.load()), main_(platform::MainWindow()) {
    platform::SetMainWindow(main);
  }
  ~SavedWriterSettings() {
    platform::SetMainWindow(main_);
    logging::LogFormat.store(format_);
    logging::DMADataSize.store(size_);
  }
  SavedWriterSettings(const SavedWriterSettings&) = delete;
  SavedWriterSettings& operator=(const SavedWriterSettings&) = delete;

 private:
  const int32_t format_;
  const uint32_t size_;
  const platform::WindowHandle main_;
};

// A fresh directory under the system's temporary directory, made the
// current directory for the object's life; removed with its contents after
// (platform::CurrentTempFolder).
class ScratchDir : public platform::CurrentTempFolder {
 public:
  ScratchDir() : CurrentTempFolder("logger-test-") {}

  // Names of the entries in the directory, sorted.
  std::vector<std::string> Entries() const { return platform::FolderEntries(path()); }
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run's description with only its format and buffer size filled in (the
// board, channels, range and rate left at their defaults), and the writer's
// settings (LogFormat, DMADataSize) set to match as Go sets them; a
// SavedWriterSettings gives the settings back.
inline logging::RunDescription SetUpRun(int32_t format, uint32_t size) {
  logging::LogFormat.store(format);
  logging::DMADataSize.store(size);
  logging::RunDescription d;
  d.dma_data_size = size;
  d.log_format = format;
  return d;
}

// A writer wired as the worker wires one: counting into progress, keeping
// record (null: none), split as given and posting its depths to depth, its
// log created (OpenFN) with suffix in the current directory; not started.
// progress and record must outlive it.
inline std::unique_ptr<logging::TLogThread> OpenRunWriter(const std::string& suffix, logging::LogProgress& progress,
                                                          logging::RunRecord* record,
                                                          const logging::LogSplit& split = {},
                                                          platform::WindowHandle depth = platform::kInvalidWindow) {
  auto w = std::make_unique<logging::TLogThread>();
  w->hDepthWnd = depth;
  w->Progress = &progress;
  w->Record = record;
  w->Split = split;
  w->OpenFN(suffix);
  return w;
}

// One part of a split log as it lies in its folder: the file's name, its
// bytes and its record (discarded JSON when it has none that parses).
struct LogPart {
  std::string name;
  std::string bytes;
  nlohmann::json record;
};

// The parts of a split log in folder (every file there but the records and
// their temporary files), in the order of their records' "part"; two
// records of one part are a failure.
inline std::vector<LogPart> PartsOf(const std::filesystem::path& folder) {
  std::map<int64_t, LogPart> parts;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".json" || e.path().extension() == ".tmp") continue;
    LogPart p{name, ReadFile(e.path()), nlohmann::json::parse(ReadFile(e.path().string() + ".json"), nullptr, false)};
    const int64_t part = p.record.is_object() && p.record["part"].is_number_integer() ? p.record["part"].get<int64_t>() : -1;
    EXPECT_EQ(parts.count(part), 0u) << "two records of part " << part << ": " << name;
    parts[part] = std::move(p);
  }
  std::vector<LogPart> list;
  for (auto& [part, p] : parts) list.push_back(std::move(p));
  return list;
}

// What the complete record of part k + 1 of a split run says alike in every
// run: it names the part's file, the part, the run (run_id) and its first
// sample word, it is complete, its bytes are the file's, and it ended at a
// split, the last part (last) as the run did (last_ended_by).
inline void ExpectCompletePartRecord(const LogPart& p, size_t k, const nlohmann::json& run_id, uint64_t first_word,
                                     bool last, const std::string& last_ended_by) {
  const nlohmann::json& j = p.record;
  EXPECT_EQ(j["log_file"], p.name);
  EXPECT_EQ(j["part"], k + 1);
  EXPECT_EQ(j["run_id"], run_id);
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["first_sample_word"], first_word);
  EXPECT_EQ(j["bytes_written"], p.bytes.size());
  EXPECT_EQ(j["ended_by"], last ? last_ended_by : "split");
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
