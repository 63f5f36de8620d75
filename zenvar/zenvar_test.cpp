// Behaviour of the simulated board library through its C entry points and
// its test controls. Transfers use the program's own event and wait
// (platform::Event, platform::GetOverlappedResult) and the binding's
// PiongCommand, as the worker and run control do.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/binding.h"
#include "device/registers.h"
#include "device/zenvar.h"
#include "platform/overlapped.h"
#include "platform/sync.h"
#include "platform/test_support.h"
#include "zenvar/zenvar_sim.h"

#ifndef _WIN32
// The process environment; RunSelf copies every entry except ZENVAR_SIM and ZENVAR_TEST_CHILD into
// the child's environment, then appends its own values for those two.
extern char** environ;
#endif

namespace zenvar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ControlWordFor(8, false) gives the control word for eight single-ended channels, which most
// tests use. In the counter pattern, channel bits 20-22 then cycle through 0..7 from word to word.
constexpr uint32_t kSingleEnded8 = device::ControlWordFor(8, /*differential=*/false);
using device::kStartBits;
// The error GetOverlappedResult reports for a transfer that the stop command, BRD_Reset or
// Configure ended before it was full.
constexpr uint32_t kAborted = 995;
// RunSelf also uses it as the limit for a child process, which is killed once it runs longer than
// this.
constexpr auto kBound = std::chrono::seconds(10);  // every wait here ends within this

// Wraps one command character as the one-byte command string that device::PiongCommand sends.
std::string Cmd(char c) { return std::string(1, c); }

// Returns the library's answer to the start command. With default settings this is 0, and DMA is
// then running on that board.
uint32_t DmaStart(uint64_t board = 0) { return device::PiongCommand(board, Cmd(device::kDmaStart)); }
// Returns the library's answer to the stop command. By default this is 0 right after a start and
// 1229 when DMA was not running, as StopCommandAnswers checks.
uint32_t DmaStop(uint64_t board = 0) { return device::PiongCommand(board, Cmd(device::kDmaStop)); }

// Range and rate, then the start register and the control word with its
// start bits, as run control writes them (DMA start is separate).
void Arm(uint64_t board, uint32_t control_word, uint32_t range, double rate) {
  // Range codes 0 to 6 are accepted and higher ones answer 87. The code set here comes back in
  // bits 16-19 of every sample word.
  ADC_SetRange1(board, 0, 0xFFFFFFFF, range);
  ADC_SetRate(board, 0, rate);
  // The start register must be armed before the control word is written. If the control word with
  // start bits comes first, the board stays idle, as the "0x38 before 0x40" case below shows.
  PIO_Out32(board, device::kStartRegister, device::kStartArmed);
  // With DMA started and the start register armed, this write begins the conversions. Writing the
  // control word again without kStartBits stops them.
  PIO_Out32(board, device::kControlRegister, control_word | kStartBits);
}

// Starts DMA first and then arms, the order run control uses. A start answer other than 0 fails
// the assertion and skips the arming.
void StartRun(uint64_t board, uint32_t control_word, uint32_t range, double rate) {
  ASSERT_EQ(DmaStart(board), 0u);
  Arm(board, control_word, range, rate);
}

// One transfer: its buffer, its record and the record's event.
struct Transfer {
  // The buffer is pre-filled with fill so that tests can tell bytes the library wrote from bytes
  // it left alone. The record is tied to this transfer's own event, which WaitEnded waits on.
  explicit Transfer(uint32_t size_bytes, unsigned char fill = 0) : buffer(size_bytes, fill), size(size_bytes) {
    platform::AttachEvent(ov, event.Handle());
  }
  // Holds size bytes, and the library writes into its data while the transfer is outstanding. The
  // Transfer must therefore outlive the transfer, which the fixture's TearDown order ensures.
  std::vector<unsigned char> buffer;
  // The byte count handed to PIO_DMAPiongIn. It may be 0 or not a multiple of four; only whole
  // words are filled.
  uint32_t size;
  // Waited on in 5 ms steps by WaitEnded. Pending, not the event, decides whether the transfer has
  // ended.
  platform::Event event{false, false};
  // Starts zeroed. Tests read the completion status from it with platform::StatusOf, and read
  // InternalHigh as the byte count filled so far.
  PlatformOverlapped ov{};

  // memcpy reads word i in host byte order without an aligned load. i must be below Words().
  uint32_t Word(size_t i) const {
    uint32_t w;
    std::memcpy(&w, buffer.data() + 4 * i, 4);
    return w;
  }
  // Counts whole words only, so a size of 11 bytes gives 2 words and leaves a 3-byte tail.
  size_t Words() const { return size / 4; }
};

// The result of one ended transfer. error is GetLastError after a failed result and 0 after a
// successful one; bytes is the count the library reports.
struct Outcome {
  bool ok;
  uint32_t error;
  uint32_t bytes;
};

// Each test starts from the default settings. Every Transfer it makes stays owned by transfers_
// until TearDown, so no buffer is freed while the library may still write into it.
class ZenvarTest : public ::testing::Test {
 protected:
  // Restores the defaults and ends anything an earlier test left outstanding. The test stops at
  // once if the empty text were refused.
  void SetUp() override { ASSERT_TRUE(zenvar_sim::Configure("")); }

  // Ends every transfer before the buffers it writes into go away.
  void TearDown() override {
    // Must come before clearing transfers_: Configure ends every outstanding transfer as aborted,
    // and only after that may the buffers it was writing into be freed.
    zenvar_sim::Configure("");
    transfers_.clear();
  }

  // Applies settings text and stops the test on a malformed text, reporting the text together with
  // the library's message.
  void Sim(const std::string& text) {
    std::string error;
    ASSERT_TRUE(zenvar_sim::Configure(text, &error)) << text << ": " << error;
  }

  // Each Transfer sits behind its own unique_ptr, so the returned reference and the buffer address
  // stay valid while the vector grows.
  Transfer& Make(uint32_t size_bytes, unsigned char fill = 0) {
    transfers_.push_back(std::make_unique<Transfer>(size_bytes, fill));
    return *transfers_.back();
  }

  // Makes and queues a transfer; the library's answer goes to *code.
  Transfer& Queue(uint64_t board, uint32_t size_bytes, uint32_t* code = nullptr, unsigned char fill = 0) {
    Transfer& t = Make(size_bytes, fill);
    // The answer is 997 for a transfer that was queued and 87 for a bad argument or a refused one.
    // For an unknown board it is 55.
    const uint32_t c = PIO_DMAPiongIn(board, t.buffer.data(), t.size, &t.ov);
    if (code != nullptr) *code = c;
    return t;
  }

  // A transfer is pending from the moment it is queued until it is full, fails or is aborted.
  static bool Pending(const Transfer& t) { return platform::IsPending(t.ov); }

  // Waits until the transfer has ended, at most kBound (or the time given).
  static bool WaitEnded(Transfer& t, Clock::duration bound = kBound) {
    // Pending is checked again after every wait of at most 5 ms, so an end signalled between the
    // check and the wait costs at most 5 ms. At the deadline the result is false and the transfer
    // stays pending.
    const auto deadline = Clock::now() + bound;
    while (Pending(t)) {
      if (Clock::now() >= deadline) return false;
      t.event.Wait(5);
    }
    return true;
  }

  static Outcome Result(Transfer& t) {
    uint32_t bytes = 0;
    // Callers wait with WaitEnded first. Board 0's handle, kDeviceHandleBase + 0, is passed for
    // transfers on every board.
    const bool ok = platform::GetOverlappedResult(zenvar_sim::kDeviceHandleBase, &t.ov, &bytes, false);
    // error is taken only on failure, so a successful outcome always has error 0 whatever was last
    // set.
    return {ok, ok ? 0u : platform::GetLastError(), bytes};
  }

  // Queues count transfers of words words each, waits for all of them and
  // returns their words in order.
  std::vector<uint32_t> Collect(uint64_t board, size_t count, uint32_t words) {
    std::vector<Transfer*> queued;
    for (size_t i = 0; i < count; ++i) {
      uint32_t code = 0;
      queued.push_back(&Queue(board, words * 4, &code));
      // 997 is the answer for a transfer that was queued and is now outstanding.
      EXPECT_EQ(code, 997u);
    }
    std::vector<uint32_t> out;
    for (Transfer* t : queued) {
      // A transfer still pending at kBound fails this check, but its buffer is still read below.
      EXPECT_TRUE(WaitEnded(*t));
      const Outcome r = Result(*t);
      EXPECT_TRUE(r.ok) << r.error;
      for (size_t i = 0; i < t->Words(); ++i) out.push_back(t->Word(i));
    }
    return out;
  }

  // Owns every Transfer a test makes. It is cleared only after Configure in TearDown has ended all
  // transfers.
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

// ----- boards, names and IDs -----

TEST_F(ZenvarTest, BoardCountAndHighestIndex) {
  // One settings text, the highest index the library reports for it, and the first board index
  // that must answer 55.
  struct Case {
    const char* settings;
    int32_t highest;
    uint64_t first_missing;  // lowest index without a board
  };
  // By default there are two boards and the highest index is 1. The highest setting changes only
  // the reported index: with "boards=2;highest=4", 4 is reported but board 2 still answers 55. A
  // hex count such as 0x3 is accepted.
  const Case cases[] = {
      {"", 1, 2},
      {"boards=0", -1, 0},
      {"boards=1", 0, 1},
      {"boards=5", 4, 5},
      {"boards=0x3", 2, 3},
      {"highest=-1", -1, 2},
      {"boards=2;highest=4", 4, 2},
      {"highest=0", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    EXPECT_EQ(BRD_GetHighestBoardIndex(), c.highest);
    uint32_t id = 0;
    // Every index below first_missing answers 0, and first_missing itself answers 55. With
    // "boards=0" the first index, 0, already answers 55.
    for (uint64_t k = 0; k < c.first_missing; ++k) EXPECT_EQ(BRD_GetDeviceID(k, &id), 0u) << k;
    EXPECT_EQ(BRD_GetDeviceID(c.first_missing, &id), 55u);
  }
}

// With no settings, both default boards report names that are not empty, differ from each other,
// and have different device IDs that are not zero.
TEST_F(ZenvarTest, DefaultBoardsHaveDistinctNamesAndIds) {
  char name0[260], name1[260];
  uint32_t len0 = 260, len1 = 260, id0 = 0, id1 = 0;
  // The buffer size and *length are both 260. On return, length holds the count of name bytes
  // copied.
  ASSERT_EQ(BRD_GetNameA(0, 260, name0, &len0), 0u);
  ASSERT_EQ(BRD_GetNameA(1, 260, name1, &len1), 0u);
  ASSERT_EQ(BRD_GetDeviceID(0, &id0), 0u);
  ASSERT_EQ(BRD_GetDeviceID(1, &id1), 0u);
  EXPECT_GT(len0, 0u);
  EXPECT_GT(len1, 0u);
  // The names are compared by the returned length, because no terminating zero is written after
  // the copy.
  EXPECT_NE(std::string(name0, len0), std::string(name1, len1));
  EXPECT_NE(id0, id1);
  EXPECT_NE(id0, 0u);
}

TEST_F(ZenvarTest, UnknownBoardAnswers55Everywhere) {
  // The highest index reported is 3, but only boards 0 and 1 exist, so index 2 and 3 are reported
  // yet unknown.
  Sim("boards=2;highest=3");
  // BoardIndex(-1) wraps to the largest 64-bit value; the call log prints it as
  // 18446744073709551615. 1 << 40 checks an index far beyond any board count.
  const uint64_t unknown[] = {2, 3, device::BoardIndex(-1), uint64_t{1} << 40};
  for (uint64_t b : unknown) {
    SCOPED_TRACE(b);
    char name[260];
    uint32_t length = 260, id = 0;
    uintptr_t handle = 0;
    char command[1] = {0x10};
    uint32_t command_len = 1;
    Transfer& t = Make(16);
    EXPECT_EQ(BRD_GetNameA(b, 260, name, &length), 55u);
    EXPECT_EQ(BRD_GetDeviceID(b, &id), 55u);
    EXPECT_EQ(BRD_Reset(b), 55u);
    EXPECT_EQ(PIO_Out32(b, device::kDmaSizeRegister, device::kDmaSizeProbe), 55u);
    // PIO_In32 returns the register value rather than a code, so an unknown board reads 0 instead
    // of 55.
    EXPECT_EQ(PIO_In32(b, device::kDmaSizeRegister), 0u);
    EXPECT_EQ(ADC_SetRange1(b, 0, 0xFFFFFFFF, 1), 55u);
    EXPECT_EQ(ADC_SetRate(b, 0, 1000), 55u);
    EXPECT_EQ(PIO_PollForIRQ(b, 0), 55u);
    EXPECT_EQ(PIO_GetDeviceHandle(b, &handle), 55u);
    // A refused handle request leaves the handle at 0.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(PIO_DMAPiongIn(b, t.buffer.data(), t.size, &t.ov), 55u);
    // The refused transfer was never queued, so its record never becomes pending.
    EXPECT_FALSE(Pending(t));
    EXPECT_EQ(PIO_DMAPiongControl(b, command, 1, &command_len), 55u);
    // The binding's PiongCommand passes the library's 55 on unchanged.
    EXPECT_EQ(device::PiongCommand(b, Cmd(device::kDmaStop)), 55u);
  }
}

TEST_F(ZenvarTest, GetNameCopiesTheShortestOfNameBufferAndLength) {
  // Values use %XX hex escapes: %20 is a space, %3B ';', %3D '=', %25 '%', and %B1 a raw byte
  // above 0x7F. This is how a name can hold the separators of the settings text.
  Sim("name0=Board%20Zero;name1=A%3BB%3DC%25%B1");
  struct Case {
    uint64_t board;
    uint32_t buffer_size;
    uint32_t length_in;
    std::string expected;
  };
  // The copy is the smallest of the name length, the buffer size and *length on entry. "Board
  // Zero" has 10 bytes: a buffer of 4 gives "Boar", a length of 3 gives "Boa", and a buffer of 0
  // copies nothing.
  const Case cases[] = {
      {0, 260, 260, "Board Zero"},
      {0, 4, 260, "Boar"},
      {0, 260, 3, "Boa"},
      {0, 0, 260, ""},
      {0, 10, 10, "Board Zero"},
      {1, 260, 260, "A;B=C%\xB1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The '#' filler shows the first byte after the copied name.
    std::string buffer(300, '#');
    uint32_t length = c.length_in;
    ASSERT_EQ(BRD_GetNameA(c.board, c.buffer_size, buffer.data(), &length), 0u);
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(buffer.substr(0, length), c.expected);
    // The byte right after the copied bytes is still '#', even when the whole 10-byte name fills a
    // 10-byte buffer, so nothing is written beyond the copy, not even a terminating zero.
    EXPECT_EQ(buffer[length], '#') << "wrote past the name";
  }
}

TEST_F(ZenvarTest, NameIdAndNameErrorSettings) {
  // Settings with a board suffix apply to that board only. IDs take hex or decimal values, and
  // name_error1 makes board 1's name call answer 1168.
  Sim("boards=3;id0=0x1234;id2=77;name_error1=1168;name2=Third");
  uint32_t id = 0;
  ASSERT_EQ(BRD_GetDeviceID(0, &id), 0u);
  EXPECT_EQ(id, 0x1234u);
  ASSERT_EQ(BRD_GetDeviceID(2, &id), 0u);
  EXPECT_EQ(id, 77u);
  char name[260];
  uint32_t length = 260;
  EXPECT_EQ(BRD_GetNameA(1, 260, name, &length), 1168u);
  length = 260;
  ASSERT_EQ(BRD_GetNameA(2, 260, name, &length), 0u);
  EXPECT_EQ(std::string(name, length), "Third");
  length = 260;
  EXPECT_EQ(BRD_GetNameA(0, 260, name, &length), 0u) << "name_error1 is board 1's only";
}

// ----- registers and commands -----

TEST_F(ZenvarTest, DmaSizeRegisterReadsBackTheSetting) {
  struct Case {
    const char* settings;
    uint32_t written;
    uint32_t read;
  };
  // The value written is ignored and the register reads the dma_size setting, 0xF00 by default.
  // dma_size=256 reads back as 0x100, and dma_size=0 reads back 0 after 1 is written.
  const Case cases[] = {
      {"", 0xF00, 0xF00}, {"dma_size=0xFF", 0xF00, 0xFF}, {"dma_size=256", 0xF00, 0x100}, {"dma_size=0", 0x1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    EXPECT_EQ(PIO_Out32(0, device::kDmaSizeRegister, c.written), 0u);
    EXPECT_EQ(PIO_In32(0, device::kDmaSizeRegister), c.read);
    // Board 1 reads the same value: dma_size applies to every board.
    EXPECT_EQ(PIO_In32(1, device::kDmaSizeRegister), c.read);
  }
}

TEST_F(ZenvarTest, StopCommandAnswers) {
  struct Case {
    const char* settings;
    bool start_first;
    // The answers to three stop commands in a row, the first one after a start when start_first is
    // set.
    uint32_t first, second, third;  // three stops in a row (the first after a start, if any)
  };
  // By default a stop answers 0 when DMA was running and 1229 when it was not. stop_answer
  // replaces every answer; stop_answer_once replaces only the first, after which stop_answer or
  // the default applies, as in the 8, 21, 21 row.
  const Case cases[] = {
      {"", false, 1229, 1229, 1229},
      {"", true, 0, 1229, 1229},
      {"stop_answer=5", true, 5, 5, 5},
      {"stop_answer_once=7", true, 7, 1229, 1229},
      {"stop_answer_once=0", false, 0, 1229, 1229},
      {"stop_answer=21;stop_answer_once=8", false, 8, 21, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    if (c.start_first) {
      ASSERT_EQ(DmaStart(), 0u);
    }
    EXPECT_EQ(DmaStop(), c.first);
    // Whatever the answer, including 0 from stop_answer_once on an idle board, DMA is not running
    // afterwards.
    EXPECT_FALSE(zenvar_sim::GetStats(0).dma_running) << "a stop always stops DMA";
    EXPECT_EQ(DmaStop(), c.second);
    EXPECT_EQ(DmaStop(), c.third);
  }
}

TEST_F(ZenvarTest, StartCommandAnswersAndARefusedStartLeavesDmaStopped) {
  struct Case {
    const char* settings;
    uint32_t first, second;
    bool running_after_first, running_after_second;
  };
  // An answer other than 0 leaves DMA stopped. In the last row the first start runs DMA, and the
  // later answer of 31 does not stop the DMA that is already running.
  const Case cases[] = {
      {"", 0, 0, true, true},
      {"start_answer_once=9", 9, 0, false, true},
      {"start_answer=31", 31, 31, false, false},
      {"start_answer=31;start_answer_once=0", 0, 31, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    EXPECT_EQ(DmaStart(), c.first);
    EXPECT_EQ(zenvar_sim::GetStats(0).dma_running, c.running_after_first);
    EXPECT_EQ(DmaStart(), c.second);
    EXPECT_EQ(zenvar_sim::GetStats(0).dma_running, c.running_after_second);
    // A start on board 0 never starts DMA on board 1.
    EXPECT_FALSE(zenvar_sim::GetStats(1).dma_running) << "board 1 untouched";
  }
}

TEST_F(ZenvarTest, ControlCommandOtherThanStopOrStartIsInvalid) {
  // Any first byte other than the start and stop commands answers 1, whatever bytes follow it.
  const char commands[] = {0x00, 0x12, 0x7F, static_cast<char>(0x90)};
  for (char op : commands) {
    char buffer[4] = {op, 'x', 'y', 'z'};
    uint32_t length = 4;
    EXPECT_EQ(PIO_DMAPiongControl(0, buffer, 4, &length), 1u) << int(op);
    EXPECT_FALSE(zenvar_sim::GetStats(0).dma_running);
  }
  uint32_t length = 0;
  char empty[1] = {0x11};
  // With a command length of 0, the byte 0x11 in the buffer is not read as a command: the answer
  // is 1 and DMA stays stopped.
  EXPECT_EQ(PIO_DMAPiongControl(0, empty, 0, &length), 1u) << "no command byte";
  EXPECT_FALSE(zenvar_sim::GetStats(0).dma_running);
}

TEST_F(ZenvarTest, ControlReplyStaysWithinTheLengthOffered) {
  struct Case {
    const char* settings;
    uint32_t command_length;
    uint32_t length_in;
    // The reply lands at the start of the command buffer. *length returns its size, cut to the
    // length offered on entry.
    std::string reply;  // what lands at the start of the buffer
  };
  // By default the buffer keeps its command byte and length 1 comes back. With control_reply=OKAY,
  // an offered length of 2 gives "OK" and 6 gives all four bytes; an empty reply returns length 0.
  const Case cases[] = {
      {"", 1, 1, "\x11"},
      {"control_reply=OKAY", 1, 1, "O"},
      {"control_reply=OKAY", 6, 6, "OKAY"},
      {"control_reply=OKAY", 6, 2, "OK"},
      {"control_reply=", 3, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + std::to_string(c.command_length));
    Sim(c.settings);
    std::string buffer(16, '#');
    buffer[0] = 0x11;
    uint32_t length = c.length_in;
    ASSERT_EQ(PIO_DMAPiongControl(0, buffer.data(), c.command_length, &length), 0u);
    EXPECT_EQ(length, c.reply.size());
    EXPECT_EQ(buffer.substr(0, length), c.reply);
    // Bytes past command_length must still be '#', so a reply never reaches beyond the command's
    // own bytes.
    EXPECT_EQ(buffer.substr(c.command_length), std::string(16 - c.command_length, '#')) << "wrote past the command";
  }
}

TEST_F(ZenvarTest, DeviceHandle) {
  Sim("boards=3");
  uintptr_t h0 = 0, h1 = 0, h2 = 0;
  // Every board gets its own handle, which is not zero: kDeviceHandleBase + k.
  ASSERT_EQ(PIO_GetDeviceHandle(0, &h0), 0u);
  ASSERT_EQ(PIO_GetDeviceHandle(1, &h1), 0u);
  ASSERT_EQ(PIO_GetDeviceHandle(2, &h2), 0u);
  EXPECT_NE(h0, 0u);
  EXPECT_NE(h0, h1);
  EXPECT_NE(h1, h2);
  // PIO_PollForIRQ answers 0 for a board that exists.
  EXPECT_EQ(PIO_PollForIRQ(0, 0), 0u);

  // Each code, including one with the top bit set, comes back unchanged from PIO_GetDeviceHandle,
  // with the handle left at 0.
  const uint32_t codes[] = {5, 1167, 0x80000001u};
  for (uint32_t code : codes) {
    Sim("handle_error=" + std::to_string(code));
    uintptr_t h = 0;
    EXPECT_EQ(PIO_GetDeviceHandle(0, &h), code);
    EXPECT_EQ(h, 0u);
  }
}

TEST_F(ZenvarTest, RangeCodeOutsideTheBoardsRangesIsRefused) {
  // Codes 0 to 6 are accepted; 7 and above, up to 0xFFFFFFFF, answer 87.
  EXPECT_EQ(ADC_SetRange1(0, 0, 0xFFFFFFFF, 0), 0u);
  EXPECT_EQ(ADC_SetRange1(0, 0, 0xFFFFFFFF, 6), 0u);
  EXPECT_EQ(ADC_SetRange1(0, 0, 0xFFFFFFFF, 7), 87u);
  EXPECT_EQ(ADC_SetRange1(0, 0, 0xFFFFFFFF, 0xFFFFFFFF), 87u);
}

TEST_F(ZenvarTest, CallLogRecordsEveryCallButTransfers) {
  // The log is cleared first so that only the calls below are compared.
  zenvar_sim::ClearCallLog();
  BRD_GetHighestBoardIndex();
  char name[260];
  uint32_t length = 260, id = 0;
  // The buffer size 260 appears in the log as 0x104.
  BRD_GetNameA(1, 260, name, &length);
  BRD_GetDeviceID(1, &id);
  BRD_Reset(0);
  PIO_Out32(0, device::kDmaSizeRegister, device::kDmaSizeProbe);
  PIO_In32(0, device::kDmaSizeRegister);
  ADC_SetRange1(0, 0, 0xFFFFFFFF, 1);
  ADC_SetRate(0, 0, 100000);
  // The rate is printed with %g, so 100000 and 2.5 appear as written, with no trailing zeros.
  ADC_SetRate(0, 0, 2.5);
  PIO_PollForIRQ(0, 0);
  // DmaStop appears in the log as a control call with its one command byte, 10.
  DmaStop();
  uintptr_t handle = 0;
  PIO_GetDeviceHandle(0, &handle);
  Transfer& t = Make(16);
  // PIO_DMAPiongIn is the one call left out of the log; Stats counts it instead.
  PIO_DMAPiongIn(0, t.buffer.data(), t.size, &t.ov);
  // A call for an unknown board is logged all the same, and its two command bytes print as 11AB.
  device::PiongCommand(device::BoardIndex(-1), std::string("\x11\xAB", 2));
  // kSingleEnded8 | kStartBits is logged as 0x3FCEE, in upper-case hex like every 32-bit value.
  PIO_Out32(0, device::kControlRegister, kSingleEnded8 | kStartBits);
  const std::vector<std::string> expected = {
      "BRD_GetHighestBoardIndex()",
      "BRD_GetNameA(1,0x104)",
      "BRD_GetDeviceID(1)",
      "BRD_Reset(0)",
      "PIO_Out32(0,0x20,0xF00)",
      "PIO_In32(0,0x20)",
      "ADC_SetRange1(0,0x0,0xFFFFFFFF,0x1)",
      "ADC_SetRate(0,0x0,100000)",
      "ADC_SetRate(0,0x0,2.5)",
      "PIO_PollForIRQ(0,0x0)",
      "PIO_DMAPiongControl(0,10)",
      "PIO_GetDeviceHandle(0)",
      "PIO_DMAPiongControl(18446744073709551615,11AB)",
      "PIO_Out32(0,0x38,0x3FCEE)",
  };
  EXPECT_EQ(zenvar_sim::CallLog(), expected);
  zenvar_sim::ClearCallLog();
  EXPECT_TRUE(zenvar_sim::CallLog().empty());
}

// The log holds 100000 entries. With 100005 calls, those with arguments 0 to 4 are dropped, the
// first kept is 0x5, and the last is 100004, which is 0x186A4.
TEST_F(ZenvarTest, CallLogKeepsTheLatestHundredThousand) {
  zenvar_sim::ClearCallLog();
  // The log text is larger than CallLog's first 4096-byte buffer, so the wrapper asks again with
  // the size the library reports.
  for (uint32_t i = 0; i < 100005; ++i) PIO_PollForIRQ(0, i);
  const std::vector<std::string> log = zenvar_sim::CallLog();
  ASSERT_EQ(log.size(), 100000u);
  // The oldest entries are the ones dropped, so the front is the sixth call.
  EXPECT_EQ(log.front(), "PIO_PollForIRQ(0,0x5)");
  EXPECT_EQ(log.back(), "PIO_PollForIRQ(0,0x186A4)");
  zenvar_sim::ClearCallLog();
}

// ----- when conversions run -----

TEST_F(ZenvarTest, ConversionsRunOnlyAfterDmaStartAndBothRegisterWrites) {
  // kArm40 and kDisarm40 write the start register at 0x40; kStart38 and kPlain38 write the control
  // register at 0x38, with and without start bits.
  enum Step { kDma, kArm40, kDisarm40, kStart38, kPlain38, kStop, kReset };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool converting;
  };
  // Conversions need DMA started, the start register armed, and then the control word with start
  // bits, with DMA allowed to come last. Any later disarm, plain control word, stop command or
  // reset ends them. Restarting DMA alone does not bring them back, but writing the control word
  // with start bits again does.
  const Case cases[] = {
      {"nothing", {}, false},
      {"DMA only", {kDma}, false},
      {"DMA and 0x40", {kDma, kArm40}, false},
      {"DMA and 0x38", {kDma, kStart38}, false},
      {"0x38 before 0x40", {kDma, kStart38, kArm40}, false},
      {"registers without DMA", {kArm40, kStart38}, false},
      {"the run control order", {kDma, kArm40, kStart38}, true},
      {"DMA started after the registers", {kArm40, kStart38, kDma}, true},
      {"then 0x40 = 0", {kDma, kArm40, kStart38, kDisarm40}, false},
      {"then 0x38 without start bits", {kDma, kArm40, kStart38, kPlain38}, false},
      {"then the DMA stop command", {kDma, kArm40, kStart38, kStop}, false},
      {"then DMA restarted", {kDma, kArm40, kStart38, kStop, kDma}, false},
      {"then reset", {kDma, kArm40, kStart38, kReset}, false},
      {"stopped and started again", {kDma, kArm40, kStart38, kPlain38, kStart38}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the defaults, so nothing carries over from the case before.
    Sim("");
    // Range and rate are set in every case, so the only thing that changes between cases is the
    // step list.
    ADC_SetRange1(0, 0, 0xFFFFFFFF, 1);
    ADC_SetRate(0, 0, 100000);
    for (Step s : c.steps) {
      switch (s) {
        case kDma: DmaStart(); break;
        case kArm40: PIO_Out32(0, device::kStartRegister, device::kStartArmed); break;
        case kDisarm40: PIO_Out32(0, device::kStartRegister, 0); break;
        case kStart38: PIO_Out32(0, device::kControlRegister, kSingleEnded8 | kStartBits); break;
        case kPlain38: PIO_Out32(0, device::kControlRegister, kSingleEnded8); break;
        case kStop: DmaStop(); break;
        case kReset: BRD_Reset(0); break;
      }
    }
    // The count is read before the sleep so that only the next 20 ms are measured. At 100 kHz that
    // makes about 2000 conversions, and the check asks only for more than 500.
    const uint64_t before = zenvar_sim::GetStats(0).conversions;
    std::this_thread::sleep_for(milliseconds(20));
    const zenvar_sim::Stats s = zenvar_sim::GetStats(0);
    EXPECT_EQ(s.converting, c.converting);
    if (c.converting) {
      EXPECT_GT(s.conversions, before + 500) << "20 ms at 100 kHz";
    } else {
      EXPECT_EQ(s.conversions, before);
    }
    // Steps aimed at board 0 never start conversions on board 1.
    EXPECT_FALSE(zenvar_sim::GetStats(1).converting) << "board 1 untouched";
  }
}

TEST_F(ZenvarTest, RateOfZeroNegativeOrNotANumberMakesNoConversions) {
  // NaN and infinity are included along with 0 and a negative rate.
  const double rates[] = {0.0, -1000.0, std::nan(""), INFINITY};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    Sim("");
    // The full start sequence still runs, but no conversion is ever made, so the queued transfer
    // never fills.
    StartRun(0, kSingleEnded8, 1, rate);
    Transfer& t = Queue(0, 64);
    std::this_thread::sleep_for(milliseconds(30));
    const zenvar_sim::Stats s = zenvar_sim::GetStats(0);
    EXPECT_EQ(s.conversions, 0u);
    EXPECT_FALSE(s.converting);
    EXPECT_TRUE(Pending(t));
  }
}

TEST_F(ZenvarTest, TransferQueuedWhileDmaStoppedWaitsForTheStart) {
  // The counter pattern makes the low 16 bits of each word equal to the number of its conversion
  // in the run.
  Sim("pattern=counter");
  ADC_SetRange1(0, 0, 0xFFFFFFFF, 2);
  ADC_SetRate(0, 0, 100000);
  uint32_t code = 0;
  // A transfer of 400 words is queued while DMA is stopped. It is accepted with 997 and stays
  // outstanding.
  Transfer& t = Queue(0, 400 * 4, &code);
  ASSERT_EQ(code, 997u);
  EXPECT_TRUE(Pending(t));
  PIO_Out32(0, device::kStartRegister, device::kStartArmed);
  PIO_Out32(0, device::kControlRegister, kSingleEnded8 | kStartBits);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Pending(t)) << "conversions need the DMA start";
  EXPECT_EQ(zenvar_sim::GetStats(0).outstanding, 1u);
  // Once DMA starts, the armed registers begin the conversions and the transfer fills.
  ASSERT_EQ(DmaStart(), 0u);
  ASSERT_TRUE(WaitEnded(t));
  const Outcome r = Result(t);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 1600u);
  // The first word is conversion 0, so nothing made before the DMA start is in the stream.
  EXPECT_EQ(t.Word(0) & 0xFFFF, 0u) << "the stream starts with the conversions";
  EXPECT_EQ(t.Word(399) & 0xFFFF, 399u);
}

// ----- transfers -----

TEST_F(ZenvarTest, TransfersCompleteInQueueOrder) {
  Sim("pattern=counter");
  // At 5000 conversions per second, the 8000-byte transfer's 2000 words take about 400 ms.
  StartRun(0, kSingleEnded8, 1, 5000);
  // A long transfer (400 ms of conversions), then short ones, two of them
  // holding no whole word: none of those may end before the long one.
  std::vector<Transfer*> queued;
  // The 0-byte and 3-byte transfers hold no whole word. Their position in the queue still decides
  // when they end.
  const uint32_t sizes[] = {8000, 0, 3, 160, 1600};
  for (uint32_t size : sizes) queued.push_back(&Queue(0, size));
  std::this_thread::sleep_for(milliseconds(30));
  // After 30 ms the first transfer holds about 150 words, so none of the five has ended yet.
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_TRUE(Pending(*queued[i])) << i;
  // Looking from the newest to the oldest, a transfer seen ended with an
  // older one still pending is out of order.
  std::vector<size_t> order;
  bool out_of_order = false;
  const auto deadline = Clock::now() + kBound;
  // Polls every 200 µs, recording each transfer when it is first seen ended and checking at every
  // pass that no newer one has ended ahead of an older one.
  while (order.size() < queued.size() && Clock::now() < deadline) {
    bool newer_ended = false;
    for (size_t i = queued.size(); i-- > 0;) {
      const bool ended = !Pending(*queued[i]);
      if (newer_ended && !ended) out_of_order = true;
      newer_ended = newer_ended || ended;
    }
    for (size_t i = 0; i < queued.size(); ++i) {
      const bool seen = std::find(order.begin(), order.end(), i) != order.end();
      if (!seen && !Pending(*queued[i])) order.push_back(i);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  uint32_t next = 0;
  for (Transfer* t : queued) {
    const Outcome r = Result(*t);
    EXPECT_TRUE(r.ok);
    // The byte count equals the size even for the 3-byte transfer, which received no word.
    EXPECT_EQ(r.bytes, t->size);
    // The counter goes on unbroken across transfers. The two transfers with no whole word take no
    // conversion, so the total is 2000 + 40 + 400 = 2440.
    for (size_t i = 0; i < t->Words(); ++i) EXPECT_EQ(t->Word(i) & 0xFFFF, (next++) & 0xFFFF);
  }
  EXPECT_EQ(next, 2440u);
  // All five were outstanding at once.
  EXPECT_EQ(zenvar_sim::GetStats(0).max_outstanding, 5u);
}

TEST_F(ZenvarTest, StopCommandEndsEveryOutstandingTransferAsAborted) {
  struct Case {
    const char* name;
    const char* settings;
    bool running;
    uint32_t answer;
  };
  // The answer follows the stop rules of StopCommandAnswers. In every case all four transfers end
  // as aborted.
  const Case cases[] = {
      {"running", "", true, 0},
      {"idle", "", false, 1229},
      {"running, answer configured", "stop_answer=1229", true, 1229},
      {"idle, answer configured", "stop_answer_once=0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim(c.settings);
    // When running, about 200 words arrive in the 20 ms below at 10000 conversions per second. All
    // of them go into the first transfer of 100000 words.
    if (c.running) StartRun(0, kSingleEnded8, 1, 10000);
    std::vector<Transfer*> queued;
    // Each transfer holds 100000 words, far more than arrive, so every one is still outstanding at
    // the stop.
    for (int i = 0; i < 4; ++i) queued.push_back(&Queue(0, 100000 * 4));
    if (c.running) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(DmaStop(), c.answer);
    // Ended by the time the command returns, not later.
    uint32_t filled = 0;
    for (Transfer* t : queued) {
      EXPECT_FALSE(Pending(*t));
      const Outcome r = Result(*t);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, kAborted);
      // An aborted transfer reports only whole words, and fewer bytes than its size.
      EXPECT_EQ(r.bytes % 4, 0u);
      EXPECT_LT(r.bytes, t->size);
      filled += r.bytes;
    }
    if (c.running) {
      // InternalHigh holds the first transfer's filled byte count, the same value the outcome
      // reports.
      EXPECT_GT(queued[0]->ov.InternalHigh, 0u) << "the first had words";
      EXPECT_EQ(filled, queued[0]->ov.InternalHigh) << "the others had none";
    } else {
      EXPECT_EQ(filled, 0u);
    }
    const zenvar_sim::Stats s = zenvar_sim::GetStats(0);
    EXPECT_EQ(s.outstanding, 0u);
    EXPECT_EQ(s.transfers_completed, 4u);
    // words_delivered counts the same words, four bytes each.
    EXPECT_EQ(s.words_delivered * 4, filled);
  }
}

TEST_F(ZenvarTest, ResetAndConfigureEndOutstandingTransfersAsAborted) {
  // Only board 0 runs. Transfer b, on board 1 with DMA stopped, stays outstanding.
  StartRun(0, kSingleEnded8, 1, 1000);
  Transfer& a = Queue(0, 4000);
  Transfer& b = Queue(1, 4000);
  // The reset ends board 0's transfer as aborted and stops its DMA and conversions.
  EXPECT_EQ(BRD_Reset(0), 0u);
  EXPECT_FALSE(Pending(a));
  EXPECT_EQ(Result(a).error, kAborted);
  EXPECT_TRUE(Pending(b)) << "board 1 is not reset";
  const zenvar_sim::Stats s = zenvar_sim::GetStats(0);
  EXPECT_FALSE(s.dma_running);
  EXPECT_FALSE(s.converting);
  // Configure then ends the outstanding transfer on board 1 too.
  Sim("");
  EXPECT_FALSE(Pending(b));
  EXPECT_EQ(Result(b).error, kAborted);
}

TEST_F(ZenvarTest, SizeNotAMultipleOfFourLeavesTheTailUntouched) {
  Sim("pattern=counter;unpaced=1");
  StartRun(0, kSingleEnded8, 1, 1000);
  // For size 11, words 0 and 1 are written and bytes 8 to 10 keep 0xAB. Sizes 0 and 3 write
  // nothing at all.
  const uint32_t sizes[] = {0, 3, 9, 10, 11};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    uint32_t code = 0;
    Transfer& t = Queue(0, size, &code, 0xAB);
    ASSERT_EQ(code, 997u);
    ASSERT_TRUE(WaitEnded(t));
    const Outcome r = Result(t);
    EXPECT_TRUE(r.ok);
    // The byte count reported is the full size, tail bytes included.
    EXPECT_EQ(r.bytes, size);
    for (uint32_t i = size / 4 * 4; i < size; ++i) EXPECT_EQ(t.buffer[i], 0xAB) << i;
    // A counter word has bits 23-31 clear, so a written word never equals the fill 0xABABABAB.
    for (uint32_t i = 0; i < size / 4; ++i) EXPECT_NE(t.Word(i), 0xABABABABu);
  }
}

TEST_F(ZenvarTest, AnEngineThatWakesLateLosesNoWordWhileTransfersAreRequeuedAtOnce) {
  // 100 ms late at 10000 conversions/s: 1000 words made while the library's
  // own thread waits, more than the three other transfers (300) and the
  // FIFO (100) hold. A board completes its transfers on time whatever the
  // host does, so a worker that requeues at once loses nothing.
  Sim("pattern=counter;fifo_words=100;engine_late_ms=100");
  // The four-transfer ring is fed in queue order. Each ended transfer is requeued at once at the
  // back, and 60 completions check 6000 words in order.
  StartRun(0, kSingleEnded8, 1, 10000);
  std::vector<Transfer*> ring;
  for (int i = 0; i < 4; ++i) ring.push_back(&Queue(0, 400));
  uint32_t next = 0;
  for (int done = 0; done < 60; ++done) {
    Transfer* t = ring.front();
    ring.erase(ring.begin());
    ASSERT_TRUE(WaitEnded(*t)) << done;
    ASSERT_TRUE(Result(*t).ok) << done;
    for (size_t i = 0; i < t->Words(); ++i) ASSERT_EQ(t->Word(i) & 0xFFFF, (next++) & 0xFFFF) << done << "," << i;
    ring.push_back(&Queue(0, 400));
  }
  const zenvar_sim::Stats stats = zenvar_sim::GetStats(0);
  EXPECT_EQ(stats.words_dropped, 0u);
  // The engine's lateness is recorded from the board's last reset. The check allows 10 ms below
  // the 100 ms set, for timer slack.
  EXPECT_GE(stats.engine_late_max_us, 90000u);
  EXPECT_GT(stats.fifo_max_words, 100u) << "the words made while the engine slept wait beyond the FIFO's size";
  // DMA is still running here, so the stop answers 0.
  ASSERT_EQ(DmaStop(), 0u);
}

TEST_F(ZenvarTest, UnpacedWordsEndsTheRunsConversionsAfterThatMany) {
  // 10 words into transfers of 4: two fill, the third gets 2 and waits for
  // conversions that never come, until the stop command ends it.
  Sim("pattern=counter;unpaced=1;unpaced_words=10");
  StartRun(0, kSingleEnded8, 1, 1000);
  Transfer& a = Queue(0, 16);
  Transfer& b = Queue(0, 16);
  Transfer& c = Queue(0, 16);
  // a gets conversions 0 to 3 and b gets 4 to 7. c receives 8 and 9 and then waits.
  ASSERT_TRUE(WaitEnded(a));
  ASSERT_TRUE(WaitEnded(b));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Pending(c));
  // Exactly 10 conversions were made, even after 50 ms more.
  EXPECT_EQ(zenvar_sim::GetStats(0).conversions, 10u);
  ASSERT_EQ(DmaStop(), 0u);
  ASSERT_TRUE(WaitEnded(c));
  EXPECT_EQ(Result(c).error, kAborted);
  // The aborted transfer reports the 8 bytes of its two words.
  EXPECT_EQ(Result(c).bytes, 8u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.Word(i) & 0xFFFF, i);
    EXPECT_EQ(b.Word(i) & 0xFFFF, 4 + i);
  }
  EXPECT_EQ(c.Word(1) & 0xFFFF, 9u);
  // A new run makes its own 10.
  StartRun(0, kSingleEnded8, 1, 1000);
  Transfer& d = Queue(0, 40);
  ASSERT_TRUE(WaitEnded(d));
  EXPECT_TRUE(Result(d).ok);
  EXPECT_EQ(d.Word(9) & 0xFFFF, 9u);
}

TEST_F(ZenvarTest, BadTransferArgumentsAreRefused) {
  // The accepted transfer must still be outstanding at the second call
  // whatever time passes between them: the call that starts the
  // conversions is itself slow under an emulator (the wave's table, tens of
  // milliseconds, on the run's clock). It is, on a board whose DMA is
  // stopped, on one with DMA and no conversions, and with a transfer of
  // 16384 words at one conversion a second.
  struct Row {
    const char* name;
    bool dma;
    bool conversions;
  };
  const Row rows[] = {
      {"DMA stopped", false, false},
      {"DMA running, no conversions", true, false},
      {"converting", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sim("");
    if (r.conversions) {
      // At one conversion per second, the 0x10000-byte transfer (16384 words) stays outstanding
      // for hours.
      StartRun(0, kSingleEnded8, 1, 1);
    } else if (r.dma) {
      ASSERT_EQ(DmaStart(0), 0u);
    }
    Transfer& t = Make(0x10000);
    // A null record answers 87 and queues nothing.
    EXPECT_EQ(PIO_DMAPiongIn(0, t.buffer.data(), t.size, nullptr), 87u);
    // A null buffer answers 87 as well.
    EXPECT_EQ(PIO_DMAPiongIn(0, nullptr, 64, &t.ov), 87u);
    ASSERT_EQ(PIO_DMAPiongIn(0, t.buffer.data(), t.size, &t.ov), 997u);
    // Queuing the record that is already outstanding answers 87. Only the first call counts in
    // transfers_accepted and outstanding.
    EXPECT_EQ(PIO_DMAPiongIn(0, t.buffer.data(), t.size, &t.ov), 87u) << "the same record twice";
    EXPECT_TRUE(Pending(t)) << "the refused call leaves the outstanding transfer as it was";
    const zenvar_sim::Stats stats = zenvar_sim::GetStats(0);
    EXPECT_EQ(stats.transfers_accepted, 1u);
    EXPECT_EQ(stats.outstanding, 1u);
  }
}

// ----- fault settings of transfers -----

TEST_F(ZenvarTest, AcceptCode) {
  const struct {
    const char* settings;
    uint32_t answer;
  } cases[] = {{"unpaced=1", 997}, {"unpaced=1;accept_code=0", 0}, {"unpaced=1;accept_code=997", 997}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    StartRun(0, kSingleEnded8, 1, 1000);
    // The code starts at 1, so a code left unwritten would show.
    uint32_t code = 1;
    Transfer& t = Queue(0, 64, &code);
    EXPECT_EQ(code, c.answer);
    ASSERT_TRUE(WaitEnded(t));
    // Whatever answer the accept gives, the transfer still ends successfully.
    EXPECT_TRUE(Result(t).ok);
  }
}

TEST_F(ZenvarTest, RefuseAfter) {
  struct Case {
    const char* settings;
    uint32_t accepted;
    uint32_t code;
  };
  // After refuse_after accepted transfers, each further call answers refuse_code, 87 by default.
  // refuse_code set alone refuses nothing, so all six are accepted.
  const Case cases[] = {
      {"refuse_after=0", 0, 87},
      {"refuse_after=2", 2, 87},
      {"refuse_after=3;refuse_code=1450", 3, 1450},
      {"refuse_code=1450", 6, 0},  // a code alone refuses nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Sim(c.settings);
    // At 10 conversions per second, a 64-byte transfer's 16 words take 1.6 s, so the accepted ones
    // are still pending when checked.
    StartRun(0, kSingleEnded8, 1, 10);  // slow enough that accepted ones stay pending
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t code = 0;
      Transfer& t = Queue(0, 64, &code);
      if (i < c.accepted) {
        EXPECT_EQ(code, 997u) << i;
        EXPECT_TRUE(Pending(t));
      } else {
        EXPECT_EQ(code, c.code) << i;
        EXPECT_FALSE(Pending(t)) << "a refused record is not touched";
      }
    }
    EXPECT_EQ(zenvar_sim::GetStats(0).transfers_accepted, c.accepted);
    // A reset starts the count again, as at every Go.
    BRD_Reset(0);
    // With all six accepted there is nothing further to refuse, so the reset is not checked.
    if (c.accepted < 6) {
      uint32_t code = 0;
      Queue(0, 64, &code);
      // After the reset the count starts from zero: with refuse_after=2 the next transfer is
      // accepted again, while refuse_after=0 still refuses it.
      EXPECT_EQ(code, c.accepted > 0 ? 997u : c.code);
    }
  }
}

// fail_after and short_after: the transfer after the first good ones ends
// with failure (a short one holding fewer words, the rest of its buffer
// untouched); every other one succeeds, and every conversion reaches a
// buffer once, in order.
TEST_F(ZenvarTest, FailAfterAndShortAfterEndOneTransferAndLoseNoWord) {
  struct Case {
    const char* settings;
    uint32_t good;    // transfers before the failing one
    uint32_t error;   // the code GetOverlappedResult reports for it
    uint32_t status;  // the completion status in Internal
    uint32_t words;   // words it holds (64: its whole buffer)
  };
  // Codes up to 0xFFFF travel as Windows carries them; a larger one as a
  // customer status, reported as that status.
  const Case cases[] = {
      {"fail_after=0", 0, 1117, 0xC007045Du, 64},
      {"fail_after=2", 2, 1117, 0xC007045Du, 64},
      {"fail_after=1;fail_code=0", 1, 0, 0xC0070000u, 64},
      {"fail_after=3;fail_code=18", 3, 18, 0xC0070012u, 64},
      {"fail_after=1;fail_code=757", 1, 757, 0xC00702F5u, 64},
      {"fail_after=0;fail_code=0xE0000005", 0, 0xE0000005u, 0xE0000005u, 64},
      {"fail_after=0;fail_code=0x80000000", 0, 0xE0000000u, 0xE0000000u, 64},
      {"short_after=0", 0, 18, 0xC0070012u, 32},
      {"short_after=2;short_code=757", 2, 757, 0xC00702F5u, 32},
      {"short_after=1;short_words=5", 1, 18, 0xC0070012u, 5},
      {"short_after=1;short_words=0;short_code=757", 1, 757, 0xC00702F5u, 0},
      {"short_after=0;short_words=1000", 0, 18, 0xC0070012u, 64},  // never more than the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The case's own settings come first, then unpaced and the counter pattern.
    Sim(std::string(c.settings) + ";unpaced=1;pattern=counter");
    StartRun(0, kSingleEnded8, 1, 1000);
    std::vector<uint32_t> words;
    // good + 2 transfers: the good ones, the failing one, and one more to show that the stream
    // goes on.
    for (uint32_t i = 0; i < c.good + 2; ++i) {
      // The 0xEE fill marks words that were not filled.
      Transfer& t = Queue(0, 256, nullptr, 0xEE);
      ASSERT_TRUE(WaitEnded(t));
      const Outcome r = Result(t);
      const uint32_t filled = i == c.good ? c.words : 64;
      EXPECT_EQ(r.bytes, filled * 4) << i;
      if (i == c.good) {
        EXPECT_FALSE(r.ok) << i;
        EXPECT_EQ(r.error, c.error) << i;
        // StatusOf reads the completion status stored in the record.
        EXPECT_EQ(platform::StatusOf(t.ov), c.status);
        // CallResult is expected to give the reported error, or 31 when that error is 0, as with
        // fail_code=0.
        EXPECT_EQ(device::CallResult(r.ok), c.error == 0 ? 31u : c.error);
      } else {
        EXPECT_TRUE(r.ok) << i << " (only one transfer fails)";
      }
      for (uint32_t k = 0; k < filled; ++k) words.push_back(t.Word(k));
      // The words not filled keep what the buffer held.
      for (uint32_t k = filled; k < t.Words(); ++k) ASSERT_EQ(t.Word(k), 0xEEEEEEEEu) << k;
    }
    // The stream goes on in the next transfer: every conversion once, in order.
    for (size_t k = 0; k < words.size(); ++k) ASSERT_EQ(words[k] & 0xFFFF, k) << k;
  }
}

TEST_F(ZenvarTest, IgnoredStopCommandEndsNothing) {
  Sim("stop_ignored=1");
  std::vector<Transfer*> queued;
  for (int i = 0; i < 2; ++i) queued.push_back(&Queue(0, 4096));
  // The board is idle, so the stop answers 1229 as usual but leaves both transfers outstanding.
  EXPECT_EQ(DmaStop(), 1229u);
  for (Transfer* t : queued) EXPECT_TRUE(Pending(*t));
  // A running board keeps running through it.
  StartRun(0, kSingleEnded8, 1, 1e6);
  // The stop answers 0 as on a running board, yet DMA keeps running.
  EXPECT_EQ(DmaStop(), 0u);
  EXPECT_TRUE(zenvar_sim::GetStats(0).dma_running);
  for (Transfer* t : queued) {
    ASSERT_TRUE(WaitEnded(*t));
    EXPECT_TRUE(Result(*t).ok);
  }
}

TEST_F(ZenvarTest, CompletionDelay) {
  struct Case {
    uint32_t delay_ms;
  };
  // Each delay is measured from the moment the transfer was queued until it ended.
  const Case cases[] = {{0}, {300}, {600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    Sim("unpaced=1;completion_delay_ms=" + std::to_string(c.delay_ms));
    StartRun(0, kSingleEnded8, 1, 1000);
    const auto start = Clock::now();
    Transfer& t = Queue(0, 4096);
    // Delays under 100 ms are not checked while pending, since the transfer may already have ended
    // by the 50 ms check.
    if (c.delay_ms >= 100) {
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_TRUE(Pending(t)) << "full, but waiting for its delay";
      // All 1024 words are already in the buffer; only the end of the transfer waits for the
      // delay.
      EXPECT_EQ(zenvar_sim::GetStats(0).words_delivered, 1024u);
    }
    ASSERT_TRUE(WaitEnded(t));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(Result(t).ok);
    EXPECT_GE(took, static_cast<long>(c.delay_ms));
    // The delay is the lower bound, and an extra second is allowed for a slow host.
    EXPECT_LT(took, static_cast<long>(c.delay_ms) + 1000);
  }
}

// ----- the sample words -----

TEST_F(ZenvarTest, ChannelAndRangeBitsFollowTheControlWord) {
  struct Case {
    uint32_t control_word;
    uint32_t range;
    uint32_t channels;
  };
  // Each channel count comes with a different range code, so a wrong field in the word shows. A
  // differential count of 8 reads as 4, so channels cycle 0..3.
  const Case cases[] = {
      {device::ControlWordFor(1, false), 1, 1},
      {device::ControlWordFor(3, false), 0, 3},
      {device::ControlWordFor(8, false), 6, 8},
      {device::ControlWordFor(1, true), 2, 1},
      {device::ControlWordFor(2, true), 3, 2},
      {device::ControlWordFor(4, true), 5, 4},
      {device::ControlWordFor(8, true), 4, 4},  // a differential count of 8 reads as 4
  };
  // The channel and range fields are the same in both patterns; only the low 16 bits differ.
  for (const char* pattern : {"counter", "wave"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pattern) + " cw " + std::to_string(c.control_word));
      Sim(std::string("unpaced=1;pattern=") + pattern);
      StartRun(0, c.control_word, c.range, 100000);
      // Two transfers of 50 words give 100 words, which cycle the channel field through every
      // channel.
      const std::vector<uint32_t> words = Collect(0, 2, 50);
      ASSERT_EQ(words.size(), 100u);
      for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ((words[i] >> 20) & 7, i % c.channels) << i;
        EXPECT_EQ((words[i] >> 16) & 15, c.range) << i;
        // A valid word, one without the top bit set, has bits 23-31 clear.
        EXPECT_EQ(words[i] >> 23, 0u) << i << " bits 23-31 of a valid word";
      }
    }
  }
}

TEST_F(ZenvarTest, PacingFollowsTheSetRate) {
  // 4 x 12500 words at 50000 conversions per second: about one second.
  Sim("pattern=counter");
  StartRun(0, kSingleEnded8, 1, 50000);
  const auto start = Clock::now();
  std::vector<Transfer*> queued;
  // Four transfers of 12500 words each at 50000 conversions per second take 50000 words, about 1
  // s.
  for (int i = 0; i < 4; ++i) queued.push_back(&Queue(0, 12500 * 4));
  for (Transfer* t : queued) ASSERT_TRUE(WaitEnded(*t));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.1);
  // The conversion count runs up to this read, a moment after the last transfer ended, so the rate
  // check allows 10% either way.
  const double rate = zenvar_sim::GetStats(0).conversions / std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(rate, 45000);
  EXPECT_LT(rate, 55000);
}

TEST_F(ZenvarTest, WaveIsTheSameInEveryRunWithTheSameSettings) {
  Sim("unpaced=1");
  StartRun(0, kSingleEnded8, 1, 100000);
  // Three transfers of 4096 words, 12288 words in all.
  const std::vector<uint32_t> first = Collect(0, 3, 4096);
  // After a reset, a new run with the same settings must give the same words.
  BRD_Reset(0);
  StartRun(0, kSingleEnded8, 1, 100000);
  const std::vector<uint32_t> second = Collect(0, 3, 4096);
  StartRun(1, kSingleEnded8, 1, 100000);
  // One 12288-word transfer on board 1 equals board 0's three, so neither the board nor the
  // transfer boundaries change the stream.
  const std::vector<uint32_t> other_board = Collect(1, 1, 3 * 4096);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, other_board);
  std::set<uint32_t> distinct(first.begin(), first.end());
  // The wave has more than 1000 distinct words, so a constant stream would fail this.
  EXPECT_GT(distinct.size(), 1000u) << "a signal, not a constant";

  Sim("unpaced=1");
  StartRun(0, kSingleEnded8, 1, 50000);
  // The same three transfers at 50000 conversions per second give a different stream.
  EXPECT_NE(Collect(0, 3, 4096), first) << "the rate changes the signal";
}

TEST_F(ZenvarTest, WaveAmplitudeFollowsTheRange) {
  // One channel at 10000 conversions per second: channel 0's 10 Hz, 0.3 V
  // signal makes one period in 1000 words; its peak in counts is 0.3 V over
  // the range's full scale.
  struct Case {
    uint32_t range;
    double full_scale_volts;
  };
  const Case cases[] = {{0, 12}, {1, 5}, {2, 2.5}, {3, 1.25}, {4, 0.625}, {5, 0.3125}, {6, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Sim("unpaced=1");
    StartRun(0, device::ControlWordFor(1, false), c.range, 10000);
    // Start values outside the 16-bit range, so the first word sets both.
    int high = -40000, low = 40000;
    // 2000 words cover two periods of channel 0's signal.
    for (uint32_t w : Collect(0, 1, 2000)) {
      // The low 16 bits are read as signed counts.
      high = std::max(high, int(int16_t(w & 0xFFFF)));
      low = std::min(low, int(int16_t(w & 0xFFFF)));
    }
    // For range 1, with a full scale of 5 V: 0.3 / 5 * 32767 ≈ 1966 counts at the peak.
    const double expected = 0.3 / c.full_scale_volts * 32767;
    EXPECT_NEAR(high, expected, 2);
    EXPECT_NEAR(low, -expected, 2);
  }
}

TEST_F(ZenvarTest, CounterIsContiguousAcrossBuffers) {
  Sim("unpaced=1;pattern=counter");
  // In the counter pattern, the upper bits of each word hold channel i % 2 at bit 20 and range 3
  // at bit 16.
  StartRun(0, 0xB4EE, 3, 100000);  // differential, 2 channels
  // Eight transfers of 9000 words give 72000 words, so the low 16 bits wrap past 65535 back to 0.
  const std::vector<uint32_t> words = Collect(0, 8, 9000);  // past 65536
  ASSERT_EQ(words.size(), 72000u);
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(words[i] & 0xFFFF, i & 0xFFFF) << i;
    // Bits 16 and up are (channel << 4) | range, e.g. 0x13 for channel 1.
    ASSERT_EQ(words[i] >> 16, ((i % 2) << 4) | 3) << i;
  }
  EXPECT_EQ(zenvar_sim::GetStats(0).words_delivered, 72000u);
}

TEST_F(ZenvarTest, FifoOverflowIsMarkedByOneInvalidWordCountingTheLoss) {
  struct Case {
    uint64_t fifo_words;
  };
  // With a FIFO of 0 words nothing is kept, and the marker becomes word 0.
  const Case cases[] = {{1000}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo_words);
    Sim("pattern=counter;fifo_words=" + std::to_string(c.fifo_words));
    StartRun(0, kSingleEnded8, 1, 100000);
    std::this_thread::sleep_for(milliseconds(100));  // about 10000 conversions, none taken
    // The transfer holds 20000 words, 200 ms at 100 kHz, so it has room when the stats are read
    // just after queuing.
    const uint32_t words = 20000;  // 200 ms of room: the count below is read well before it fills
    Transfer& t = Queue(0, words * 4);
    // The loss so far; none while the transfer has room (more only once
    // it is full and nothing is queued).
    const zenvar_sim::Stats s = zenvar_sim::GetStats(0);
    ASSERT_TRUE(WaitEnded(t));
    ASSERT_TRUE(Result(t).ok);
    ASSERT_GT(s.words_dropped, 5000u);
    const size_t kept = c.fifo_words;
    // The kept words are conversions 0 to kept - 1, in order.
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(t.Word(i), ((i % 8) << 20) | (1u << 16) | i) << i;
    const uint32_t marker = t.Word(kept);
    // The one invalid word sets the top bit and carries the drop count, e.g. 0x80000000 | 9000.
    EXPECT_EQ(marker, 0x80000000u | static_cast<uint32_t>(s.words_dropped));
    // The stream goes on where the conversions are, the loss skipped.
    for (size_t i = kept + 1; i < words; ++i) {
      // Word kept + 1 is conversion kept + dropped. With a FIFO of 1000 and 9000 dropped, word
      // 1001 carries conversion 10000.
      const uint64_t conversion = i - 1 + s.words_dropped;
      ASSERT_EQ(t.Word(i), ((conversion % 8) << 20) | (1u << 16) | (conversion & 0xFFFF)) << i;
    }
  }
}

// Every seventh word, at i = 6, 13, 20 and so on, is the top bit with its position in the low
// bits.
TEST_F(ZenvarTest, InvalidEveryMarksEveryNthWordWithItsPosition) {
  Sim("unpaced=1;pattern=counter;invalid_every=7");
  StartRun(0, kSingleEnded8, 1, 100000);
  const std::vector<uint32_t> words = Collect(0, 3, 100);
  for (size_t i = 0; i < words.size(); ++i) {
    if ((i + 1) % 7 == 0) {
      EXPECT_EQ(words[i], 0x80000000u | i) << i;
    } else {
      // Every other word is the counter word for conversion i, so the invalid word takes the place
      // of one conversion.
      EXPECT_EQ(words[i], ((i % 8) << 20) | (1u << 16) | i) << i;
    }
  }
}

TEST_F(ZenvarTest, PlaybackLoopsTheWordsOfARawFile) {
  const platform::TempFolder dir("zenvar_test_");
  ASSERT_FALSE(dir.path().empty());
  const uint32_t file_words[] = {0x00000001, 0x7F12ABCD, 0x80000005, 0x00731234, 0xFFFFFFFF, 0x00000000, 0x12345678};
  // The ';' in the file name must be escaped as %3B, or the settings text would split the path
  // there.
  const std::string path = (dir.path() / "hand made;1.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t w : file_words) {
      // Bytes are written low byte first, so each word is stored little-endian whatever the host.
      const unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                  static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
      out.write(reinterpret_cast<const char*>(b), 4);
    }
    out.write("\x01\x02", 2);  // a partial word at the end is not played
  }
  std::string escaped;
  // Only ';' is escaped; every other character of the path goes into the value as it stands.
  for (char ch : path) escaped += ch == ';' ? std::string("%3B") : std::string(1, ch);
  for (const char* paced : {"unpaced=1", "unpaced=0"}) {
    SCOPED_TRACE(paced);
    Sim("playback=" + escaped + ";" + paced);
    StartRun(0, kSingleEnded8, 1, 100000);
    // Three transfers of 11 words give 33 words, which loop through the 7-word file past its end
    // more than once.
    const std::vector<uint32_t> words = Collect(0, 3, 11);
    ASSERT_EQ(words.size(), 33u);
    // Each word is played as stored, including those with the top bit set, both paced and unpaced.
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], file_words[i % 7]) << i;
  }
}

TEST_F(ZenvarTest, UnreadablePlaybackFallsBackToTheWave) {
  const platform::TempFolder dir("zenvar_test_");
  Sim("unpaced=1");
  StartRun(0, kSingleEnded8, 1, 100000);
  // The wave as the default settings make it, for comparison.
  const std::vector<uint32_t> wave = Collect(0, 1, 500);
  const std::string missing = (dir.path() / "missing.bin").string();
  const std::string empty = (dir.path() / "empty.bin").string();
  // A file of one byte holds no whole word, so it cannot be played.
  std::ofstream(empty, std::ios::binary).put('\x01');
  // A missing file, a file with no whole word, and a folder are each unreadable for playback.
  for (const std::string& path : {missing, empty, dir.path().string()}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStderr();
    Sim("unpaced=1;playback=" + path);
    StartRun(0, kSingleEnded8, 1, 100000);
    const std::vector<uint32_t> words = Collect(0, 1, 500);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each unreadable path gives exactly one line on stderr naming that path, and the board then
    // plays the same wave as with no playback.
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(words, wave);
  }
}

// ----- settings text -----

TEST_F(ZenvarTest, MalformedSettingsAreRejectedWithAMessageAndTheDefaults) {
  struct Case {
    const char* text;
    const char* mentions;  // the message names the fault
  };
  // Rejected texts include numbers out of range or with trailing characters, bad escapes, values
  // outside a fixed set, a per-board key without its index or with characters after it, and an
  // empty item before a bad value.
  const Case cases[] = {
      {"boards=3;bogus=1", "bogus"},
      {"boards", "boards"},
      {"boards=3;highest", "highest"},
      {"boards=x", "boards"},
      {"boards=", "boards"},
      {"boards=0x", "boards"},
      {"boards=3z", "boards"},
      {"boards=-1", "boards"},
      {"boards=100000", "boards"},
      {"dma_size=0x100000000", "dma_size"},
      {"highest=2147483648", "highest"},
      {"highest=-2147483649", "highest"},
      {"stop_answer=99999999999", "stop_answer"},
      {"accept_code=5", "accept_code"},
      {"pattern=square", "pattern"},
      {"unpaced=2", "unpaced"},
      {"name0=bad%4", "name0"},
      {"name0=bad%G1", "name0"},
      {"name=x", "name"},
      {"id0x=1", "id0x"},
      {"boards=3;;fifo_words=1.5", "fifo_words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Non-default settings are applied first. A rejected text must bring back the defaults:
    // highest index 1 and DMA size 0xF00.
    Sim("boards=4;dma_size=0x10");  // something else first: the defaults must come back
    std::string error;
    EXPECT_FALSE(zenvar_sim::Configure(c.text, &error));
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(BRD_GetHighestBoardIndex(), 1);
    EXPECT_EQ(PIO_In32(0, device::kDmaSizeRegister), 0xF00u);
    // The error pointer may be null; the text is rejected just the same.
    EXPECT_FALSE(zenvar_sim::Configure(c.text)) << "no error text wanted";
  }
}

TEST_F(ZenvarTest, WellFormedSettingsVariants) {
  struct Case {
    const char* text;
    int32_t highest;
    uint32_t dma_size;
  };
  // Blanks around keys and values, empty items, a trailing ';' and an upper-case 0X are all
  // accepted. When a key repeats, the last value counts, and settings for boards that do not exist
  // are accepted and unused.
  const Case cases[] = {
      {"", 1, 0xF00},
      {";;", 1, 0xF00},
      {"boards=3;", 2, 0xF00},
      {" boards = 3 ; dma_size=0X1F ", 2, 0x1F},
      {"dma_size=0xff;dma_size=12", 1, 12},  // the last one counts
      {"boards=1;name5=unused;id7=3", 0, 0xF00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = "untouched";
    EXPECT_TRUE(zenvar_sim::Configure(c.text, &error));
    // On success the error string is left as it was.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(BRD_GetHighestBoardIndex(), c.highest);
    EXPECT_EQ(PIO_In32(0, device::kDmaSizeRegister), c.dma_size);
  }
}

// ----- the environment variable and process exit, in child processes -----

// A child of this binary, started with ZENVAR_TEST_CHILD=<mode>, runs one of
// these before main and exits with its result.
int RunChild(const std::string& mode) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the lines as written, LF only
#endif
  // Unknown modes fall through and return 2.
  if (mode == "report") {
    // Prints what the library was configured with from ZENVAR_SIM.
    char name[260];
    uint32_t length = 260;
    // The name is read through the library, which takes its settings from ZENVAR_SIM.
    BRD_GetNameA(0, 260, name, &length);
    // Prints the highest index, the DMA size register in hex, and the name, on one line.
    std::printf("highest=%d dma=%X name=%.*s\n", BRD_GetHighestBoardIndex(), PIO_In32(0, device::kDmaSizeRegister),
                static_cast<int>(length), name);
    BRD_GetHighestBoardIndex();  // a second use prints nothing more
    return 0;
  }
  if (mode == "exit_with_transfers") {
    // Leaves transfers outstanding on a running board and exits. The
    // transfers stay allocated, as a program's would at exit.
    static Transfer* held[4];
    DmaStart(0);
    Arm(0, kSingleEnded8, 1, 100000);
    for (Transfer*& t : held) {
      t = new Transfer(1 << 20);
      // Returns 3 if a transfer is not queued, so the parent sees a nonzero exit code.
      if (PIO_DMAPiongIn(0, t->buffer.data(), t->size, &t->ov) != 997) return 3;
    }
    // Waits so that words are flowing into the first transfer when the process exits.
    std::this_thread::sleep_for(milliseconds(30));
    std::printf("queued\n");
    return 0;  // std::exit runs the library's unload
  }
#ifndef _WIN32
  if (mode == "engine_priority") {
    // The first transfer comes from a real-time thread, as the worker's do;
    // prints the policies of that thread and of the engine thread it
    // started. 77: this process may not use real-time scheduling.
    int starter_policy = -1;
    bool refused = false;
    std::thread starter([&] {
      sched_param fifo{};
      fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
      // Asks for the highest FIFO priority; without permission, the child returns 77 and the
      // parent skips the test.
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
        refused = true;
        return;
      }
      starter_policy = sched_getscheduler(0);
      // Static so the buffer outlives the starter thread while its transfer stays outstanding.
      static Transfer t(4096);
      DmaStart(0);
      Arm(0, kSingleEnded8, 1, 100000);
      PIO_DMAPiongIn(0, t.buffer.data(), t.size, &t.ov);
    });
    starter.join();
    if (refused) return 77;
    // Gives the engine thread, started by that first transfer, time to appear.
    std::this_thread::sleep_for(milliseconds(50));
    int engine_policy = -2;
    // Finds the engine thread by its name among the process's tasks under /proc. If none is found,
    // engine_policy stays -2 and is printed as "missing".
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "zenvar engine") engine_policy = sched_getscheduler(std::stoi(task.path().filename().string()));
    }
    const auto text = [](int policy) {
      return policy == SCHED_OTHER ? "normal" : policy == SCHED_FIFO ? "fifo" : policy == -2 ? "missing" : "other";
    };
    std::printf("starter=%s engine=%s\n", text(starter_policy), text(engine_policy));
    // Ends the outstanding transfer before the process exits.
    DmaStop(0);
    return 0;
  }
#endif
  return 2;
}

// Runs during static initialization, before gtest's main. A child started with ZENVAR_TEST_CHILD
// runs its mode and exits with its code, so no test runs inside it.
const int kChildHook = [] {
  const char* mode = std::getenv("ZENVAR_TEST_CHILD");
  if (mode != nullptr) std::exit(RunChild(mode));
  return 0;
}();

// The child's exit code and what it wrote to standard output and error.
struct ChildResult {
  int status = -1;  // exit code, or -1 when it did not exit by itself
  std::string out;
  std::string err;
};

#ifdef _WIN32
// This program again with ZENVAR_TEST_CHILD=mode (and ZENVAR_SIM=*sim, or
// without it), standard output and error into files; killed after kBound.
ChildResult RunSelf(const std::string& mode, const std::string* sim) {
  ChildResult result;
  const platform::TempFolder dir("zenvar_test_");
  const std::filesystem::path out_path = dir.path() / "out";
  const std::filesystem::path err_path = dir.path() / "err";
  std::vector<std::wstring> added{L"ZENVAR_TEST_CHILD=" + platform::win32::Widen(mode)};
  if (sim != nullptr) added.push_back(L"ZENVAR_SIM=" + platform::win32::Widen(*sim));
  std::wstring block = platform::EnvironmentBlock({L"ZENVAR_SIM", L"ZENVAR_TEST_CHILD"}, added);
  // The inheritable flag lets the child write to the two files.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  const PROCESS_INFORMATION pi = platform::StartProcess(platform::ThisProgram().wstring(), L"",
                                                        platform::StandardHandles{nullptr, out, err}, L"", &block);
  // The parent closes its copies once the child is started.
  CloseHandle(out);
  CloseHandle(err);
  // If the child cannot be started, the status stays -1 and both outputs are empty.
  if (pi.hProcess == nullptr) return result;
  const DWORD limit = static_cast<DWORD>(std::chrono::duration_cast<milliseconds>(kBound).count());
  // After kBound the child is terminated and waited for, so its files are complete. The status
  // stays -1.
  if (WaitForSingleObject(pi.hProcess, limit) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 255);
    WaitForSingleObject(pi.hProcess, INFINITE);
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) result.status = static_cast<int>(code);
  }
  CloseHandle(pi.hProcess);
  result.out = platform::ReadWhole(out_path);
  result.err = platform::ReadWhole(err_path);
  return result;
}
#else
ChildResult RunSelf(const std::string& mode, const std::string* sim) {
  ChildResult result;
  const platform::TempFolder dir("zenvar_test_");
  const std::string out_path = (dir.path() / "out").string();
  const std::string err_path = (dir.path() / "err").string();
  std::vector<std::string> env_strings;
  // Copies every variable except the two set below, so a value this process has does not reach the
  // child.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZENVAR_SIM=", 11) != 0 && std::strncmp(*e, "ZENVAR_TEST_CHILD=", 18) != 0) {
      env_strings.push_back(*e);
    }
  }
  env_strings.push_back("ZENVAR_TEST_CHILD=" + mode);
  if (sim != nullptr) env_strings.push_back("ZENVAR_SIM=" + *sim);
  std::vector<char*> envp;
  // envp points into env_strings, which must stay alive until posix_spawn returns.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = platform::ThisProgram().string();
  char* argv[] = {exe.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File descriptors 1 and 2 of the child go to the two files, which are truncated and readable by
  // the owner only.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, the status stays -1 and both outputs are empty.
  if (rc != 0) return result;
  const auto deadline = Clock::now() + kBound;
  int wstatus = 0;
  bool hung = false;
  // Polls every 5 ms without blocking. At the deadline, the child is killed and reaped.
  while (waitpid(pid, &wstatus, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      hung = true;  // status stays -1
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Only a normal exit sets the status; a child ended by a signal keeps -1.
  if (!hung && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = platform::ReadWhole(out_path);
  result.err = platform::ReadWhole(err_path);
  return result;
}
#endif

TEST(ZenvarEnvironmentTest, EngineThreadRunsAtNormalPriorityWhateverThreadStartsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows thread does not take its creator's priority; the engine sets normal priority anyway";
#else
  const ChildResult r = RunSelf("engine_priority", nullptr);
  // 77 is the child's code for a process not allowed to use real-time scheduling.
  if (r.status == 77) GTEST_SKIP() << "real-time scheduling is not allowed here";
  EXPECT_EQ(r.status, 0) << r.err;
  // The starter thread ran with FIFO priority, yet the engine thread it started runs with normal
  // priority.
  EXPECT_EQ(r.out, "starter=fifo engine=normal\n") << r.err;
#endif
}

TEST(ZenvarEnvironmentTest, SettingsComeFromZenvarSim) {
  struct Case {
    const char* name;
    const char* sim;  // null: unset
    const char* out;
    int error_lines;
  };
  // A malformed value falls back to the defaults and prints exactly one stderr line that mentions
  // ZENVAR_SIM. Unset and empty give the defaults and print nothing.
  const Case cases[] = {
      {"unset", nullptr, "highest=1 dma=F00 name=Simulated A/D board 0\n", 0},
      {"empty", "", "highest=1 dma=F00 name=Simulated A/D board 0\n", 0},
      {"good", "boards=4;dma_size=0x100;name0=Rack%20A", "highest=3 dma=100 name=Rack A\n", 0},
      {"unknown key", "boards=4;dma_size=0x100;bogus=1", "highest=1 dma=F00 name=Simulated A/D board 0\n", 1},
      {"bad number", "boards=four", "highest=1 dma=F00 name=Simulated A/D board 0\n", 1},
      {"missing =", "boards=4;unpaced", "highest=1 dma=F00 name=Simulated A/D board 0\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sim = c.sim != nullptr ? c.sim : "";
    const ChildResult r = RunSelf("report", c.sim != nullptr ? &sim : nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The child reads its settings twice, yet any message appears only once.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.error_lines) << r.err;
    if (c.error_lines > 0) {
      EXPECT_NE(r.err.find("ZENVAR_SIM"), std::string::npos) << r.err;
    }
  }
}

TEST(ZenvarEnvironmentTest, ExitWithTransfersOutstandingNeitherCrashesNorHangs) {
  const ChildResult r = RunSelf("exit_with_transfers", nullptr);
  // The child must exit by itself with code 0 within kBound, even though transfers are writing
  // into live buffers during the library's unload.
  EXPECT_EQ(r.status, 0) << "exit code (-1: killed after 10 s)\n" << r.err;
  EXPECT_EQ(r.out, "queued\n");
}

// ----- many threads at once -----

TEST_F(ZenvarTest, CallsFromManyThreadsAtOnce) {
  // Both boards run the counter pattern, each with its own run.
  Sim("unpaced=1;pattern=counter");
  StartRun(0, kSingleEnded8, 1, 100000);
  StartRun(1, kSingleEnded8, 1, 100000);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint64_t board = 0; board < 2; ++board) {
    // Each board gets one thread, which runs 200 transfers one after another and checks that its
    // board's counter goes on unbroken.
    threads.emplace_back([&, board] {
      uint32_t next = 0;
      for (int i = 0; i < 200; ++i) {
        // A local Transfer is destroyed at the end of every pass, so it must have ended by then.
        Transfer t(256);
        if (PIO_DMAPiongIn(board, t.buffer.data(), t.size, &t.ov) != 997) {
          ++failures;
          return;
        }
        if (!WaitEnded(t) || !Result(t).ok) {
          ++failures;
          DmaStop(board);  // t must not be written after it goes away
          return;
        }
        for (size_t k = 0; k < t.Words(); ++k) {
          if ((t.Word(k) & 0xFFFF) != (next++ & 0xFFFF)) ++failures;
        }
      }
    });
  }
  // A reader thread calls stats, register and board-count functions the whole time the transfer
  // threads run.
  threads.emplace_back([&] {
    while (!stop.load()) {
      zenvar_sim::GetStats(0);
      PIO_In32(1, device::kDmaSizeRegister);
      BRD_GetHighestBoardIndex();
    }
  });
  // Joins the two transfer threads first, then stops the reader.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
  // Each board completed exactly its own thread's 200 transfers.
  EXPECT_EQ(zenvar_sim::GetStats(0).transfers_completed, 200u);
  EXPECT_EQ(zenvar_sim::GetStats(1).transfers_completed, 200u);
}

}  // namespace
}  // namespace zenvar
