#pragma once
// logger-cli's command line: the commands, the window's settings as
// options, the run's length, parts, note and markers, and the console's own
// switches. Pure; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A command line that cannot be used; what() is the line to show (without
// the program's name).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { kHelp, kVersion, kBoards, kRun };

struct CliOptions {
  Command command = Command::kHelp;
  bool json = false;  // JSON lines on standard output

  // The window's settings, as the window holds them: the selections as item
  // indexes, the typed texts as typed (Go checks those). channels: none for
  // the window's default text, which the Differential rule then applies to.
  int board = 0;
  int range = 1;
  bool differential = false;
  std::optional<std::string> channels;
  std::string rate = "100000";
  int format = 3;

  std::optional<std::string> dir;  // the folder the logs go to; none: the current one
  std::optional<std::chrono::milliseconds> duration;
  std::optional<uint64_t> samples;
  std::chrono::milliseconds split_every{0};
  uint64_t split_size = 0;
  std::optional<std::string> note;
  std::optional<std::string> mark_on_start;
  bool quiet = false;    // no progress line
  bool control = false;  // commands on standard input
  bool force = false;    // start a run that the space check refuses
};

// The arguments after the program's name (UTF-8). Throws UsageError.
CliOptions ParseArguments(const std::vector<std::string>& args);

// "10s", "5m", "2h", "250ms", "1.5s"; a bare number is seconds. Above 0,
// at most 10000 hours. Throws UsageError naming option.
std::chrono::milliseconds ParseDuration(std::string_view option, std::string_view text);
// Bytes: a whole number, with k, M, G or T (powers of 1024, "KiB" and the
// like also read) after it. Above 0. Throws UsageError naming option.
uint64_t ParseBytes(std::string_view option, std::string_view text);
// The range: its code 0..6, or its text as the window lists it ("±5V"),
// with or without the "±". Throws UsageError.
int ParseRange(std::string_view text);
// The log format: none, raw, single, all, clear (any case), the window's
// names ("All Channels") or the code 0..4. Throws UsageError.
int ParseFormat(std::string_view text);

// The text of --help, with the exit statuses.
std::string HelpText();

// Exit statuses.
inline constexpr int kExitOk = 0;        // the run ended as asked (or the command did what it was asked)
inline constexpr int kExitFailed = 1;    // the run failed: the board, the worker, a write, the backlog halt
inline constexpr int kExitUsage = 2;     // a rejected setting or command line; the run does not fit
inline constexpr int kExitGaveUp = 3;    // a second stop request gave up on the draining run

}  // namespace cli
