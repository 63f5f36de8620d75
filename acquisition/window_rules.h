#pragma once
// The decisions of the main window that do not depend on its toolkit, so that
// every window (the Qt one, a later one, the test fake) takes the same texts
// and the same rules from one place. All functions are pure except ListBoards,
// which asks the board library; all run on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acquisition {

class RunWindow;  // run_control.h

// ---------------------------------------------------------------------------
// The designed window. Places are left, top, width and height in pixels of
// the 96 dpi design, relative to the parent's client area; a window scales
// them with the screen's setting.

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr std::string_view kWindowCaption = "A/D Logging Demo";
inline constexpr int kClientWidth = 446;
inline constexpr int kClientHeight = 532;
// ControlPanel keeps this width at the right edge at every window size;
// LogMemo takes the rest.
inline constexpr int kControlPanelWidth = 294;

// ControlPanel's children aligned to its top, in stacking order, with their
// heights; the panel is empty below them. ProgressLabel is the window's own
// addition in that empty part.
inline constexpr int kDeviceGroupHeight = 38;
inline constexpr int kRangeHeight = 112;
inline constexpr int kPanel3Height = 96;
inline constexpr int kLogFormatHeight = 88;
inline constexpr int kPanel2Height = 51;
inline constexpr int kDepthLabelHeight = 17;
inline constexpr int kProgressLabelHeight = 72;
inline constexpr int kComboHeight = 21;

// The designed places that do not follow from the stacking.
inline constexpr Rect kDeviceComboPlace{8, 16, 273, kComboHeight};  // before FormCreate aligns it
inline constexpr Rect kDifferentialPlace{8, 0, 278, 16};            // before FormCreate aligns it
inline constexpr Rect kGoButtonPlace{6, 6, 120, 24};
inline constexpr Rect kStopButtonPlace{166, 6, 120, 24};

// Panel3's children, anchored left, top and right: left, top, height and the
// margin they keep to the panel's right edge.
struct Anchored {
  int left, top, height, right_margin;
  constexpr Rect In(int parent_width) const {
    const int width = parent_width - left - right_margin;
    return Rect{left, top, width > 0 ? width : 0, height};
  }
};
inline constexpr Anchored kDifferentialAligned{0, 0, 16, 0};  // from FormCreate on
inline constexpr Anchored kLabel3Place{0, 16, 17, 0};
inline constexpr Anchored kChEditPlace{8, 35, 21, 8};
inline constexpr Anchored kLabel1Place{0, 56, 17, 0};
inline constexpr Anchored kHzEditPlace{8, 72, 21, 8};

// The place of radio item `index` of `count`, spread evenly over a radio
// group's inner area in one column, 8 pixels from the group's left edge
// (inner is relative to the group box).
Rect RadioItemPlace(Rect inner, int count, int index);

// Captions and designed contents (UTF-8).
inline constexpr std::string_view kDeviceCaption = "Device";
inline constexpr std::string_view kRangeCaption = "Range";
inline constexpr std::string_view kDifferentialCaption = "Differential";
inline constexpr std::string_view kChannelsCaption = "Channels";
inline constexpr std::string_view kSpeedCaption = "Speed (decimal Hz)";
inline constexpr std::string_view kLogFormatCaption = "Log Format";
inline constexpr std::string_view kGoCaption = "&Go";
inline constexpr std::string_view kStopCaption = "&Stop";
inline constexpr std::string_view kChannelsDefault = "8";
inline constexpr std::string_view kRateDefault = "100000";
// The item order is the board's range code order, and the log format code.
inline constexpr std::string_view kRangeItems[] = {"\u00B112V",   "\u00B15V",     "\u00B12.5V", "\u00B11.25V",
                                                   "\u00B1.625V", "\u00B1.3125V", "\u00B110V"};
inline constexpr int kRangeDefault = 1;
inline constexpr std::string_view kLogFormatItems[] = {"None", "Raw", "Single Sample", "All Channels", "Clear All"};
inline constexpr int kLogFormatDefault = 3;

// The backlog label shows the latest depth at most every
// kDepthPaintInterval (a run posts two depth notices per buffer, and
// painting each would cost more than logging it), and a depth waits
// kDepthSettle before it is painted: a buffer put and taken again within
// that time (every buffer of a run that keeps up) leaves the label as it
// was and paints nothing. The progress label is refreshed every
// kProgressPeriodMs.
inline constexpr std::chrono::milliseconds kDepthPaintInterval(33);
inline constexpr std::chrono::milliseconds kDepthSettle(15);
inline constexpr int kProgressPeriodMs = 250;
// How long after a depth notice, which finds no paint pending, the label is
// to be painted, given the time since it was last painted: kDepthSettle, or
// the rest of kDepthPaintInterval when that is longer.
std::chrono::milliseconds DepthPaintDelay(std::chrono::steady_clock::duration since_last_paint);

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
