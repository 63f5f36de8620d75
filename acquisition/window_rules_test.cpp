/*
 * Checks the texts and decisions that the run window shows or acts on: board list lines, error-box
 * text, backlog caption and halt, and the close gate. The board list tests drive the real
 * ListBoards against zenvar_sim, whose configuration and call log are global. The fixture
 * therefore reconfigures the simulator before each row and resets it after each test. The close
 * gate tests use IdleWindow, a window with no run, together with nesting RunStop calls, to show
 * when a close runs at once and when it waits for the outermost Stop.
 */
#include "acquisition/window_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/run_control.h"
#include "zenvar/zenvar_sim.h"

namespace acquisition {
namespace {

// The ID is upper-case hex, zero-padded to four digits but never cut, so 0x12345 keeps all five.
// An empty name leaves two blanks between the index and the dash. Name bytes, UTF-8 included, pass
// through unchanged.
TEST(BoardItemText, FormatsIndexNameAndIdWithAtLeastFourHexDigits) {
  struct Row {
    int32_t index;
    std::string name;
    uint32_t id;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0, "Board A", 0x1C, "[0] Board A - DeviceID: 001C"},
      {1, "B", 0, "[1] B - DeviceID: 0000"},
      {2, "C", 0xFFFF, "[2] C - DeviceID: FFFF"},
      {3, "D", 0x12345, "[3] D - DeviceID: 12345"},
      {10, "E", 0xDEADBEEF, "[10] E - DeviceID: DEADBEEF"},
      {4, "", 0xabc, "[4]  - DeviceID: 0ABC"},
      {5, "\xC2\xB1" "5V", 1, "[5] \xC2\xB1" "5V - DeviceID: 0001"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BoardItemText(r.index, r.name, r.id), r.expected) << r.name;
  }
}

// The code prints as unsigned decimal, so 0xFFFFFFFF shows as 4294967295 rather than -1.
TEST(BoardNameErrorText, WritesTheCodeUnsigned) {
  EXPECT_EQ(BoardNameErrorText(5), "<Error 5 from BRD_GetName>");
  EXPECT_EQ(BoardNameErrorText(0), "<Error 0 from BRD_GetName>");
  EXPECT_EQ(BoardNameErrorText(0xFFFFFFFFu), "<Error 4294967295 from BRD_GetName>");
}

// The board list against the simulated library.
class ListBoardsTest : public ::testing::Test {
 protected:
  // The call log is cleared after configuring, so each row's log holds only the calls its own
  // ListBoards makes.
  void Configure(const std::string& settings) {
    std::string error;
    ASSERT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    zenvar_sim::ClearCallLog();
  }
  // The empty configuration keeps this fixture's boards and errors from reaching later tests.
  void TearDown() override { zenvar_sim::Configure(""); }
};

TEST_F(ListBoardsTest, ListsEveryBoardWithNameAndId) {
  struct Row {
    std::string settings;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"boards=0", {}},
      {"boards=1;name0=Alpha;id0=0x1C", {"[0] Alpha - DeviceID: 001C"}},
      {"boards=2;name0=Alpha;id0=0x1C;name1=Beta;id1=0x12345",
       {"[0] Alpha - DeviceID: 001C", "[1] Beta - DeviceID: 12345"}},
      // A failed name call lists the board with the code in place of its name.
      {"boards=2;name_error0=5;id0=0x1C;name1=Beta;id1=7",
       {"[0] <Error 5 from BRD_GetName> - DeviceID: 001C", "[1] Beta - DeviceID: 0007"}},
      {"boards=1;name_error0=4294967295;id0=1",
       {"[0] <Error 4294967295 from BRD_GetName> - DeviceID: 0001"}},
      // Names are read in the ANSI code page: 0xB1 is the plus-minus sign,
      // 0x80 the euro sign.
      {"boards=1;name0=%B15V %80;id0=2", {"[0] \xC2\xB1" "5V \xE2\x82\xAC - DeviceID: 0002"}},
      // A negative highest index lists nothing, even with boards present.
      {"boards=2;highest=-1", {}},
  };
  // Every row reconfigures the simulator, so rows do not depend on one another's boards.
  for (const Row& r : rows) {
    Configure(r.settings);
    EXPECT_EQ(ListBoards(), r.expected) << r.settings;
  }
}

// The order is one highest-index query, then a name call and an ID call for each board. The second
// name argument, 0x104, is 260, the length that the long-name test fills.
TEST_F(ListBoardsTest, CallsNameThenIdForEachBoardInOrder) {
  Configure("boards=2");
  const std::vector<std::string> items = ListBoards();
  EXPECT_EQ(items.size(), 2u);
  const std::vector<std::string> expected = {
      "BRD_GetHighestBoardIndex()", "BRD_GetNameA(0,0x104)", "BRD_GetDeviceID(0)",
      "BRD_GetNameA(1,0x104)", "BRD_GetDeviceID(1)"};
  EXPECT_EQ(zenvar_sim::CallLog(), expected);
}

// With highest=2 and one board, indexes 1 and 2 each fail the name call with 55 and write no ID.
// Their lines therefore show board 0's ABCD.
TEST_F(ListBoardsTest, BoardsBeyondTheInstalledOnesKeepTheLastIdSeen) {
  // The library reports a highest index past its boards: those answer 55 to
  // every call and write no ID, so the ID of the board before them shows.
  Configure("boards=1;highest=2;name0=Only;id0=0xABCD");
  const std::vector<std::string> expected = {
      "[0] Only - DeviceID: ABCD",
      "[1] <Error 55 from BRD_GetName> - DeviceID: ABCD",
      "[2] <Error 55 from BRD_GetName> - DeviceID: ABCD",
  };
  EXPECT_EQ(ListBoards(), expected);
}

// 260 characters fill the whole 0x104 buffer, and the expected line keeps every one of them with
// none dropped for a terminator.
TEST_F(ListBoardsTest, NameFillingTheWholeBufferIsKeptWhole) {
  const std::string long_name(260, 'N');
  Configure("boards=1;id0=1;name0=" + long_name);
  const std::vector<std::string> items = ListBoards();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], "[0] " + long_name + " - DeviceID: 0001");
}

// Only depth 0 gives an empty caption. Every other depth, negative ones included, is printed
// signed after "Backed Up ".
TEST(DepthCaption, EmptyAtZeroElseBackedUpWithTheSignedDepth) {
  struct Row {
    intptr_t depth;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0, ""},
      {1, "Backed Up 1"},
      {255, "Backed Up 255"},
      {256, "Backed Up 256"},
      {100000, "Backed Up 100000"},
      {-1, "Backed Up -1"},
  };
  for (const Row& r : rows) EXPECT_EQ(DepthCaption(r.depth), r.expected) << r.depth;
}

// The threshold 256 is inclusive. A halt needs Stop enabled, and a negative depth never halts,
// down to INTPTR_MIN.
TEST(BacklogHaltNeeded, AtDepth256OrMoreWhileStopIsEnabled) {
  struct Row {
    intptr_t depth;
    bool stop_enabled;
    bool expected;
  };
  const std::vector<Row> rows = {
      {0, true, false},      {1, true, false},      {255, true, false},
      {256, true, true},     {257, true, true},     {INTPTR_MAX, true, true},
      {256, false, false},   {100000, false, false}, {-1, true, false},
      {INTPTR_MIN, true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BacklogHaltNeeded(r.depth, r.stop_enabled), r.expected)
        << r.depth << (r.stop_enabled ? " with Stop enabled" : " with Stop disabled");
  }
}

// These exact strings are what the halt appends to the window, so changing either text breaks this
// check.
TEST(BacklogHaltLines, AreTheTwoHaltTexts) {
  EXPECT_EQ(kBacklogHaltLine1, "Logging too backed up, risk of memory overflow. Halting.");
  EXPECT_EQ(kBacklogHaltLine2,
            "May need to use a smaller log format(raw is smallest), or log to a faster drive.");
}

// A full stop is added only when the last byte is above '.' (0x2E). '/' (0x2F) and '7' get one,
// while '-' (0x2D), ',', ')', a blank and a quote do not. An empty message or a lone '.' stays as
// it is. The byte 0xB1 counts as above, so the comparison is on the unsigned byte.
TEST(ErrorBoxText, AddsAFullStopAfterCharactersAboveIt) {
  struct Row {
    std::string message;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"Can't acquire 9 channels.", "Can't acquire 9 channels."},
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
      {"Invalid log format #5.", "Invalid log format #5."},
      {"ends with a slash/", "ends with a slash/."},  // '/' is 0x2F
      {"ends with a digit 7", "ends with a digit 7."},
      {"ends with a minus-", "ends with a minus-"},  // '-' is 0x2D
      {"ends with a comma,", "ends with a comma,"},
      {"ends in a bracket)", "ends in a bracket)"},
      {"ends in a blank ", "ends in a blank "},
      {"ends in a quote'", "ends in a quote'"},
      // The last byte of a multi-byte character is above '.'.
      {"ends in \xC2\xB1", "ends in \xC2\xB1."},
      {"x", "x."},
      {".", "."},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrorBoxText(r.message), r.expected) << r.message;
}

// A handler that returns normally shows nothing. A thrown exception's message goes through
// ErrorBoxText before show gets it: the first message gains its full stop, and the second already
// ends with one.
TEST(RunForErrorBox, ShowsTheTextOfAnExceptionThatLeavesTheHandlerOnly) {
  std::vector<std::string> shown;
  auto show = [&](const std::string& text) { shown.push_back(text); };
  bool ran = false;
  RunForErrorBox([&] { ran = true; }, show);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(shown.empty());
  RunForErrorBox([] { throw std::runtime_error("Can't acquire 9 channels"); }, show);
  RunForErrorBox([] { throw std::invalid_argument("'abc' is not a valid integer value."); }, show);
  EXPECT_EQ(shown, (std::vector<std::string>{"Can't acquire 9 channels.", "'abc' is not a valid integer value."}));
}

// A window with no run and Stop disabled: a close touches no board.
class IdleWindow : public RunWindow {
 public:
  // The fixed answers stand for the window's settings. No close in these tests reads them for a
  // run, because StopEnabled is false.
  int DeviceItemIndex() override { return 0; }
  int RangeItemIndex() override { return 1; }
  bool DifferentialTicked() override { return false; }
  std::string ChannelText() override { return "8"; }
  std::string RateText() override { return "100000"; }
  int LogFormatItemIndex() override { return 3; }
  platform::FormatSettings LocaleSettings() override { return platform::FormatSettings{}; }
  void EnableSettings(bool) override {}
  void EnableStop(bool) override {}
  void AppendLine(const std::string& line) override { lines.push_back(line); }
  platform::WindowHandle Handle() override { return platform::kInvalidWindow; }
  void ProcessMessages() override {}
  bool StopEnabled() override { return false; }
  // A yes here would give up on a stalled run, but an idle close never asks.
  bool AskYesNo(const std::string&) override { return true; }
  std::vector<std::string> lines;
};

class CloseGateTest : public ::testing::Test {
 protected:
  // The close is given 1000 ms of stall time. blocks records each input block and release, and
  // errors records any error-box text.
  bool Close() {
    return gate.Close(window, 1000, [this](bool block) { blocks.push_back(block); },
                      [this](const std::string& text) { errors.push_back(text); });
  }
  CloseGate gate;
  IdleWindow window;
  std::vector<bool> blocks;
  std::vector<std::string> errors;
};

// No run may be left over from another test. Even an idle close blocks input and then releases it,
// and it makes no board call.
TEST_F(CloseGateTest, AnIdleCloseRunsAtOnceWithInputBlockedMeanwhile) {
  ASSERT_EQ(DataThread, nullptr);
  zenvar_sim::ClearCallLog();
  EXPECT_TRUE(Close());
  EXPECT_EQ(blocks, (std::vector<bool>{true, false}));
  EXPECT_FALSE(gate.Abandoned());
  EXPECT_FALSE(gate.Stopping());
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(zenvar_sim::CallLog().empty());
}

// RunStop returns whether a close came during it. Only the outermost Stop reports the postponed
// close. The inner call returns false, and the postponed close neither blocks input nor runs until
// the outer Stop ends.
TEST_F(CloseGateTest, ACloseDuringAStopWaitsForTheOutermostStopToEnd) {
  bool inner_due = true;
  bool stopping_inside = false;
  const bool outer_due = gate.RunStop([&] {
    stopping_inside = gate.Stopping();
    EXPECT_FALSE(Close());  // postponed
    EXPECT_TRUE(blocks.empty());
    // The backlog halt's Stop inside the user's: not yet.
    inner_due = gate.RunStop([] {});
  });
  EXPECT_TRUE(stopping_inside);
  EXPECT_FALSE(inner_due);
  EXPECT_TRUE(outer_due);
  EXPECT_FALSE(gate.Stopping());
  // Carried out once: the next Stop finds nothing pending.
  EXPECT_FALSE(gate.RunStop([] {}));
  EXPECT_TRUE(Close());
}

TEST_F(CloseGateTest, AStopWithoutACloseCallsForNone) { EXPECT_FALSE(gate.RunStop([] {})); }

// The exception leaves RunStop, yet the stopping state is cleared, so a later close goes ahead at
// once.
TEST_F(CloseGateTest, AStopThatThrowsLeavesTheGateOpen) {
  EXPECT_THROW(gate.RunStop([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(gate.Stopping());
  EXPECT_TRUE(Close());
}

}  // namespace
}  // namespace acquisition
