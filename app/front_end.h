#pragma once
// The front end's behaviour, written once for every view of it (the Qt
// window, the Win32 window; a console would be one more): what the depth and
// text notices do, the backlog label's settle-and-throttle rule, the backlog
// halt, the run's progress text, the error box around the clicks, the
// Differential rule's click and the close (Stop first, wait while the log
// drains, ask after a stall). A view shows and wires; FrontEnd decides.
//
// Threads: everything here runs on the main thread, the one that runs the
// view's event loop. The notices reach FrontEnd only through the view, which
// takes them from its own queue on that thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"

namespace app {

// What FrontEnd needs from its view, beyond what run control reads and sets
// through acquisition::RunWindow (the settings, the enabled states, the
// message lines, the notice handle, the message processing, the Yes/No
// question). No toolkit notion: texts are UTF-8 with "\n" between lines,
// timers are periods in milliseconds. Main thread only; nothing here is
// called once the view is gone.
class FrontEndView : public acquisition::RunWindow {
 public:
  // The texts FrontEnd sets: the backlog, the run's progress (four lines),
  // and the channel count (the Differential rule's).
  enum class Field { kBacklog, kProgress, kChannels };
  // The timers FrontEnd runs: the backlog label's paint and the progress.
  enum class Timer { kBacklog, kProgress };

  // The user's own number formats (the decimal separator of the rate).
  platform::FormatSettings LocaleSettings() override;

  virtual void SetText(Field field, const std::string& text) = 0;
  // From now on, FrontEnd::TimerFired(timer) every period_ms until
  // StopTimer(timer); starting a timer that runs starts its period again.
  virtual void StartTimer(Timer timer, int period_ms) = 0;
  virtual void StopTimer(Timer timer) = 0;
  // The error box, modal; text is already ended with "." where due.
  virtual void ShowErrorBox(const std::string& text) = 0;
  // Clicks Stop as the user does: the click reaches FrontEnd::StopButtonClick
  // before this returns. A disabled Stop does nothing.
  virtual void ClickStop() = 0;
  // Blocks (true) and gives back (false) the user's input to the view, while
  // a close waits for the run: a Go meanwhile would free the worker that the
  // close is waiting for.
  virtual void BlockInput(bool block) = 0;
  // Closes the view from its event loop, once the handlers running now have
  // returned; that close reaches FrontEnd::Close as the user's does.
  virtual void CloseSoon() = 0;
};

// The backlog label shows the latest depth at most every
// kDepthPaintInterval (a run posts two depth notices per buffer, and
// painting each would cost more than logging it), and a depth waits
// kDepthSettle before it is painted: a buffer put and taken again within
// that time (every buffer of a run that keeps up) leaves the label as it
// was and paints nothing. The progress text is refreshed every
// kProgressPeriodMs.
inline constexpr std::chrono::milliseconds kDepthPaintInterval(33);
inline constexpr std::chrono::milliseconds kDepthSettle(15);
inline constexpr int kProgressPeriodMs = 250;
// How long after a depth notice, which finds no paint pending, the label is
// to be painted, given the time since it was last painted: kDepthSettle, or
// the rest of kDepthPaintInterval when that is longer.
std::chrono::milliseconds DepthPaintDelay(std::chrono::steady_clock::duration since_last_paint);

// The run's progress text, four lines: the run's state and elapsed time,
// the sample words and bytes logged, the rate achieved (words per second of
// the elapsed time), and the log file's name ("no log file" for "None"):
//   Running for 0:01:23.4
//   8294400 sample words, 33177600 bytes
//   99998 words/s
//   20261216_101500 100000 Hz @ 1 Raw.bin
std::string ProgressCaption(bool running, double elapsed_seconds, uint64_t sample_words, uint64_t bytes,
                            const std::string& log_file);

// The channel text after the Differential box changed: ticked and a count
// above 4 (as unsigned 32-bit, so -1 counts as above) gives "4"; unticked and
// exactly 4 gives "8"; anything else, and a text that does not convert,
// gives no new text.
std::optional<std::string> DifferentialChannelText(bool ticked, std::string_view channel_text);

class FrontEnd {
 public:
  // view must outlive this object.
  explicit FrontEnd(FrontEndView& view);
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Starts the progress timer; called once the view's controls exist.
  void Start();

  // The two notice handlers, for the notices the view takes from its queue.
  // depth: buffers waiting in the log queue. The backlog label shows it
  // after the settle time, at most every kDepthPaintInterval; at 256 or more
  // while Stop is enabled the label shows it at once, the two halt lines are
  // appended and Stop is clicked (ClickStop), which runs Stop inside this
  // call.
  void WMQueueDepth(intptr_t depth);
  // A text notice's string, appended as a line (and freed with text).
  void WMLogText(std::unique_ptr<std::string> text);

  void TimerFired(FrontEndView::Timer timer);

  // The clicks. An exception that leaves Go, Stop or the Differential rule
  // goes to the error box, and the program goes on. options: what a front
  // end asks of the run beyond the settings (a console's limits, parts and
  // note); the windows ask none.
  void GoButtonClick(const acquisition::RunOptions& options = {});
  // A close that came during this Stop is carried out after it, through
  // CloseSoon.
  void StopButtonClick();
  void DifferentialCheckClick();

  // The view's close, however it came (the user's, a signal, the session's
  // end, the window destroyed): true when the view may go, the run having
  // ended or been given up on. While a Stop waits for its worker it waits
  // inside that Stop as a close waits, and returns false: the view is closed
  // through CloseSoon once the Stop has ended. While this close is already
  // under way it does nothing more and returns false. Otherwise the Stop
  // runs with the view's input blocked, waiting for as long as the log
  // writer makes progress, and after close_stall_ms without a buffer written
  // asks whether to give up (AskYesNo); no waits on.
  bool Close();
  // True after a close that had to give up on a worker that would not
  // finish: the process must then end without running static destructors.
  bool WorkerAbandoned() const { return close_gate_.Abandoned(); }
  // How long a close waits with no buffer written before it asks.
  void SetCloseStallMs(uint32_t ms) { close_stall_ms_ = ms; }

  // For tests: how often the backlog text was set.
  uint64_t BacklogTextUpdates() const { return backlog_text_updates_; }

 private:
  template <typename Handler>
  void Guarded(Handler&& handler);
  void ShowDepthSoon();
  void ShowDepth();
  void ShowProgress();

  FrontEndView& view_;
  acquisition::CloseGate close_gate_;
  uint32_t close_stall_ms_ = acquisition::kCloseStallMs;
  intptr_t latest_depth_ = 0;
  intptr_t shown_depth_ = 0;  // the depth the backlog text shows ("" is 0)
  bool depth_timer_running_ = false;
  std::chrono::steady_clock::time_point depth_shown_at_{};
  std::string progress_text_;
  uint64_t backlog_text_updates_ = 0;
};

}  // namespace app
