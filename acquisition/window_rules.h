#pragma once
// The decisions of the main window that do not depend on its toolkit, so that
// every window (the Qt one, a later one, the test fake) takes the same texts
// and the same rules from one place. All functions are pure except ListBoards,
// which asks the board library; all run on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acquisition {

// Room for a board name, and the length passed in to BRD_GetNameA.
inline constexpr uint32_t kBoardNameRoom = 260;

// The text shown in place of a name that BRD_GetNameA refused with code:
// "<Error 5 from BRD_GetName>".
std::string BoardNameErrorText(uint32_t code);

// One board list item: "[" + index + "] " + name + " - DeviceID: " + the ID in
// upper-case hexadecimal with at least 4 digits. name is UTF-8.
std::string BoardItemText(int32_t index, std::string_view name, uint32_t device_id);

// Asks the board library for its boards and returns their list items (UTF-8)
// in board order; the item index is the board index. Empty when the highest
// board index is negative. For each board: a zeroed name buffer of 260 bytes,
// 260 as the length in and out of BRD_GetNameA; the name is the first
// min(length, 260) bytes read in the ANSI code page, or BoardNameErrorText;
// then BRD_GetDeviceID, whose result is not looked at. The ID variable is 0
// before the first board and not reset between boards, so a board whose ID
// call writes nothing shows the ID seen last.
std::vector<std::string> ListBoards();

// A board as the last ListBoards listed it: its name (UTF-8, or the error
// text) and the device ID shown. None for a position it did not list.
struct ListedBoard {
  std::string name;
  uint32_t device_id = 0;
};
std::optional<ListedBoard> ListedBoardAt(int32_t position);

// The channel text after the Differential box changed: ticked and a count
// above 4 (as unsigned 32-bit, so -1 counts as above) gives "4"; unticked and
// exactly 4 gives "8"; anything else, and a text that does not convert,
// gives no new text.
std::optional<std::string> DifferentialChannelText(bool ticked, std::string_view channel_text);

// Queue depths (WM_QUEUEDEPTH's lparam, read as signed).
inline constexpr intptr_t kBacklogHaltDepth = 256;
// The backlog label: "" for 0, else "Backed Up " + depth in decimal.
std::string DepthCaption(intptr_t depth);
// True when a depth notice must halt the run: depth of 256 or more while
// Stop is enabled (a run is active and no Stop is under way).
bool BacklogHaltNeeded(intptr_t depth, bool stop_enabled);
// The two lines the halt appends, in this order, before it clicks Stop.
inline constexpr std::string_view kBacklogHaltLine1 =
    "Logging too backed up, risk of memory overflow. Halting.";
inline constexpr std::string_view kBacklogHaltLine2 =
    "May need to use a smaller log format(raw is smallest), or log to a faster drive.";

// The run's progress label, four lines: the run's state and elapsed time,
// the sample words and bytes logged, the rate achieved (words per second of
// the elapsed time), and the log file's name ("no log file" for "None"):
//   Running for 0:01:23.4
//   8294400 sample words, 33177600 bytes
//   99998 words/s
//   20261216_101500 100000 Hz @ 1 Raw.bin
std::string ProgressCaption(bool running, double elapsed_seconds, uint64_t sample_words, uint64_t bytes,
                            const std::string& log_file);

// The question a close asks when the run it waits for has not ended and its
// log has not grown for stall_ms: giving up loses the buffers still queued.
std::string CloseStallQuestion(uint64_t buffers_queued, uint32_t stall_ms);

// The text of the error box for an exception message (UTF-8): the message,
// with "." added when its last byte, taken unsigned, is above '.'. An empty
// message stays empty.
std::string ErrorBoxText(std::string_view message);

}  // namespace acquisition
