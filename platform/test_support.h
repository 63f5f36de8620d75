#pragma once
// For tests only (included by *_test.cpp, never by the program): a bounded
// wait, so that no test hangs on a condition that never comes true.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// A new, empty folder prefix<random> under parent (MakeUniqueDirectory) for
// the object's life, removed with its contents when the object goes, also
// when a failed assertion ends the test early.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix,
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path())
      : path_(MakeUniqueDirectory(parent, prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TempFolder that is the current folder for the object's life; the folder
// that was current before is current again before the folder goes.
class CurrentTempFolder {
 public:
  explicit CurrentTempFolder(const std::string& prefix) : folder_(prefix) {
    std::filesystem::current_path(folder_.path());
  }
  ~CurrentTempFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  CurrentTempFolder(const CurrentTempFolder&) = delete;
  CurrentTempFolder& operator=(const CurrentTempFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  std::filesystem::path previous_ = std::filesystem::current_path();
  TempFolder folder_;
};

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

#ifdef _WIN32
// A file's whole content, read while others may hold it open for writing,
// renaming or deletion (as a growing log is held); none when it cannot be
// opened. The name reaches the system as UTF-16.
inline std::optional<std::string> ReadShared(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
  CloseHandle(h);
  return text;
}

// This process's environment as a block for CreateProcessW (each entry ends
// in a null, the block in one more): without the variables named in removed
// (their names compared in any case, as Windows compares them), then added's
// entries ("NAME=value") in order.
inline std::wstring EnvironmentBlock(const std::vector<std::wstring>& removed,
                                     const std::vector<std::wstring>& added) {
  std::wstring block;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      const bool drop = std::any_of(removed.begin(), removed.end(), [&](const std::wstring& name) {
        return entry.size() > name.size() && entry[name.size()] == L'=' &&
               _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
      });
      if (drop) continue;
      block += entry;
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(own);
  }
  for (const std::wstring& entry : added) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// What a child's standard input, output and error are (a null one: the
// child has none).
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Starts program with the command line "program" arguments (arguments as the
// child is to read them, already quoted; none: its name alone), in folder
// dir (empty: this process's), with the environment block env (null: this
// process's). Given handles, the child inherits this process's inheritable
// handles and has those as its standard streams; else it inherits none. The
// new process's handle and ids, its thread's handle already closed; a null
// hProcess when it could not start, GetLastError() saying why.
inline PROCESS_INFORMATION StartProcess(const std::wstring& program, const std::wstring& arguments,
                                        const std::optional<StandardHandles>& handles, const std::wstring& dir = L"",
                                        std::wstring* env = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles->input;
    startup.hStdOutput = handles->output;
    startup.hStdError = handles->error;
  }
  std::wstring line = L"\"" + program + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, handles ? TRUE : FALSE,
                      env != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0, env != nullptr ? env->data() : nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
    return PROCESS_INFORMATION{};
  }
  CloseHandle(info.hThread);
  info.hThread = nullptr;
  return info;
}
#endif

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

// Sets attributes (initialised by the caller) so that a child spawned with
// them starts with no signal blocked and SIGTERM, SIGINT, SIGHUP and SIGPIPE
// at their default handling, whatever the test process does with them.
inline void DefaultSignalsForChild(posix_spawnattr_t* attributes) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Runs body() in a child process (fork) that has a mount namespace of its
// own with a tmpfs of size bytes (as mount's size= takes it: "1m") on the
// folder disk, and waits for it: a disk of known size that fills at once.
// Root makes the namespace alone; anyone else makes a user namespace first,
// in which mounting a tmpfs is allowed. The child ends with 0 when body
// returned true and 1 when not; 3 or 4, its reason printed, when no
// namespace or no tmpfs could be made. Returns "" when the child ended with
// 0, else what went wrong.
template <class Body>
std::string RunOnTmpfs(const std::string& disk, const char* size, Body body) {
  // Output still buffered here would be written twice, by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return std::string("cannot fork: ") + std::strerror(errno);
  if (child == 0) {
    int rc = unshare(CLONE_NEWNS);
    if (rc != 0) rc = unshare(CLONE_NEWUSER | CLONE_NEWNS);
    if (rc != 0) {
      std::fprintf(stderr, "cannot make a mount namespace: %s\n", std::strerror(errno));
      _exit(3);
    }
    const std::string options = std::string("size=") + size;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "cannot mount a tmpfs of %s on %s: %s\n", options.c_str(), disk.c_str(),
                   std::strerror(errno));
      _exit(4);
    }
    const bool ok = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return std::string("cannot wait for the child: ") + std::strerror(errno);
  if (!WIFEXITED(status)) return "the child ended with status " + std::to_string(status);
  if (WEXITSTATUS(status) != 0) {
    return "the child ended with " + std::to_string(WEXITSTATUS(status)) +
           ": its failures are printed above (3, 4: no tmpfs could be mounted)";
  }
  return "";
}
#endif

}  // namespace platform
