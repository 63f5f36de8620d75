#pragma once
// Tests only (the front end's and both windows' tests): the logs a run
// leaves in its folder, whether one is still held open, and the log writer's
// disk stand-in. The working folder is logging_testing::ScratchDir.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace app::testing {

// The files in dir but the runs' records (*.json): the logs.
inline std::vector<std::filesystem::path> LogsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") files.push_back(entry.path());
  }
  return files;
}

// Whether this process still holds the file open: on Linux seen through
// /proc; on Windows an open for writing that shares nothing fails then.
inline bool HeldOpen(const std::filesystem::path& path) {
#ifdef _WIN32
  const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
#else
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::canonical(path, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && target == wanted) return true;
  }
  return false;
#endif
}

// The log writer's disk stand-in (logging::SetBeforeWriteHook(&WaitForDisk)):
// while disk_open is false, every write waits.
inline std::atomic<bool> disk_open{true};
inline void WaitForDisk(size_t) {
  while (!disk_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace app::testing
