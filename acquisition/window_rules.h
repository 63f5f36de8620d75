#pragma once
// The rules that run control shares with its front ends (the windows, their
// test fakes, the soak program's window): the board list and the boards it
// listed, the backlog label's caption and the backlog halt, the order of Stop
// clicks and the close (CloseGate) with the close's question, and the error
// box's text. The front end's own behaviour and the designed window are
// app/'s (front_end.h, window_design.h). All functions are pure except
// ListBoards, which asks the board library, and CloseGate::Close, which runs
// run control's close; all run on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acquisition {

class RunWindow;  // run_control.h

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

// The order of a window's Stop clicks (the user's, the backlog halt's) and
// its close, on the main thread. A Stop waits for the worker while it
// processes messages, so a close can arrive inside it; stopping there as well
// would free that worker under the waiting Stop. Such a close is therefore
// postponed until the outermost Stop has ended, and carried out then; until
// the worker has ended it waits inside the Stop as a close waits (asking
// after stall_ms without progress), so a Stop that never ends (a hung board)
// cannot hold a close forever.
class CloseGate {
 public:
  // Runs a Stop click; true when a close that arrived during it is now due
  // (the window then closes itself from its event loop, once the click's
  // callers have returned).
  bool RunStop(const std::function<void()>& stop);
  // The window's close; every way a window is closed comes here (the user's
  // close, a signal, the session's end, the window destroyed from outside).
  // While this window's close is already under way: returns false and does
  // nothing more. While a Stop is under way: remembers the close, waits
  // inside the Stop's wait until its worker has ended or the user gave up on
  // it (AwaitStopForClose, run_control.h), and returns false (the window
  // stays until the Stop has ended; RunStop then says the close is due).
  // Otherwise runs StopForClose with the window's input blocked through
  // block_input(true) and given back with block_input(false) (a Go during
  // the wait would free the worker it watches), and returns true: the window
  // may go. Either way the run has ended or been given up on when it
  // returns; an exception that leaves the wait goes to show_error (the error
  // box's text). Abandoned() tells whether a close had to give up on a
  // worker.
  bool Close(RunWindow& window, uint32_t stall_ms, const std::function<void(bool)>& block_input,
             const std::function<void(const std::string&)>& show_error);
  bool Abandoned() const { return abandoned_; }
  // Whether a Stop (or the close's own) is under way.
  bool Stopping() const { return stopping_ > 0; }

 private:
  int stopping_ = 0;
  bool closing_ = false;  // a Close is inside its wait
  bool close_pending_ = false;
  bool abandoned_ = false;
};

// The question a close asks when the run it waits for has not ended and its
// log has not grown for stall_ms: giving up loses the buffers still queued.
std::string CloseStallQuestion(uint64_t buffers_queued, uint32_t stall_ms);

// Runs a click handler; a std::exception that leaves it goes to show (the
// window's error box) as ErrorBoxText of its message, and the program goes
// on.
void RunForErrorBox(const std::function<void()>& handler, const std::function<void(const std::string&)>& show);

// The text of the error box for an exception message (UTF-8): the message,
// with "." added when its last byte, taken unsigned, is above '.'. An empty
// message stays empty.
std::string ErrorBoxText(std::string_view message);

}  // namespace acquisition
