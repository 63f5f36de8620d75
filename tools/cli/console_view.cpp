/*
 * Stands in for the acquisition window on a console. ConsoleView takes the front end's text,
 * timer, dialog and stop-button calls and turns them into message lines on standard error, one
 * redrawn progress line, and, through ConsoleOutput, JSON lines on standard output. The main
 * thread pumps ProcessMessages, which drains the notice queue registered as the main window, fires
 * due timers, follows record parts and emits the periodic JSON progress before acting on stop
 * requests and control lines. WaitForEvents sleeps until the nearest deadline or until
 * ConsoleEvents wakes it. front_end_ is dereferenced in the pump and the timers, so it must be set
 * before they run.
 */
#include "tools/cli/console_view.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "acquisition/run_control.h"
#include "acquisition/window_rules.h"
#include "app/window_design.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// With --json, a progress object is written at most once per period while a worker exists.
constexpr std::chrono::seconds kJsonProgressPeriod(1);

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "Error 5 starting." and "Error 1229 stopping.": the board refused Go or
// Stop.
bool IsBoardError(const std::string& line) {
  // Matches only this exact shape, so other lines that start with "Error " do not set the
  // board-error flag.
  return line.starts_with("Error ") && (line.ends_with(" starting.") || line.ends_with(" stopping."));
}

}  // namespace

ConsoleOutput::ConsoleOutput(std::ostream& out, std::ostream& err, bool json, bool progress)
    : out_(out), err_(err), json_(json), progress_(progress) {}

ConsoleOutput::~ConsoleOutput() { Flush(); }

// The most characters a progress line may take: one row of the terminal
// less its last column; none when the terminal does not say its width.
static size_t ProgressRoom() {
  const int columns = StandardErrorColumns();
  // A terminal of 80 columns gives 79, which keeps the cursor off the last column where it would
  // wrap; a width of 0 or 1 means no limit.
  return columns > 1 ? static_cast<size_t>(columns) - 1 : SIZE_MAX;
}

void ConsoleOutput::ClearProgress() {
  if (drawn_ == 0) return;
  // Blanks no more than one row's room, since a longer run of spaces would wrap onto the next row.
  err_ << '\r' << std::string(std::min(drawn_, ProgressRoom()), ' ') << '\r';
  drawn_ = 0;
}

void ConsoleOutput::DrawProgress() {
  if (!progress_ || progress_text_.empty()) return;
  // One row of the terminal, or the carriage return would redraw the last
  // row of a wrapped line only; cut at a character's start.
  std::string text = progress_text_;
  const size_t room = ProgressRoom();
  if (text.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // Clamps the remembered width in case the terminal has narrowed since the last draw.
  drawn_ = std::min(drawn_, room);
  // Padded over the line before it: no terminal control sequence needed.
  err_ << '\r' << text;
  if (drawn_ > text.size()) err_ << std::string(drawn_ - text.size(), ' ');
  // Keeps the widest text drawn so far, so a later clear or a shorter text covers all of it.
  drawn_ = std::max(drawn_, text.size());
  err_.flush();
}

void ConsoleOutput::Line(const std::string& line) {
  ClearProgress();
  err_ << line << '\n';
  err_.flush();
  // Messages are written above the progress line, which is then drawn again beneath them.
  DrawProgress();
}

void ConsoleOutput::Json(const ordered_json& object, bool force) {
  if (!json_ && !force) return;
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in a text is replaced instead of
  // making dump throw.
  out_ << object.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  out_.flush();
}

void ConsoleOutput::Progress(const std::string& text) {
  if (!progress_) return;
  // Kept so Line can redraw it after each message.
  progress_text_ = text;
  DrawProgress();
}

void ConsoleOutput::EndProgress() {
  if (drawn_ == 0) return;
  // Leaves the last progress line on screen and moves to a fresh row.
  err_ << '\n';
  err_.flush();
  drawn_ = 0;
}

void ConsoleOutput::Flush() {
  out_.flush();
  err_.flush();
}

ConsoleView::ConsoleView(const CliOptions& options, ConsoleOutput& output, ConsoleEvents& events, bool watch_queue,
                         std::function<void()> give_up)
    : options_(options),
      output_(output),
      events_(events),
      watch_queue_(watch_queue),
      give_up_(std::move(give_up)),
      channel_text_(options.channels.value_or(std::string(app::kChannelsDefault))) {
  // The log writer posts its lines to the main window.
  platform::SetMainWindow(queue_.Handle());
  json_progress_due_ = Clock::now() + kJsonProgressPeriod;
}

ConsoleView::~ConsoleView() { platform::SetMainWindow(platform::kInvalidWindow); }

void ConsoleView::AppendLine(const std::string& line) {
  // Flags are set before the line is shown, from the line's text alone.
  if (IsBoardError(line)) board_error_seen_ = true;
  if (line == acquisition::kBacklogHaltLine1) halt_seen_ = true;
  output_.Line(line);
  output_.Json(ordered_json{{"event", "message"}, {"text", line}});
}

void ConsoleView::ProcessMessages() {
  // Reads the signals' and the control input's news without waiting.
  events_.Wait(queue_.ReadyHandle(), false, 0);
  while (std::optional<platform::QueuedNotice> n = queue_.Take()) {
    if (n->message == platform::WM_LOGTEXT) {
      front_end_->WMLogText(std::move(n->text));
    } else if (n->message == platform::WM_QUEUEDEPTH) {
      // Kept for StatusJson's backlog figure.
      backlog_ = n->lparam;
      front_end_->WMQueueDepth(n->lparam);
    }
  }
  FireDueTimers();
  TrackParts();
  if (output_.JsonOn() && Clock::now() >= json_progress_due_) {
    json_progress_due_ += kJsonProgressPeriod;
    // After a stall, this restarts from now instead of catching up: due at 10 s and pumped at 13.5
    // s gives 11 s, still past, so the next is 14.5 s.
    if (json_progress_due_ < Clock::now()) json_progress_due_ = Clock::now() + kJsonProgressPeriod;
    if (acquisition::DataThread) output_.Json(StatusJson("progress"));
  }
  HandleStopRequests();
  for (const std::string& line : events_.TakeLines()) HandleControl(line);
  if (options_.control && !input_end_handled_ && events_.InputEnded()) {
    // The driving program went away: its run ends as a stop ends it.
    input_end_handled_ = true;
    // The first cause wins: stopped_by_ is set only while Stop is enabled and no cause is recorded
    // yet.
    if (stop_enabled_ && stopped_by_.empty()) stopped_by_ = "control";
    ClickStop();
  }
}

void ConsoleView::HandleStopRequests() {
  const uint32_t n = events_.TakeStopRequests();
  if (n == 0) return;
  stop_requests_ += n;
  // Counts add up across pumps, and two signals taken in one call also give up at once.
  if (stop_requests_ >= 2) give_up_();  // does not return
  if (stop_enabled_ && stopped_by_.empty()) stopped_by_ = "signal";
  ClickStop();
}

void ConsoleView::HandleControl(const std::string& line) {
  if (line.empty()) return;
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  // "stop" and "status" must stand alone: "stop now" is reported as an unknown command.
  if (command == "stop" && space == std::string::npos) {
    if (stop_enabled_ && stopped_by_.empty()) stopped_by_ = "control";
    ClickStop();
  } else if (command == "status" && space == std::string::npos) {
    output_.Json(StatusJson("status"), /*force=*/true);
  } else if (command == "mark") {
    // Everything after the first space is the marker's text, and it may be empty.
    const std::string text = space == std::string::npos ? std::string() : line.substr(space + 1);
    // The summary is read before the marker is added, so the elapsed time reported is the run's
    // time at that moment.
    const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
    const bool kept = acquisition::AddMarker(text);
    ordered_json j{{"event", "marker"}, {"text", text}, {"kept", kept}};
    if (summary) j["elapsed_s"] = std::chrono::duration<double>(summary->elapsed).count();
    output_.Json(j);
    if (!kept) output_.Line("logger-cli: the marker \"" + text + "\" was not kept: no run with a record goes on.");
  } else {
    output_.Line("logger-cli: unknown command \"" + line + "\" on the control input (stop, status, mark TEXT).");
  }
}

bool ConsoleView::AskYesNo(const std::string& question) {
  output_.Line("logger-cli: " + question);
  output_.Line("logger-cli: waiting on; a second stop request gives up on the run.");
  // Always answers no, since there is no one at the console to answer.
  return false;
}

void ConsoleView::SetText(Field field, const std::string& text) {
  switch (field) {
    case Field::kBacklog:
      backlog_text_ = text;
      ShowProgressLine();
      break;
    case Field::kProgress:
      progress_text_ = text;
      ShowProgressLine();
      break;
    case Field::kChannels:
      channel_text_ = text;
      break;
  }
}

void ConsoleView::ShowProgressLine() {
  if (progress_text_.empty()) return;
  // The four lines of the window's progress text on one line, the backlog
  // label's text before the file's name.
  std::string line;
  size_t start = 0;
  int index = 0;
  for (;;) {
    const size_t end = progress_text_.find('\n', start);
    const std::string part = progress_text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Before the fourth part the backlog text is inserted: "A\nB\nC\nD" with no backlog text gives
    // "A | B | C | no backlog | D"; with fewer than four parts no backlog is shown.
    if (index == 3) line += " | " + (backlog_text_.empty() ? std::string("no backlog") : backlog_text_);
    line += (index ? " | " : "") + part;
    ++index;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  output_.Progress(line);
}

void ConsoleView::StartTimer(Timer timer, int period_ms) {
  TimerSlot& slot = Slot(timer);
  slot.running = true;
  // A negative period becomes 0, which then fires on every pump.
  slot.period = std::chrono::milliseconds(std::max(period_ms, 0));
  slot.due = Clock::now() + slot.period;
}

void ConsoleView::StopTimer(Timer timer) { Slot(timer).running = false; }

void ConsoleView::FireDueTimers() {
  for (const Timer timer : {Timer::kBacklog, Timer::kProgress}) {
    TimerSlot& slot = Slot(timer);
    const auto now = Clock::now();
    if (!slot.running || slot.due > now) continue;
    // The next firing is counted from now, not from the old due time, so a late pump fires each
    // timer once rather than in a burst.
    slot.due = now + slot.period;
    front_end_->TimerFired(timer);
  }
}

void ConsoleView::ShowErrorBox(const std::string& text) {
  // Only the first error text is kept; later ones are still shown and written as JSON.
  if (!error_box_text_) error_box_text_ = text;
  output_.Line(text);
  output_.Json(ordered_json{{"event", "error"}, {"text", text}});
}

void ConsoleView::ClickStop() {
  // Ignored while Stop is disabled, as a greyed-out button would be.
  if (stop_enabled_) front_end_->StopButtonClick();
}

void ConsoleView::WaitForEvents(uint32_t max_ms) {
  auto due = Clock::now() + std::chrono::milliseconds(max_ms);
  for (const Timer timer : {Timer::kBacklog, Timer::kProgress}) {
    const TimerSlot& slot = Slot(timer);
    // When the queue is not watched, the backlog timer does not shorten the wait.
    if (slot.running && (watch_queue_ || timer != Timer::kBacklog)) due = std::min(due, slot.due);
  }
  if (output_.JsonOn() && acquisition::DataThread) due = std::min(due, json_progress_due_);
  // Rounded up so the wait does not end just before the deadline; a deadline already passed gives
  // a zero wait.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  events_.Wait(queue_.ReadyHandle(), watch_queue_, wait > 0 ? static_cast<uint32_t>(wait) : 0);
}

void ConsoleView::TrackParts() {
  const acquisition::TDataThread* worker = acquisition::DataThread.get();
  if (worker == nullptr || !worker->Record) return;
  const uint32_t part = worker->Record->Part();
  // Part 0 means no part yet; an unchanged part needs no event.
  if (part == 0 || part == part_) return;
  const std::string path = worker->Record->Path();
  if (path.empty()) return;
  // The first part is recorded without a part event; only later parts are reported.
  const bool first = part_ == 0;
  part_ = part;
  record_path_ = path;
  if (!first) {
    output_.Json(ordered_json{{"event", "part"},
                              {"part", part},
                              {"log_file", FileNameOf(path.substr(0, path.size() - 5))},
                              {"record", path}});
  }
}

ordered_json ConsoleView::StatusJson(const char* event) const {
  ordered_json j{{"event", event}};
  const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
  // Without a run summary every figure is zero and log_file is null.
  j["running"] = summary ? summary->running : false;
  const double elapsed = summary ? std::chrono::duration<double>(summary->elapsed).count() : 0.0;
  j["elapsed_s"] = elapsed;
  j["sample_words"] = summary ? summary->sample_words : 0;
  j["bytes"] = summary ? summary->bytes : 0;
  // The rate is computed only when elapsed is above 0, which avoids dividing by zero at the run's
  // start.
  j["words_per_s"] = summary && elapsed > 0 ? static_cast<double>(summary->sample_words) / elapsed : 0.0;
  j["backlog"] = backlog_;
  j["part"] = part_;
  j["log_file"] = summary && !summary->log_file.empty() ? ordered_json(summary->log_file) : ordered_json(nullptr);
  return j;
}

}  // namespace cli
