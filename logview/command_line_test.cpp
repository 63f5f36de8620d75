// logview's command line answered before any window: help, version and
// the usage errors, as logconvert answers its own; and the options a log is
// shown with.
#include "logview/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace logview {
namespace {

// Each case goes through HandleCommandLine, and both streams must match their expected text
// exactly, with nothing written to the other stream.
TEST(CommandLineTest, HelpVersionAndUsageErrorsAreAnsweredAsLogconvertAnswersThem) {
  const std::string see = " (see logview --help)\n";
  // "--help --frobnicate" is still an error, so help does not stop later arguments from being
  // checked. "--version=2" is refused because version takes no value.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, kExitOk, ViewerUsage(), ""},
      {{"-h"}, kExitOk, ViewerUsage(), ""},
      {{"--follow", "-h", "x.csv"}, kExitOk, ViewerUsage(), ""},
      {{"--version"}, kExitOk, std::string("logview ") + LOGGER_VERSION + "\n", ""},
      {{"x.csv", "--version"}, kExitOk, std::string("logview ") + LOGGER_VERSION + "\n", ""},
      {{"--version=2"}, kExitUsage, "", "logview: unknown option \"--version=2\"" + see},
      {{"--frobnicate"}, kExitUsage, "", "logview: unknown option \"--frobnicate\"" + see},
      {{"--frobnicate", "x.csv"}, kExitUsage, "", "logview: unknown option \"--frobnicate\"" + see},
      {{"-x", "x.csv"}, kExitUsage, "", "logview: unknown option \"-x\"" + see},
      {{"--help", "--frobnicate"}, kExitUsage, "", "logview: unknown option \"--frobnicate\"" + see},
      {{}, kExitUsage, "", "logview: no log file given" + see},
      {{"--follow"}, kExitUsage, "", "logview: no log file given" + see},
      {{"--channels"}, kExitUsage, "", "logview: --channels needs a value" + see},
      {{"--channels", "0", "x.csv"}, kExitUsage, "", "logview: --channels must be 1 to 8" + see},
      {{"--follow-newest"}, kExitUsage, "", "logview: --follow-newest needs a value" + see},
      {{"--follow-newest="}, kExitUsage, "", "logview: --follow-newest needs a folder" + see},
      {{"--follow-newest", "logs", "x.csv"}, kExitUsage, "",
       "logview: --follow-newest takes a folder in place of a log file (\"x.csv\")" + see},
      {{"logs/a Raw.bin", "logs/b Raw.bin"}, kExitUsage, "",
       "logview: one log file at a time (\"logs/b Raw.bin\" is a second); to follow the newest log of a folder, "
       "give --follow-newest DIR" + see},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    // The whole command line names the case that fails.
    SCOPED_TRACE("logview" + line);
    std::ostringstream out, err;
    const CommandLine command = HandleCommandLine(c.args, out, err);
    // ASSERT rather than EXPECT, because the next line dereferences exit_status.
    ASSERT_TRUE(command.exit_status.has_value());
    EXPECT_EQ(*command.exit_status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// These cases leave exit_status empty and write nothing, leaving the answer to the window.
TEST(CommandLineTest, ALogToShowLeavesTheAnswerToTheWindow) {
  const struct {
    std::vector<std::string> args;
    std::string path, newest_in;
    // "--" ends the options, so "--odd.csv" is a path, "-" alone is a path, and "=" keeps a value
    // that contains a space.
    bool follow;
  } cases[] = {
      {{"x.csv"}, "x.csv", "", false},
      {{"--follow", "a Raw.bin"}, "a Raw.bin", "", true},
      {{"--follow-newest", "logs"}, "", "logs", true},
      {{"--follow-newest=my logs", "--channels=2"}, "", "my logs", true},
      {{"--", "--odd.csv"}, "--odd.csv", "", false},
      {{"-"}, "-", "", false},
  };
  for (const auto& c : cases) {
    // Each case's first argument differs, so it alone names the case.
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out, err;
    const CommandLine command = HandleCommandLine(c.args, out, err);
    EXPECT_FALSE(command.exit_status.has_value());
    EXPECT_EQ(command.options.path, c.path);
    EXPECT_EQ(command.options.newest_in, c.newest_in);
    EXPECT_EQ(command.options.follow, c.follow);
    // A log to show writes nothing to either stream.
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

}  // namespace
}  // namespace logview
