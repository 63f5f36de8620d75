#pragma once
// Tests and the soak program only: a main window for run control with no
// screen behind it. Never linked into the program; it needs no test
// framework, so a program that is not a test (the soak) includes it too.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/run_control.h"
#include "platform/notice.h"
#include "platform/notice_queue.h"

namespace acquisition_testing {

// A window with the designed defaults, registered as the main window for its
// life. It receives notices as the main window does: they wait in its notice
// queue, posted from any thread; ProcessMessages (main thread) delivers them
// one at a time, appending text notices as lines and taking depth notices
// to the backlog halt (acquisition::BacklogHalt). It re-enters safely: the
// halt runs Stop, whose wait calls ProcessMessages again. Of the depths it
// keeps the deepest only, so a long run does not grow it; a window that
// wants more says so in TextDelivered and DepthDelivered.
class TestWindow : public acquisition::RunWindow {
 public:
  // post_hook: the notice queue's (platform::NoticeQueue::PostHook), run on
  // the posting thread for every notice; none by default.
  explicit TestWindow(platform::NoticeQueue::PostHook post_hook = nullptr) : notices_(std::move(post_hook)) {
    platform::SetMainWindow(notices_.Handle());
  }
  ~TestWindow() override { platform::SetMainWindow(platform::kInvalidWindow); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The controls.
  int device_item = 0;
  int range_item = 1;
  bool differential = false;
  std::string channel_text = "8";
  std::string rate_text = "100000";
  int log_format_item = 3;
  platform::FormatSettings locale{'.'};

  // What the window shows.
  bool settings_enabled = true;
  bool stop_enabled = false;
  std::vector<std::string> lines;
  intptr_t max_depth = 0;  // the deepest queue a depth notice gave
  int halts = 0;           // backlog halts

  // The questions asked, in order; each answered with ask (yes when there
  // is none).
  std::vector<std::string> questions;
  std::function<bool(const std::string&)> ask;

  int DeviceItemIndex() override { return device_item; }
  int RangeItemIndex() override { return range_item; }
  bool DifferentialTicked() override { return differential; }
  std::string ChannelText() override { return channel_text; }
  std::string RateText() override { return rate_text; }
  int LogFormatItemIndex() override { return log_format_item; }
  platform::FormatSettings LocaleSettings() override { return locale; }
  void EnableSettings(bool enable) override { settings_enabled = enable; }
  void EnableStop(bool enable) override { stop_enabled = enable; }
  void AppendLine(const std::string& line) override { lines.push_back(line); }
  platform::WindowHandle Handle() override { return notices_.Handle(); }
  bool StopEnabled() override { return stop_enabled; }
  bool AskYesNo(const std::string& question) override {
    questions.push_back(question);
    return ask ? ask(question) : true;
  }

  void ProcessMessages() override {
    while (std::optional<platform::QueuedNotice> n = notices_.Take()) {
      if (n->message == platform::WM_LOGTEXT) {
        lines.push_back(*n->text);
        TextDelivered(*n);
      } else if (n->message == platform::WM_QUEUEDEPTH) {
        max_depth = std::max(max_depth, n->lparam);
        DepthDelivered(*n);
        if (acquisition::BacklogHalt(*this, n->lparam)) ++halts;
      }
    }
  }

 protected:
  // Main thread, inside ProcessMessages: a text notice once its line is
  // appended, a depth notice before the backlog halt sees it.
  virtual void TextDelivered(const platform::QueuedNotice&) {}
  virtual void DepthDelivered(const platform::QueuedNotice&) {}

 private:
  platform::NoticeQueue notices_;
};

}  // namespace acquisition_testing
