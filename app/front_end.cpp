/*
 * Turns the view's notices, timer firings and clicks into view calls, leaving all toolkit work to
 * FrontEndView. WMQueueDepth, ShowDepthSoon and ShowDepth share the latest, shown and painted-at
 * depth state and the backlog timer flag to settle and throttle the backlog label. The progress
 * text is rebuilt from the run summary on each progress tick. Go, Stop and the Differential click
 * run inside Guarded, and Stop and Close both pass through close_gate_, so a close during a Stop
 * is deferred to CloseSoon.
 */
#include "app/front_end.h"

#include <cstdio>
#include <utility>

#include "platform/time_text.h"

namespace app {

platform::FormatSettings FrontEndView::LocaleSettings() { return platform::UserFormatSettings(); }

// The paint delay is 33 - 15 = 18 ms at the boundary. A gap of 18 ms or more gives the 15 ms
// settle, 10 ms gives 23, 0 gives 33, and 12.5 ms gives 20.5, rounded up to 21.
std::chrono::milliseconds DepthPaintDelay(std::chrono::steady_clock::duration since_last_paint) {
  if (since_last_paint >= kDepthPaintInterval - kDepthSettle) return kDepthSettle;
  return std::chrono::ceil<std::chrono::milliseconds>(kDepthPaintInterval - since_last_paint);
}

std::string ProgressCaption(bool running, double elapsed_seconds, uint64_t sample_words, uint64_t bytes,
                            const std::string& log_file) {
  // The negated test also catches NaN, which would otherwise reach the integer conversion.
  if (!(elapsed_seconds >= 0)) elapsed_seconds = 0;
  // Tenths are cut short, not rounded: 83.47 s gives 834 tenths and "0:01:23.4". Hours are
  // unpadded, and minutes and seconds take two digits.
  const auto tenths = static_cast<uint64_t>(elapsed_seconds * 10);
  char time[64];
  std::snprintf(time, sizeof time, "%llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 36000),
                static_cast<unsigned long long>(tenths / 600 % 60), static_cast<unsigned long long>(tenths / 10 % 60),
                static_cast<unsigned long long>(tenths % 10));
  // The rate is rounded half up. Zero elapsed time gives a rate of 0 rather than a division by
  // zero.
  const uint64_t rate = elapsed_seconds > 0 ? static_cast<uint64_t>(sample_words / elapsed_seconds + 0.5) : 0;
  std::string text = running ? "Running for " : "Ran for ";
  text += time;
  text += "\n" + std::to_string(sample_words) + " sample words, " + std::to_string(bytes) + " bytes";
  text += "\n" + std::to_string(rate) + " words/s";
  text += "\n" + (log_file.empty() ? std::string("no log file") : log_file);
  return text;
}

std::optional<std::string> DifferentialChannelText(bool ticked, std::string_view channel_text) {
  int32_t value = 0;
  if (!platform::TryStrToInt(channel_text, value)) return std::nullopt;
  // Read as unsigned, a text of "-1" becomes 4294967295 and counts as above 4.
  const auto count = static_cast<uint32_t>(value);
  if (ticked && count > 4) return std::string("4");
  if (!ticked && count == 4) return std::string("8");
  return std::nullopt;
}

FrontEnd::FrontEnd(FrontEndView& view) : view_(view) {}

void FrontEnd::Start() { view_.StartTimer(FrontEndView::Timer::kProgress, kProgressPeriodMs); }

// The depth is stored first, so a paint already pending shows this value when it fires.
void FrontEnd::WMQueueDepth(intptr_t depth) {
  latest_depth_ = depth;
  ShowDepthSoon();
  // The halt acts on the first notice that calls for it, painted or not.
  if (acquisition::BacklogHaltNeeded(depth, view_.StopEnabled())) {
    // The halt paints the depth at once instead of waiting for the timer, so the label is current
    // before Stop runs.
    ShowDepth();
    acquisition::NoteBacklogHalt(view_);
    // Stop runs inside this call and waits for the worker.
    view_.ClickStop();
  }
}

void FrontEnd::WMLogText(std::unique_ptr<std::string> text) {
  if (text) view_.AppendLine(*text);
}

void FrontEnd::TimerFired(FrontEndView::Timer timer) {
  if (timer == FrontEndView::Timer::kBacklog) {
    ShowDepth();
  } else {
    ShowProgress();
  }
}

void FrontEnd::ShowDepthSoon() {
  if (depth_timer_running_) return;  // the latest depth shows when it fires
  if (latest_depth_ == shown_depth_) return;
  // depth_shown_at_ starts at the clock's epoch, so the first paint counts as long past and waits
  // only the settle time.
  const auto delay = DepthPaintDelay(std::chrono::steady_clock::now() - depth_shown_at_);
  depth_timer_running_ = true;
  view_.StartTimer(FrontEndView::Timer::kBacklog, static_cast<int>(delay.count()));
}

void FrontEnd::ShowDepth() {
  // One paint per start: the timer runs until it is stopped here.
  if (depth_timer_running_) view_.StopTimer(FrontEndView::Timer::kBacklog);
  depth_timer_running_ = false;
  // A caption set again would repaint the label for nothing.
  if (latest_depth_ == shown_depth_) return;
  view_.SetText(FrontEndView::Field::kBacklog, acquisition::DepthCaption(latest_depth_));
  shown_depth_ = latest_depth_;
  depth_shown_at_ = std::chrono::steady_clock::now();
  // This counter is read only by BacklogTextUpdates.
  ++backlog_text_updates_;
}

void FrontEnd::ShowProgress() {
  const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
  // Without a summary, the text already shown stays unchanged.
  if (!summary) return;
  std::string text = ProgressCaption(summary->running, std::chrono::duration<double>(summary->elapsed).count(),
                                     summary->sample_words, summary->bytes, summary->log_file);
  // An unchanged text is not set again, so a finished run's figures stay without repainting.
  if (text == progress_text_) return;
  progress_text_ = std::move(text);
  view_.SetText(FrontEndView::Field::kProgress, progress_text_);
}

template <typename Handler>
void FrontEnd::Guarded(Handler&& handler) {
  acquisition::RunForErrorBox(std::forward<Handler>(handler),
                              [this](const std::string& text) { view_.ShowErrorBox(text); });
}

void FrontEnd::GoButtonClick(const acquisition::RunOptions& options) {
  Guarded([this, &options] { acquisition::GoButtonClick(view_, options); });
}

void FrontEnd::StopButtonClick() {
  // The Guarded handler is inside RunStop, so an exception from Stop goes to the error box and
  // RunStop still reports a close that came meanwhile.
  const bool close_due = close_gate_.RunStop([this] { Guarded([this] { acquisition::StopButtonClick(view_); }); });
  // From the event loop, once this click's callers have returned.
  if (close_due) view_.CloseSoon();
}

void FrontEnd::DifferentialCheckClick() {
  Guarded([this] {
    const auto text = DifferentialChannelText(view_.DifferentialTicked(), view_.ChannelText());
    if (text) view_.SetText(FrontEndView::Field::kChannels, *text);
  });
}

bool FrontEnd::Close() {
  return close_gate_.Close(
      view_, close_stall_ms_, [this](bool block) { view_.BlockInput(block); },
      [this](const std::string& text) { view_.ShowErrorBox(text); });
}

}  // namespace app
