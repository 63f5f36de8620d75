#pragma once
// For tests only: the built logger-cli run as a child process, in a folder
// of the test's choosing, with the simulated board's settings in its
// ZENVAR_SIM, its standard output and error into files beside that folder,
// and its standard input a pipe the test writes to. One backend per system
// (posix_spawn, CreateProcessW).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/test_support.h"

namespace cli::testing {

namespace fs = std::filesystem;

// logger-cli beside the test program in the build's bin/.
inline fs::path CliProgram() {
#ifdef _WIN32
  return platform::ThisProgram().parent_path() / "logger-cli.exe";
#else
  return platform::ThisProgram().parent_path() / "logger-cli";
#endif
}

class Child {
 public:
  // Starts logger-cli with args, its current directory dir; its standard
  // output goes to dir's sibling "<dir name>.out", its standard error to
  // "<dir name>.err". Throws std::runtime_error when it cannot start.
  // Where standard output or error goes instead of its file (POSIX).
  enum class Stream {
    kFiles,
    kErrorToTerminal,    // standard error a pseudo-terminal's, which Err() reads
    kOutputToGonePipe,   // standard output a pipe whose reader is gone
  };
  // columns: the terminal's width (0: it says none).
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::string& sim,
        Stream stream = Stream::kFiles, int columns = 0)
      : out_path_(dir.parent_path() / (dir.filename().string() + ".out")),
        err_path_(dir.parent_path() / (dir.filename().string() + ".err")) {
#ifndef _WIN32
    if (stream == Stream::kErrorToTerminal) OpenTerminal(columns);
    gone_pipe_ = stream == Stream::kOutputToGonePipe;
#else
    (void)stream;
    (void)columns;
#endif
    Start(args, dir, sim);
  }
  ~Child() {
    CloseInput();
    if (!exited_) Kill();
#ifndef _WIN32
    if (terminal_ >= 0) close(terminal_);
#endif
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& text);
  void CloseInput();
  // The exit status, or none when it had not exited within limit (it is
  // killed then).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether it has exited (its status then kept for Wait).
  bool Exited();
#ifndef _WIN32
  void Signal(int signal) { kill(pid_, signal); }
#endif

  std::string Out() const { return platform::ReadWhole(out_path_); }
#ifdef _WIN32
  std::string Err() const { return platform::ReadWhole(err_path_); }
#else
  std::string Err() {
    if (terminal_ < 0) return platform::ReadWhole(err_path_);
    char bytes[4096];
    for (ssize_t n; (n = read(terminal_, bytes, sizeof bytes)) > 0;) terminal_text_.append(bytes, static_cast<size_t>(n));
    return terminal_text_;
  }
#endif
  // Waits until standard output holds text at least times times; false
  // after limit or once the child has exited without them.
  bool WaitForOutput(const std::string& text, size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto count = [&] {
      const std::string out = Out();
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (count() >= times) return true;
      if (Exited()) return count() >= times;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void Start(const std::vector<std::string>& args, const fs::path& dir, const std::string& sim);
  void Kill();

  const fs::path out_path_;
  const fs::path err_path_;
  bool exited_ = false;
  int status_ = -1;
#ifdef _WIN32
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
#else
  void OpenTerminal(int columns) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 || ptsname(terminal_) == nullptr) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(terminal_, TIOCSWINSZ, &size);
    terminal_name_ = ptsname(terminal_);
    fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's reading side, or -1
  bool gone_pipe_ = false;
  std::string terminal_name_;
  std::string terminal_text_;
#endif
};

#ifdef _WIN32

inline std::wstring QuotedArgument(const std::wstring& arg) {
  // The C runtime's rules: backslashes are literal unless they precede a
  // quote.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

inline void Child::Start(const std::vector<std::string>& args, const fs::path& dir, const std::string& sim) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE out = CreateFileW(out_path_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE err = CreateFileW(err_path_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE read_end = nullptr;
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || !CreatePipe(&read_end, &input_, &inherit, 0)) {
    throw std::runtime_error("cannot make the child's standard handles");
  }
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  std::wstring arguments;
  for (const std::string& a : args) {
    if (!arguments.empty()) arguments += L" ";
    arguments += QuotedArgument(platform::win32::Widen(a));
  }
  // The environment with ZENVAR_SIM replaced.
  std::wstring env = platform::EnvironmentBlock({L"ZENVAR_SIM"}, {L"ZENVAR_SIM=" + platform::win32::Widen(sim)});
  const PROCESS_INFORMATION info =
      platform::StartProcess(CliProgram().wstring(), arguments, platform::StandardHandles{read_end, out, err},
                             dir.wstring(), &env);
  const bool ok = info.hProcess != nullptr;
  CloseHandle(read_end);
  CloseHandle(out);
  CloseHandle(err);
  if (!ok) throw std::runtime_error("cannot start " + CliProgram().string());
  process_ = info.hProcess;
}

inline void Child::Write(const std::string& text) {
  DWORD n = 0;
  if (input_ != nullptr) WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

inline void Child::CloseInput() {
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

inline bool Child::Exited() {
  if (exited_) return true;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  exited_ = true;
  CloseHandle(process_);
  return true;
}

inline std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (!exited_ && WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    Kill();
    return std::nullopt;
  }
  Exited();
  return status_;
}

inline void Child::Kill() {
  TerminateProcess(process_, 255);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  exited_ = true;
  status_ = -1;
}

#else

inline void Child::Start(const std::vector<std::string>& args, const fs::path& dir, const std::string& sim) {
  std::vector<std::string> argv_text{CliProgram().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).starts_with("ZENVAR_SIM=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("ZENVAR_SIM=" + sim);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the child's input pipe");
  input_ = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  int out_pipe[2] = {-1, -1};
  if (gone_pipe_) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the child's output pipe");
    close(out_pipe[0]);  // the reader is gone before the child writes
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (terminal_ >= 0) {
    posix_spawn_file_actions_addopen(&actions, 2, terminal_name_.c_str(), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  platform::DefaultSignalsForChild(&attributes);
  const int error = posix_spawn(&pid_, argv_text[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (error != 0) throw std::runtime_error("cannot start " + argv_text[0]);
}

inline void Child::Write(const std::string& text) {
  if (input_ >= 0) (void)!write(input_, text.data(), text.size());
}

inline void Child::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

inline bool Child::Exited() {
  if (exited_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return true;
}

inline std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

inline void Child::Kill() {
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  status_ = -1;
}

#endif

}  // namespace cli::testing
