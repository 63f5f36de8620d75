// The real Logger in a child process, started in a folder of its own on the
// simulated board (counter pattern) and set going on a "Raw" run by the
// tests' Go plugin (testing/go_plugin.cpp, through Qt's own plugin
// variables), then ended from outside: by a signal under Qt's offscreen
// platform, or by its window destroyed on an X server of the test's own
// (Xvfb). Each is a close: the run is stopped, its log drained and its record
// complete before the program exits with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acquisition/test_support.h"
#include "app/testing/x_window.h"
#include "platform/test_support.h"

extern char** environ;

namespace app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBufferBytes = 0x7800;  // the designed defaults' buffer

// The environment with the given variables set (NAME=value) in place of any
// of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& s : settings) {
      if (entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// A child process running program with args in dir, its standard output and
// error into dir/output.txt, the signals it may be sent at their default
// handling; pass_fd, when given, becomes its descriptor 3. posix_spawn: the
// test process has Qt's threads, and the child starts the program at once.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::string>& env, int pass_fd = -1) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = (dir / "output.txt").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  platform::DefaultSignalsForChild(&attributes);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// A child process of the test's own (from Spawn): while it has not been
// waited for, leaving the scope (a failed assertion included) kills and
// reaps it, so that no test leaves a Logger running.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { kill(pid_, sig); }
  // The child's exit status as waitpid gives it, or none after timeout (the
  // child is then killed). Either way the child is reaped.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_;
};

std::string StatusText(const std::optional<int>& status) {
  if (!status) return "still running (killed)";
  if (WIFEXITED(*status)) return "exited with " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by ") + strsignal(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// The run's Raw log in dir, once it holds at least min_bytes; empty after
// the patience ran out.
fs::path WaitForLog(const fs::path& dir, uint64_t min_bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 8 && name.compare(name.size() - 8, 8, " Raw.bin") == 0 &&
          fs::file_size(e.path(), ec) >= min_bytes) {
        return e.path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The record beside a finished run: complete, ended by the window's close,
// and the buffers it counts are the log's, every one of them whole.
void ExpectClosedRunRecord(const fs::path& log) {
  const fs::path record_path = log.string() + ".json";
  std::ifstream in(record_path, std::ios::binary);
  const nlohmann::json record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(record.is_object()) << record_path;
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["ended_by"], "window closed");
  EXPECT_EQ(record["worker_code"], 995);
  EXPECT_EQ(record["dma_data_size"], kBufferBytes);
  const std::string content = platform::ReadWhole(log);
  EXPECT_FALSE(content.empty()) << "the log is empty";
  EXPECT_TRUE(acquisition_testing::IsWholeCounterLog(content, kBufferBytes));
  EXPECT_GT(record["buffers_logged"].get<uint64_t>(), 0u);
  EXPECT_EQ(record["buffers_logged"].get<uint64_t>() * kBufferBytes, content.size());
  EXPECT_EQ(record["bytes_written"].get<uint64_t>(), content.size());
}

// The end of a close from outside: the child exits with status 0 within
// 20 s and leaves the closed run's record beside its log.
void ExpectExitAfterClose(ChildProcess& logger, const fs::path& dir, const fs::path& log) {
  const std::optional<int> status = logger.WaitForExit(std::chrono::seconds(20));
  const std::string output = platform::ReadWhole(dir / "output.txt");
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << StatusText(status) << "\n" << output;
  ExpectClosedRunRecord(log);
}

// What a child Logger needs: the Go plugin choosing "Raw", the simulated
// board's counter pattern, and the platform.
std::vector<std::string> LoggerEnvironment(const std::string& platform, const std::string& board = "",
                                           const std::vector<std::string>& more = {}) {
  std::vector<std::string> settings{"QT_QPA_PLATFORM=" + platform,
                                    std::string("QT_PLUGIN_PATH=") + LOGGER_TEST_PLUGIN_DIR,
                                    "QT_QPA_GENERIC_PLUGINS=loggergo:1",
                                    "ZENVAR_SIM=pattern=counter" + (board.empty() ? "" : ";" + board)};
  settings.insert(settings.end(), more.begin(), more.end());
  return EnvironmentWith(settings);
}

const std::string kLogger = std::string(LOGGER_BIN_DIR) + "/Logger";

// SIGTERM, SIGINT and SIGHUP during a run: the run ends as when the window is
// closed, and the program exits with status 0. Two signals at once (a
// log-out sends SIGTERM and then SIGHUP) are one close.
TEST(LoggerProcessTest, ASignalEndsTheRunAsClosingTheWindowDoes) {
  struct Row {
    const char* name;
    std::vector<int> signals;
  };
  const Row rows[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"SIGHUP", {SIGHUP}},
      {"SIGTERM then SIGHUP at once", {SIGTERM, SIGHUP}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const platform::TempFolder folder("logger-process-signal-");
    const fs::path& dir = folder.path();
    ChildProcess logger(Spawn(kLogger, {}, dir, LoggerEnvironment("offscreen")));
    ASSERT_TRUE(logger.Started());
    const fs::path log = WaitForLog(dir, 3 * kBufferBytes);
    ASSERT_FALSE(log.empty()) << "no Raw log grew: " << platform::ReadWhole(dir / "output.txt");
    for (int sig : r.signals) logger.Signal(sig);
    ASSERT_NO_FATAL_FAILURE(ExpectExitAfterClose(logger, dir, log));
  }
}

// A second signal while the close waits for a run that cannot end (the board
// hung at Stop) changes nothing: the close goes on waiting and will ask.
TEST(LoggerProcessTest, ASecondSignalWhileTheCloseWaitsIsTheSameClose) {
  const platform::TempFolder folder("logger-process-second-signal-");
  const fs::path& dir = folder.path();
  ChildProcess logger(Spawn(kLogger, {}, dir, LoggerEnvironment("offscreen", "stop_ignored=1")));
  ASSERT_TRUE(logger.Started());
  const fs::path log = WaitForLog(dir, 2 * kBufferBytes);
  ASSERT_FALSE(log.empty()) << "no Raw log grew: " << platform::ReadWhole(dir / "output.txt");
  logger.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  logger.Signal(SIGTERM);
  logger.Signal(SIGINT);
  const std::optional<int> status = logger.WaitForExit(std::chrono::milliseconds(700));
  EXPECT_FALSE(status.has_value()) << StatusText(status) << "\n" << platform::ReadWhole(dir / "output.txt");
  std::ifstream in(log.string() + ".json", std::ios::binary);
  const nlohmann::json record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["complete"], false);  // the run is still under way
}

// An X server of the test's own: Xvfb on a display it picks itself.
class PrivateXServer {
 public:
  PrivateXServer() {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (access(xvfb.c_str(), X_OK) != 0) {
      error_ = "needs " + xvfb + " (Debian's xvfb, which scripts/install-deps installs)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      return;
    }
    pid_ = Spawn(xvfb, {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x560x24"}, dir_.path(),
                 EnvironmentWith({}), fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      error_ = "Xvfb gave no display: " + platform::ReadWhole(dir_.path() / "output.txt");
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Error() const { return error_; }
  const std::string& Display() const { return display_; }

 private:
  const platform::TempFolder dir_{"logger-process-xvfb-"};
  pid_t pid_ = -1;
  std::string error_;
  std::string display_;
};

// Another client destroys Logger's window on the X server during a run (any
// client may): that is a close, as the user's.
TEST(LoggerProcessTest, AWindowDestroyedOnTheXServerIsAClose) {
  PrivateXServer server;
  ASSERT_TRUE(server.Error().empty()) << server.Error();
  const platform::TempFolder folder("logger-process-x-destroy-");
  const fs::path& dir = folder.path();
  ChildProcess logger(Spawn(kLogger, {}, dir, LoggerEnvironment("xcb", "", {"DISPLAY=" + server.Display()})));
  ASSERT_TRUE(logger.Started());
  const fs::path log = WaitForLog(dir, 3 * kBufferBytes);
  const std::string destroyed =
      log.empty() ? "no Raw log grew" : app_testing::DestroyTopLevelWindow(server.Display(), "A/D Logging Demo");
  ASSERT_TRUE(destroyed.empty()) << destroyed << ": " << platform::ReadWhole(dir / "output.txt");
  ASSERT_NO_FATAL_FAILURE(ExpectExitAfterClose(logger, dir, log));
}

}  // namespace
}  // namespace app
