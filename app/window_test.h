#pragma once
// Tests only: what the window tests reach of a main window, so that the
// tests both windows (Qt on Linux, Win32 on Windows) must pass are written
// once (window_test.cpp) and run against each window's real controls. Each
// window's test file supplies its WindowUnderTest through
// MakeWindowUnderTest, beside the tests that are that window's alone (its
// kinds of controls, styles, fonts, keys, and the ways its toolkit closes it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/front_end.h"
#include "app/test_support.h"
#include "app/window_design.h"
#include "logging/test_support.h"
#include "platform/notice.h"
#include "zenvar/zenvar_sim.h"

namespace app {

// For the failure messages of the place checks.
void PrintTo(const Rect& r, std::ostream* out);

namespace window_test {

// One main window on its toolkit, its message boxes replaced by a record of
// their texts (questions answered as SetAnswer says, yes when unset).
// Controls are named by their design names, radio items as "RangeRadios.1";
// the text of a group box is its caption, that of LogMemo its whole text.
// Main thread only.
class WindowUnderTest {
 public:
  virtual ~WindowUnderTest() = default;

  // A fresh shown window on the simulated board configured with settings;
  // the window before it is destroyed first.
  virtual void Make(const std::string& settings) = 0;
  // Destroys the window as its owner does; Exists() is false before Make
  // and after.
  virtual void Destroy() = 0;
  virtual bool Exists() = 0;
  // Whether app::MainForm names this window, and whether it names any.
  virtual bool IsMainForm() = 0;
  virtual bool MainFormSet() = 0;
  virtual FrontEndView& View() = 0;
  virtual platform::WindowHandle Handle() = 0;

  virtual std::string Text(const std::string& control) = 0;
  virtual void SetText(const std::string& control, const std::string& text) = 0;
  virtual bool Enabled(const std::string& control) = 0;
  virtual bool Visible(const std::string& control) = 0;
  virtual bool Checked(const std::string& control) = 0;
  // The state set as a program sets it: no click, so no handler runs.
  virtual void SetChecked(const std::string& control, bool checked) = 0;
  // No item of the radio group checked.
  virtual void UncheckAll(const std::string& group) = 0;
  // A radio item chosen as the user chooses it.
  virtual void Choose(const std::string& item) = 0;
  // A click as the user's, handled before it returns.
  virtual void Click(const std::string& control) = 0;

  // The design name of a control's parent, "" for the window.
  virtual std::string ParentName(const std::string& control) = 0;
  // A control's place relative to its parent's client area.
  virtual Rect PlaceOf(const std::string& control) = 0;
  virtual Rect ClientArea() = 0;
  // Gives the window this client size and returns once it is laid out.
  virtual void Resize(int width, int height) = 0;
  // The controls the Tab key reaches, in order, a radio group once.
  virtual std::vector<std::string> TabOrder() = 0;

  virtual std::vector<std::string> DeviceItems() = 0;
  // DeviceCombo's own selection, -1 for none.
  virtual int SelectedDeviceItem() = 0;
  virtual std::vector<std::string> MemoLines() = 0;

  // Processes the window's messages for ms milliseconds.
  virtual void Pump(int ms) = 0;

  virtual std::vector<std::string> Errors() = 0;
  virtual std::vector<std::string> Questions() = 0;
  virtual void SetAnswer(std::function<bool()> answer) = 0;
  // Whether a modal box of the window is open.
  virtual bool BoxOpen() = 0;
  virtual void SetCloseStallMs(uint32_t ms) = 0;
  // Closes the window as the user's close does; returns once it is handled.
  virtual void Close() = 0;
  // A close that the window's own event loop delivers later.
  virtual void PostClose() = 0;
  // Whether the window is still there for the user (shown, not closed).
  virtual bool Open() = 0;
  virtual bool WorkerAbandoned() = 0;
};

// The window of this build's toolkit; defined by its test file.
std::unique_ptr<WindowUnderTest> MakeWindowUnderTest();

// A toolkit's window under test: its form (TMainForm), made fresh as Made
// (TMainForm with its boxes recorded) or as any other kind of form, shown
// by Show (the toolkit's own, until the window is on the screen).
template <typename Form, typename Made>
class FormUnderTest : public WindowUnderTest {
 public:
  using Recording = Made;
  ~FormUnderTest() override { form_.reset(); }

  template <typename F = Made>
  F& MakeAs(const std::string& settings) {
    std::string error;
    EXPECT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    form_.reset();
    auto made = std::make_unique<F>();
    F& ref = *made;
    form_ = std::move(made);
    Show();
    return ref;
  }
  Form* form() { return form_.get(); }
  Made& Recorded() { return static_cast<Made&>(*form_); }

  void Make(const std::string& settings) override { MakeAs<Made>(settings); }
  void Destroy() override { form_.reset(); }
  bool Exists() override { return form_ != nullptr; }
  FrontEndView& View() override { return form_->View(); }
  platform::WindowHandle Handle() override { return form_->Handle(); }
  void SetAnswer(std::function<bool()> answer) override { Recorded().answer = std::move(answer); }
  void SetCloseStallMs(uint32_t ms) override { form_->SetCloseStallMs(ms); }
  bool WorkerAbandoned() override { return form_->WorkerAbandoned(); }

 protected:
  virtual void Show() = 0;

  std::unique_ptr<Form> form_;
};

// Each test with a fresh working folder of its own, so that log files land
// there and are removed afterwards, and the simulated board at its defaults.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  WindowUnderTest& W() { return *window_; }
  // Processes messages until done() holds; false after timeout_ms.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 20000);
  // Chooses the log format, clicks Go, and expects a run.
  void StartRun(int log_format);
  bool MemoHas(const std::string& line);
  std::string MemoJoined();
  std::vector<std::filesystem::path> FilesInDir() { return testing::LogsIn(dir_); }

  std::filesystem::path dir_;

 private:
  std::unique_ptr<logging_testing::ScratchDir> folder_;
  std::unique_ptr<WindowUnderTest> window_;
};

// The tests of one window alone, on its FormUnderTest (Window).
template <typename Window>
class ToolkitTest : public WindowTest {
 protected:
  Window& Q() { return static_cast<Window&>(W()); }
  template <typename F = typename Window::Recording>
  F& MakeForm(const std::string& settings = "") {
    return Q().template MakeAs<F>(settings);
  }
  auto* form() { return Q().form(); }
  auto& Recording() { return Q().Recorded(); }
  void Pump(int ms) { W().Pump(ms); }
  void Click(const char* name) { W().Click(name); }
};

}  // namespace window_test
}  // namespace app
