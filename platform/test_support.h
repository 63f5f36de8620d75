#pragma once
// For tests only (included by *_test.cpp, never by the program): a bounded
// wait, so that no test hangs on a condition that never comes true.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#else
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace platform {

// Polls pred every millisecond until it holds or limit passes; returns
// whether it held.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Signals an event handle by the system's own means, as the board library
// does without linking this code: SetEvent on Windows, a write() of a 64-bit
// 1 to the eventfd descriptor elsewhere. False when the system refused.
inline bool SignalByHandle(uintptr_t handle) {
#ifdef _WIN32
  return SetEvent(reinterpret_cast<HANDLE>(handle)) != 0;
#else
  const uint64_t one = 1;
  return write(static_cast<int>(handle), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
#endif
}

// A new, empty directory parent/prefix<random>; the name is taken atomically.
inline std::filesystem::path MakeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p = parent / (prefix + std::to_string(rd()) + std::to_string(rd() % 1000));
    if (std::filesystem::create_directory(p)) return p;
  }
  throw std::runtime_error("cannot create a directory under " + parent.string());
}

// A file's whole content ("" when it cannot be read), and a file made to
// hold exactly content.
inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteWhole(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
// The names of a folder's entries, sorted.
inline std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The running test program's own file.
inline std::filesystem::path ThisProgram() {
#ifdef _WIN32
  wchar_t name[32768];
  const DWORD n = GetModuleFileNameW(nullptr, name, 32768);
  return std::filesystem::path(std::wstring(name, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// The system's codes and texts that the file tests expect.
#ifdef _WIN32
inline constexpr int kNoSuchFileCode = ERROR_FILE_NOT_FOUND;
inline constexpr int kNoSuchFolderCode = ERROR_PATH_NOT_FOUND;
inline constexpr int kSharingCode = ERROR_SHARING_VIOLATION;
inline constexpr int kIsFolderCode = ERROR_DIRECTORY;
inline std::string SystemReason(int code) { return win32::SystemMessage(static_cast<DWORD>(code)); }
inline std::string SharingReason() { return SystemReason(kSharingCode); }
#else
inline constexpr int kNoSuchFileCode = ENOENT;
inline constexpr int kNoSuchFolderCode = ENOENT;
inline constexpr int kSharingCode = EWOULDBLOCK;
inline constexpr int kIsFolderCode = EISDIR;
inline std::string SystemReason(int code) { return std::strerror(code); }
inline std::string SharingReason() {
  return "The process cannot access the file because it is being used by another process";
}
#endif

#ifndef _WIN32
// Holds the process's file-size limit at limit bytes, ignoring SIGXFSZ so
// that a write beyond it fails with EFBIG (as on a full disk) instead of
// ending the process, and restores both afterwards. Windows has no such
// limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};
#endif

}  // namespace platform
