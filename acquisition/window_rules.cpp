/*
 * Builds the board list, the backlog caption and halt test, the close ordering and the error-box
 * text that run control shares with its front ends. ListBoards fills a main-thread cache that
 * ListedBoardAt reads back by position, so positions match the items it last returned. CloseGate
 * counts nested Stops in stopping_. A Close that arrives during one sets close_pending_ and waits,
 * and the outermost RunStop then reports the close as due.
 */
#include "acquisition/window_rules.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "acquisition/run_control.h"
#include "device/binding.h"
#include "device/zenvar.h"
#include "platform/time_text.h"

namespace acquisition {

std::string BoardNameErrorText(uint32_t code) {
  return "<Error " + std::to_string(code) + " from BRD_GetName>";
}

std::string BoardItemText(int32_t index, std::string_view name, uint32_t device_id) {
  char id[16];
  // %04X pads to four digits but never truncates, so 0x1A2B3 prints as 1A2B3; 16 bytes hold any
  // 32-bit value in hex.
  std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(device_id));
  std::string item = "[" + std::to_string(index) + "] ";
  item += name;
  item += " - DeviceID: ";
  item += id;
  return item;
}

namespace {
// The boards as the last ListBoards found them; main thread only.
std::vector<ListedBoard>& Listed() {
  static std::vector<ListedBoard> boards;
  return boards;
}
}  // namespace

std::optional<ListedBoard> ListedBoardAt(int32_t position) {
  const std::vector<ListedBoard>& boards = Listed();
  // Negative and past-the-end positions give none, and so does any position before the first
  // ListBoards.
  if (position < 0 || static_cast<size_t>(position) >= boards.size()) return std::nullopt;
  return boards[static_cast<size_t>(position)];
}

std::vector<std::string> ListBoards() {
  std::vector<std::string> items;
  // Cleared first so the cache matches only this call's items, even when highest is negative and
  // the loop never runs.
  Listed().clear();
  const int32_t highest = BRD_GetHighestBoardIndex();
  // One ID variable for the whole list: a board whose ID call writes nothing
  // shows the ID of the board before it (0 before the first).
  uint32_t device_id = 0;
  for (int32_t i = 0; i <= highest; ++i) {
    char buffer[kBoardNameRoom] = {};
    uint32_t length = kBoardNameRoom;
    const uint64_t board = device::BoardIndex(i);
    const uint32_t code = BRD_GetNameA(board, kBoardNameRoom, buffer, &length);
    std::string name;
    if (code == 0) {
      // length can come back larger than the buffer; clamping it to kBoardNameRoom keeps the view
      // inside buffer.
      name = platform::AnsiToUtf8(std::string_view(buffer, std::min(length, kBoardNameRoom)));
    } else {
      name = BoardNameErrorText(code);
    }
    BRD_GetDeviceID(board, &device_id);  // result not looked at
    items.push_back(BoardItemText(i, name, device_id));
    // Cached in the same order as items, so item i and ListedBoardAt(i) describe the same board.
    Listed().push_back(ListedBoard{name, device_id});
    if (i == highest) break;  // i + 1 would overflow when highest is INT32_MAX
  }
  return items;
}

std::string DepthCaption(intptr_t depth) {
  if (depth == 0) return std::string();
  return "Backed Up " + std::to_string(depth);
}

bool BacklogHaltNeeded(intptr_t depth, bool stop_enabled) {
  // Example: depth 256 with Stop enabled halts; depth 255, or any depth once Stop is disabled,
  // does not.
  return stop_enabled && depth >= kBacklogHaltDepth;
}

bool CloseGate::RunStop(const std::function<void()>& stop) {
  // Counted before stop runs, so a Close arriving during stop's message wait sees stopping_ above
  // zero and postpones itself. The catch undoes the count, so an exception leaves no Stop
  // recorded.
  ++stopping_;
  try {
    stop();
  } catch (...) {
    --stopping_;
    throw;
  }
  --stopping_;
  // Only the outermost Stop can return true; a nested one leaves close_pending_ set for the outer
  // one to report.
  if (stopping_ == 0 && close_pending_) {
    close_pending_ = false;
    return true;
  }
  return false;
}

bool CloseGate::Close(RunWindow& window, uint32_t stall_ms, const std::function<void(bool)>& block_input,
                      const std::function<void(const std::string&)>& show_error) {
  if (closing_) return false;
  if (stopping_ > 0) {
    close_pending_ = true;
    closing_ = true;
    bool ended = true;
    RunForErrorBox([&] { ended = AwaitStopForClose(window, stall_ms); }, show_error);
    closing_ = false;
    if (!ended) abandoned_ = true;
    return false;
  }
  // Counted as a Stop so that Stopping() reports the close's own wait while it runs.
  ++stopping_;
  closing_ = true;
  block_input(true);
  bool all_ended = true;
  RunForErrorBox([&] { all_ended = StopForClose(window, stall_ms); }, show_error);
  block_input(false);
  closing_ = false;
  --stopping_;
  close_pending_ = false;
  if (!all_ended) abandoned_ = true;
  return true;
}

std::string CloseStallQuestion(uint64_t buffers_queued, uint32_t stall_ms) {
  // Rounded up to whole seconds: 1500 ms reads as 2 seconds, and 1000 ms as 1.
  const uint32_t seconds = (stall_ms + 999) / 1000;
  return "The run has not ended, and its log has not grown for " + std::to_string(seconds) +
         (seconds == 1 ? " second. " : " seconds. ") + std::to_string(buffers_queued) +
         (buffers_queued == 1 ? " buffer waits" : " buffers wait") +
         " to be written; closing now loses " + (buffers_queued == 1 ? "it" : "them") +
         " and whatever the board still holds.\n\nClose anyway?";
}

void RunForErrorBox(const std::function<void()>& handler, const std::function<void(const std::string&)>& show) {
  try {
    handler();
  } catch (const std::exception& e) {
    show(ErrorBoxText(e.what()));
  }
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // Compared as unsigned so UTF-8 bytes (0x80 and up) also get a period. '!' and ',' sort below
  // '.' and get none, while '?' sorts above it and gets one.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

}  // namespace acquisition
