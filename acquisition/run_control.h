#pragma once
// Go and Stop. Both run on the main thread and talk to the window only
// through RunWindow, so they run under test against a fake window.
#include <memory>
#include <stdexcept>
#include <string>

#include "acquisition/data_thread.h"
#include "platform/notice.h"
#include "platform/time_text.h"

namespace acquisition {

// What run control needs from the main window.
class RunWindow {
 public:
  virtual ~RunWindow() = default;
  virtual int DeviceItemIndex() = 0;     // -1 when no item is selected
  virtual int RangeItemIndex() = 0;      // -1 when none
  virtual bool DifferentialTicked() = 0;
  virtual std::string ChannelText() = 0;  // UTF-8
  virtual std::string RateText() = 0;     // UTF-8
  virtual int LogFormatItemIndex() = 0;   // -1 when none
  virtual platform::FormatSettings LocaleSettings() = 0;
  virtual void EnableSettings(bool enable) = 0;
  virtual void EnableStop(bool enable) = 0;
  virtual void AppendLine(const std::string& line) = 0;
  virtual platform::WindowHandle Handle() = 0;
  // Delivers every notice waiting for the main thread.
  virtual void ProcessMessages() = 0;
};

// A rejected setting; what() is the text the error box shows.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current worker; main thread only. Null when there is none.
extern std::unique_ptr<TDataThread> DataThread;

// The Go action. Throws RunError or platform::ConvertError when a setting is
// rejected (nothing sent to the board then).
void GoButtonClick(RunWindow& window);
// The Stop action. Never throws on its own account.
void StopButtonClick(RunWindow& window);

}  // namespace acquisition
