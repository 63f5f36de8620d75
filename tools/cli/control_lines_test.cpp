/*
 * Checks that ControlLines gives the same lines however the input is cut into reads. Each case
 * feeds its reads through Append and takes the lines after every read. It then ends the input and
 * checks what End adds, and that taken lines are gone. The cases cover CR LF, where only the one
 * CR before an LF is dropped, a CR and LF split across reads, a last line with no end, and no
 * input at all.
 */
#include "tools/cli/control_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> reads;      // the input as the reads gave it
  std::vector<std::string> lines;      // the lines before the input's end
  std::vector<std::string> after_end;  // the lines its end adds
};

TEST(ControlLinesTest, ReadsBecomeLinesWhateverTheirCuts) {
  const Case cases[] = {
      {"one read, LF", {"mark a\nstop\n"}, {"mark a", "stop"}, {}},
      {"CR LF loses the CR only", {"mark a\r\n\r\nx\r\r\n"}, {"mark a", "", "x\r"}, {}},
      {"a line cut across reads", {"ma", "rk b", "\nst", "op\n"}, {"mark b", "stop"}, {}},
      {"CR and LF in different reads", {"stop\r", "\n"}, {"stop"}, {}},
      {"the last line without an end counts at the end", {"mark c\nsto", "p"}, {"mark c"}, {"stop"}},
      {"nothing after the last end adds nothing", {"stop\n"}, {"stop"}, {}},
      {"no input at all", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlLines control;
    std::vector<std::string> got;
    for (const std::string& read : c.reads) {
      control.Append(read.data(), read.size());
      for (std::string& line : control.Take()) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines);
    // Every whole line was taken after each read, so Empty holds before End; after End it is false
    // only when bytes after the last LF became a final line.
    EXPECT_TRUE(control.Empty());
    control.End();
    EXPECT_EQ(control.Empty(), c.after_end.empty());
    EXPECT_EQ(control.Take(), c.after_end);
    EXPECT_TRUE(control.Take().empty()) << "taken lines are gone";
  }
}

}  // namespace
}  // namespace cli
