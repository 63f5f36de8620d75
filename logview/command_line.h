#pragma once
// logview's command line, by the conventions logconvert follows: options
// as "--name VALUE" or "--name=VALUE", "--" ending the options, -h/--help
// and --version answered on standard output with status 0, and a bad
// command line said in one line that names what is wrong, with status 2.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "logview/log_source.h"

namespace logview {

// Exit statuses, logconvert's: 0 done, 1 a log that could not be shown, 2 a
// bad command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parses the arguments after the program name:
//   [--follow] [--buffer-size BYTES] [--channels N] [--range CODE] [--rate HZ] LOG
//   [--buffer-size ...] --follow-newest DIR
// Throws LogError for a bad command line (its message without the program's
// name).
OpenOptions ParseViewerArguments(const std::vector<std::string>& args);
// The --help text.
std::string ViewerUsage();

// What the command line asks for before any window: the exit status when it
// is answered here (help, version, a bad command line: the text written to
// out or err), none when a log is to be shown with these options.
struct CommandLine {
  std::optional<int> exit_status;
  OpenOptions options;
};
CommandLine HandleCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace logview
