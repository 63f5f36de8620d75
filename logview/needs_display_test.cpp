// The Qt programs without a display: one line that says so and how to run
// them under Xvfb, and exit status 1 (child processes of the built
// programs). Also logview's refusal of bad input on standard error, and its
// answers to the command line, which need no display.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "logview/test_env.h"

namespace logview {
namespace {

struct Result {
  int status = -1;
  std::string output;  // standard output and error
};

Result RunCommand(const std::string& command) {
  Result r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  const int s = ::pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
  return r;
}

TEST(NeedsDisplayTest, WithoutADisplayTheProgramsSaySoInOneLineAndExit1) {
  const std::string bin = LOGVIEW_BIN_DIR;
  const struct {
    std::string env;
    std::string why;
  } cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "(DISPLAY and WAYLAND_DISPLAY are not set)"},
      // A display that nothing serves: the platform fails to load.
      {"env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:7391", "(cannot open the display \":7391\")"},
  };
  const platform::TempFolder fresh = logview_testing::FreshDir();
  const std::string log = (fresh.path() / "x.csv").string();
  for (const std::string& program : {bin + "/Logger", bin + "/logview"}) {
    for (const auto& c : cases) {
      const std::string args = program.ends_with("logview") ? " \"" + log + "\"" : "";
      const Result r = RunCommand(c.env + " " + program + args);
      EXPECT_EQ(r.status, 1) << program << ": " << r.output;
      EXPECT_EQ(r.output, program + ": needs a display " + c.why + "; without one, run it under Xvfb: xvfb-run -a " +
                              program + "\n");
    }
  }
}

TEST(NeedsDisplayTest, LogviewSaysWhatIsWrongWithItsInputOnStandardError) {
  const platform::TempFolder fresh = logview_testing::FreshDir();
  const std::string path = (fresh.path() / "notes.txt").string();
  std::ofstream(path) << "not a log\n";
  // The window stays open with the message; timeout ends it.
  const Result r = RunCommand("QT_QPA_PLATFORM=offscreen timeout 3 " + std::string(LOGVIEW_BIN_DIR) + "/logview \"" + path + "\"");
  EXPECT_EQ(r.output.rfind("logview: \"" + path + "\" is not a log: ", 0), 0u) << r.output;
  const Result usage = RunCommand(std::string(LOGVIEW_BIN_DIR) + "/logview --channels 0 x");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.output, "logview: --channels must be 1 to 8 (see logview --help)\n");
}

// Help, the version and a bad command line are answered without a display,
// as logconvert answers them.
TEST(NeedsDisplayTest, LogviewAnswersHelpVersionAndUsageErrorsWithoutADisplay) {
  const std::string program = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + std::string(LOGVIEW_BIN_DIR) + "/logview";
  const struct {
    std::string args;
    int status;
    std::string output;
  } cases[] = {
      {" --version", 0, std::string("logview ") + LOGGER_VERSION + "\n"},
      {" --frobnicate x.csv", 2, "logview: unknown option \"--frobnicate\" (see logview --help)\n"},
      {" a.csv b.csv", 2,
       "logview: one log file at a time (\"b.csv\" is a second); to follow the newest log of a folder, give "
       "--follow-newest DIR (see logview --help)\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunCommand(program + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.output, c.output) << c.args;
  }
  const Result help = RunCommand(program + " -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: logview ", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("--follow-newest DIR"), std::string::npos);
}

}  // namespace
}  // namespace logview
