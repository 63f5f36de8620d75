// The binding's helpers against the simulated board library, which records
// what reaches it (zenvar_sim.h).
#include "device/binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/zenvar.h"
#include "platform/overlapped.h"
#include "zenvar/zenvar_sim.h"

namespace device {
namespace {

// BoardIndex widens through int64_t, so a negative position fills the upper 32 bits with ones: -2
// becomes 0xFFFFFFFFFFFFFFFE, and INT32_MIN keeps its low word 0x80000000 under a top word of all
// ones.
TEST(BoardIndexTest, WidensPositionsBySignExtension) {
  struct Case {
    int32_t position;
    uint64_t index;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {7, 7},
      {INT32_MAX, 0x7FFFFFFFull},
      {-1, 0xFFFFFFFFFFFFFFFFull},
      {-2, 0xFFFFFFFFFFFFFFFEull},
      {INT32_MIN, 0xFFFFFFFF80000000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(BoardIndex(c.position), c.index) << c.position;
  // Checked at compile time as well, since BoardIndex is constexpr.
  static_assert(BoardIndex(-1) == ~uint64_t{0}, "usable in constant expressions");
}

class PiongCommandTest : public ::testing::Test {
 protected:
  // Configure("") returns the simulated board to its default settings before each test, and
  // TearDown does it again so that later tests start from that same state.
  void SetUp() override { ASSERT_TRUE(zenvar_sim::Configure("")); }
  void TearDown() override { zenvar_sim::Configure(""); }

  // Applies one case's board settings; a setting string the simulator refuses stops the test and
  // shows the simulator's error text.
  void Sim(const std::string& text) {
    std::string error;
    ASSERT_TRUE(zenvar_sim::Configure(text, &error)) << error;
  }
};

// PiongCommand hands the library a copy of the command, so any reply is written into that copy;
// the length coming back is never above the command's length, e.g. "AB" against a 4-byte command
// gives 2.
TEST_F(PiongCommandTest, PassesTheCommandAndItsLengthAndLeavesTheCallersTextAlone) {
  struct Case {
    const char* settings;
    std::string command;
    const char* logged;     // the command bytes as the call log shows them
    uint32_t length_back;   // the reply length the library wrote back
  };
  const Case cases[] = {
      {"", std::string(1, kDmaStart), "11", 1},
      {"", std::string(1, kDmaStop), "10", 1},
      {"control_reply=A%20LONGER%20REPLY", std::string(1, kDmaStart), "11", 1},  // cut to the room
      {"control_reply=AB", std::string("\x11\x22\x33\x44", 4), "11223344", 2},   // shorter
      {"control_reply=", std::string(1, kDmaStop), "10", 0},
      {"control_reply=%00%FF", std::string("\x10\x00\x00", 3), "100000", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    Sim(c.settings);
    const std::string original = c.command;
    std::string caller = c.command;
    // Cleared for each case, so the log must hold exactly this one call.
    zenvar_sim::ClearCallLog();
    PiongCommand(0, caller);
    EXPECT_EQ(caller, original) << "the caller's text is never written";
    EXPECT_EQ(zenvar_sim::CallLog(), std::vector<std::string>{std::string("PIO_DMAPiongControl(0,") + c.logged + ")"});
    const zenvar_sim::ControlCall call = zenvar_sim::LastControlCall();
    EXPECT_EQ(call.command, original);
    EXPECT_EQ(call.command_length, original.size());
    EXPECT_EQ(call.length_in, original.size()) << "the length goes in as the command's length";
    EXPECT_EQ(call.length_out, c.length_back);
  }
}

// The code passes through untouched, including values with the top bit set such as 0x80000005.
TEST_F(PiongCommandTest, ReturnsTheLibrarysCodeUnchanged) {
  struct Case {
    const char* settings;
    uint64_t board;
    char command;
    bool start_first;
    uint32_t code;
  };
  const Case cases[] = {
      {"", 0, kDmaStop, false, 1229},  // stop while DMA is idle
      {"", 0, kDmaStop, true, 0},
      {"", 0, kDmaStart, false, 0},
      {"stop_answer=1229", 0, kDmaStop, true, 1229},
      {"stop_answer=0x80000005", 1, kDmaStop, false, 0x80000005u},
      {"start_answer=31", 0, kDmaStart, false, 31},
      {"", BoardIndex(-1), kDmaStop, false, 55},
      {"", 0, 0x12, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    // These cases start DMA on the same board first, so that the stop that follows meets a running
    // DMA rather than an idle one.
    if (c.start_first) {
      ASSERT_EQ(PiongCommand(c.board, std::string(1, kDmaStart)), 0u);
    }
    EXPECT_EQ(PiongCommand(c.board, std::string(1, c.command)), c.code);
  }
}

// CallResult reads the recorded last error only when ok is false; a recorded 0 is replaced by 31,
// so a failure never comes back as success.
TEST(CallResultTest, TurnsABoolIntoAnErrorCode) {
  struct Case {
    bool ok;
    uint32_t last_error;
    uint32_t code;
  };
  const Case cases[] = {
      {true, 0, 0},        {true, 995, 0},   // true ignores the last error
      {false, 995, 995},   {false, 5, 5},    {false, 18, 18},
      {false, 0x80000000u, 0x80000000u},     {false, 0, 31},  // none recorded
  };
  for (const Case& c : cases) {
    // Set before every call, so a last error left by an earlier case cannot carry into this one.
    platform::SetLastError(c.last_error);
    EXPECT_EQ(CallResult(c.ok), c.code) << c.ok << " " << c.last_error;
  }
}

}  // namespace
}  // namespace device
