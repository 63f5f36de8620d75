#pragma once
// The console's view of the front end (app::FrontEnd): what the windows
// show in controls, logger-cli shows as lines. The message view's lines go
// to standard error as they are; the error box's text too; the progress
// text and the backlog label make one progress line on a terminal; with
// JSON, each of them is also a JSON line on standard output. The view's
// events are the console's: the notices from its queue, its two timers, the
// stop requests (signals, the console's control events) and the control
// input's commands. FrontEnd decides what each does, as in the windows.
//
// Threads: main thread only, as every view.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/front_end.h"
#include "platform/notice_queue.h"
#include "tools/cli/cli_options.h"
#include "tools/cli/console.h"

namespace cli {

// Standard output and standard error as logger-cli writes them: JSON lines
// on one, the message lines and the progress line on the other.
class ConsoleOutput {
 public:
  // json: the JSON lines are written; progress: the progress line is shown.
  ConsoleOutput(std::ostream& out, std::ostream& err, bool json, bool progress);
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  bool JsonOn() const { return json_; }
  // One line on standard error (the progress line cleared before it and
  // shown again after it).
  void Line(const std::string& line);
  // One JSON line on standard output, flushed, when JSON is on (always
  // with force: an answer to "status").
  void Json(const nlohmann::ordered_json& object, bool force = false);
  // The progress line's text, shown in place of the last one.
  void Progress(const std::string& text);
  // Ends the progress line where it stands.
  void EndProgress();
  void Flush();

 private:
  void ClearProgress();
  void DrawProgress();

  std::ostream& out_;
  std::ostream& err_;
  const bool json_;
  const bool progress_;
  std::string progress_text_;
  size_t drawn_ = 0;  // characters of the progress line on the terminal
};

class ConsoleView final : public app::FrontEndView {
 public:
  // give_up: runs at the second stop request; it does not return (it ends
  // the process). options, output and events must outlive the view.
  // watch_queue: the wait ends at every notice, for a progress line that
  // follows the run closely; without it the notices are taken at the next
  // look (WaitForEvents), which keeps the idle console from waking at every
  // notice.
  ConsoleView(const CliOptions& options, ConsoleOutput& output, ConsoleEvents& events, bool watch_queue,
              std::function<void()> give_up);
  ~ConsoleView() override;
  // The front end the view's events go to; set once, before any event.
  void Attach(app::FrontEnd* front_end) { front_end_ = front_end; }

  // acquisition::RunWindow.
  int DeviceItemIndex() override { return options_.board; }
  int RangeItemIndex() override { return options_.range; }
  bool DifferentialTicked() override { return options_.differential; }
  std::string ChannelText() override { return channel_text_; }
  std::string RateText() override { return options_.rate; }
  int LogFormatItemIndex() override { return options_.format; }
  void EnableSettings(bool enable) override { settings_enabled_ = enable; }
  void EnableStop(bool enable) override { stop_enabled_ = enable; }
  void AppendLine(const std::string& line) override;
  platform::WindowHandle Handle() override { return queue_.Handle(); }
  // The notices, the due timers, the stop requests and the control input's
  // commands, and the JSON progress line when it is due. Re-entrant: a Stop
  // run from here waits in here again.
  void ProcessMessages() override;
  bool StopEnabled() override { return stop_enabled_; }
  // Says that the run still does not end and answers no: a second stop
  // request is the console's way to give up.
  bool AskYesNo(const std::string& question) override;

  // app::FrontEndView.
  void SetText(Field field, const std::string& text) override;
  void StartTimer(Timer timer, int period_ms) override;
  void StopTimer(Timer timer) override;
  void ShowErrorBox(const std::string& text) override;
  void ClickStop() override;
  void BlockInput(bool /*block*/) override {}  // a console takes no settings during a run
  void CloseSoon() override { close_due_ = true; }

  // Waits for the next event, at most until the next timer is due and at
  // most max_ms. Without watch_queue the backlog label's timer is not
  // waited for: it paints nothing then, and fires at the next look.
  void WaitForEvents(uint32_t max_ms);

  // What the run's end needs to know.
  const std::optional<std::string>& ErrorBoxText() const { return error_box_text_; }
  bool BoardErrorSeen() const { return board_error_seen_; }
  // Whether the backlog halt's lines were said.
  bool HaltSeen() const { return halt_seen_; }
  bool CloseDue() const { return close_due_; }
  // How the run was stopped from the console: "signal", "control" or empty.
  const std::string& StoppedBy() const { return stopped_by_; }
  // The current (or last) part's record path and part, as last seen.
  const std::string& RecordPath() const { return record_path_; }
  uint32_t Part() const { return part_; }
  // Looks at the current run's record: a new part is said (JSON "part").
  void TrackParts();
  // The run's status as a JSON object: event, running, elapsed_s,
  // sample_words, bytes, words_per_s, backlog, part, log_file.
  nlohmann::ordered_json StatusJson(const char* event) const;

 private:
  struct TimerSlot {
    bool running = false;
    std::chrono::milliseconds period{0};
    std::chrono::steady_clock::time_point due{};
  };
  TimerSlot& Slot(Timer timer) { return timers_[timer == Timer::kBacklog ? 0 : 1]; }
  void FireDueTimers();
  void HandleStopRequests();
  void HandleControl(const std::string& line);
  void ShowProgressLine();

  const CliOptions& options_;
  ConsoleOutput& output_;
  ConsoleEvents& events_;
  const bool watch_queue_;
  const std::function<void()> give_up_;
  app::FrontEnd* front_end_ = nullptr;
  platform::NoticeQueue queue_;

  std::string channel_text_;
  bool settings_enabled_ = true;
  bool stop_enabled_ = false;
  bool close_due_ = false;
  bool board_error_seen_ = false;
  bool halt_seen_ = false;
  bool input_end_handled_ = false;
  uint32_t stop_requests_ = 0;
  std::string stopped_by_;
  std::optional<std::string> error_box_text_;
  std::string progress_text_;
  std::string backlog_text_;
  intptr_t backlog_ = 0;
  TimerSlot timers_[2];
  std::chrono::steady_clock::time_point json_progress_due_{};
  std::string record_path_;
  uint32_t part_ = 0;
};

}  // namespace cli
