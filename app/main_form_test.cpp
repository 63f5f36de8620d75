// The Qt main window under the offscreen platform, against the simulated
// board library: the tests both windows run (window_test.cpp) through this
// window's widgets, and the tests of what is this window's alone: its kinds
// of widgets, their style and font, the keys, the error box, the notices it
// frees, and the X11 window destroyed by another client.
#include "app/main_form.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "acquisition/run_control.h"
#include "app/window_test.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "platform/notice.h"
#include "platform/qt_test_support.h"
#include "zenvar/zenvar_sim.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// One QApplication for the whole binary, created before the first test.
[[maybe_unused]] const auto* const kQtEnvironment = platform::AddQtTestEnvironment("app_tests");

// The window with its error box replaced by a record of the box's texts.
class RecordingForm : public TMainForm {
 public:
  // Each text ShowError was given, in order. The shared tests read them through Errors().
  std::vector<QString> errors;
  // Each question AskQuestion was asked, in order, read through Questions().
  std::vector<QString> questions;
  // The answer to a question; yes when unset.
  std::function<bool()> answer;

 protected:
  // Records the text instead of opening a modal box, so a click that fails returns at once. Tests
  // that need the real box build a plain TMainForm instead.
  void ShowError(const QString& message) override { errors.push_back(message); }
  bool AskQuestion(const QString& question) override {
    questions.push_back(question);
    // With no answer set every question gets yes, so a close that stalls and asks whether to give
    // up does give up.
    return answer ? answer() : true;
  }
};

// Converts the recorded QStrings to std::string for the shared test interface, keeping their
// order.
std::vector<std::string> Strings(const std::vector<QString>& texts) {
  std::vector<std::string> out;
  for (const QString& t : texts) out.push_back(t.toStdString());
  return out;
}

// The window under test, on Qt's widgets.
class QtWindow : public window_test::FormUnderTest<TMainForm, RecordingForm> {
 public:
  // A missing widget, or one of another kind, makes qobject_cast yield null. The expectation then
  // fails with the name, and the null is returned to the caller.
  template <typename T>
  T* Child(const std::string& name) {
    T* child = qobject_cast<T*>(Find(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  // True only while a form exists and the global MainForm points at that very form.
  bool IsMainForm() override { return form_ != nullptr && MainForm == form_.get(); }
  bool MainFormSet() override { return MainForm != nullptr; }

  // The first kind that matches supplies the text. Group boxes give their title, every
  // QAbstractButton (push, radio, check) its caption, and the memo its whole plain text.
  std::string Text(const std::string& control) override {
    QWidget* w = Find(control);
    if (auto* box = qobject_cast<QGroupBox*>(w)) return box->title().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) return memo->toPlainText().toStdString();
    ADD_FAILURE() << control << " shows no text";
    return {};
  }
  // Only line edits take text here; any other kind fails in Child.
  void SetText(const std::string& control, const std::string& text) override {
    Child<QLineEdit>(control)->setText(QString::fromStdString(text));
  }
  // isEnabled is false also while an ancestor is disabled, for example the whole window under
  // BlockInput. WindowView::StopEnabled uses isEnabledTo(form) instead to read the control's own
  // state.
  bool Enabled(const std::string& control) override { return Find(control)->isEnabled(); }
  // False before the window is shown, and for any child of a hidden parent.
  bool Visible(const std::string& control) override { return Find(control)->isVisible(); }
  bool Checked(const std::string& control) override { return Child<QAbstractButton>(control)->isChecked(); }
  void SetChecked(const std::string& control, bool checked) override {
    Child<QAbstractButton>(control)->setChecked(checked);
  }
  // An exclusive group refuses to uncheck its checked button, so exclusivity is turned off while
  // clearing and restored afterwards. The group then has no checked button, and checkedId gives
  // -1.
  void UncheckAll(const std::string& group) override {
    auto* items = Child<QGroupBox>(group)->findChild<QButtonGroup*>();
    items->setExclusive(false);
    for (auto* b : items->buttons()) b->setChecked(false);
    items->setExclusive(true);
  }
  // Checking one radio of an exclusive group unchecks the others. setChecked emits no clicked
  // signal.
  void Choose(const std::string& item) override { Child<QRadioButton>(item)->setChecked(true); }
  // Other controls are clicked at their centre, the default point of QTest::mouseClick.
  void Click(const std::string& control) override {
    if (auto* box = qobject_cast<QCheckBox*>(Find(control))) {
      // On the indicator: a click beside the text does not toggle a check
      // box.
      QStyleOptionButton option;
      option.initFrom(box);
      const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
      QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
    } else {
      QTest::mouseClick(Find(control), Qt::LeftButton);
    }
  }

  // Empty for controls placed directly on the window; otherwise the parent's design name, for
  // example Panel3 for ChEdit.
  std::string ParentName(const std::string& control) override {
    QWidget* parent = Find(control)->parentWidget();
    return parent == form_.get() ? std::string() : parent->objectName().toStdString();
  }
  // The geometry is relative to the parent widget, not to the window.
  Rect PlaceOf(const std::string& control) override {
    const QRect g = Find(control)->geometry();
    return Rect{g.x(), g.y(), g.width(), g.height()};
  }
  // The widget's own size; its origin is always 0,0 because the window frame is not included.
  Rect ClientArea() override { return Rect{0, 0, form_->width(), form_->height()}; }
  // Once shown, the window system may apply a resize later. This pumps in 5 ms steps until the
  // size matches, giving up after 2000 steps (at least about ten seconds), and returns either way.
  void Resize(int width, int height) override {
    form_->resize(width, height);
    for (int i = 0; i < 2000 && form_->size() != QSize(width, height); ++i) Pump(5);
  }
  std::vector<std::string> TabOrder() override {
    // The controls that take focus by Tab, in chain order; the buttons of a
    // radio group count as their group and must follow each other.
    std::vector<std::string> order;
    QWidget* w = form_.get();
    // The guard ends the walk after 200 widgets if the chain never returns to the form.
    for (int guard = 0; guard < 200; ++guard) {
      w = w->nextInFocusChain();
      if (w == form_.get()) break;
      // Widgets that Tab skips, such as labels and frames, are left out.
      if (!(w->focusPolicy() & Qt::TabFocus)) continue;
      QString name = w->objectName();
      // Radio buttons carry no objectName, so each counts under its group box's name.
      if (qobject_cast<QRadioButton*>(w)) name = w->parentWidget()->objectName();
      // Widgets without a name are skipped, and repeats of the previous name are collapsed. The
      // seven range radios in a row thus give a single RangeRadios entry.
      if (!name.isEmpty() && (order.empty() || order.back() != name.toStdString())) order.push_back(name.toStdString());
    }
    return order;
  }

  // The combo's items in list order, for comparison with the simulated library's board list.
  std::vector<std::string> DeviceItems() override {
    auto* combo = Child<QComboBox>("DeviceCombo");
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
    return items;
  }
  int SelectedDeviceItem() override { return Child<QComboBox>("DeviceCombo")->currentIndex(); }
  // Splitting on newlines means an empty memo yields one empty line, and a trailing newline yields
  // a trailing empty line.
  std::vector<std::string> MemoLines() override {
    std::vector<std::string> lines;
    for (const QString& l : Child<QPlainTextEdit>("LogMemo")->toPlainText().split('\n')) lines.push_back(l.toStdString());
    return lines;
  }

  // Runs the event loop at least once even for zero milliseconds. Each round processes events for
  // up to 5 ms, then sleeps 2 ms so the worker and the log writer get time.
  void Pump(int ms) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
  }

  std::vector<std::string> Errors() override { return Strings(Recorded().errors); }
  std::vector<std::string> Questions() override { return Strings(Recorded().questions); }
  // Any modal widget counts, not only message boxes.
  bool BoxOpen() override { return QApplication::activeModalWidget() != nullptr; }
  // Calls close directly, so closeEvent and FrontEnd::Close run before this returns.
  void Close() override { form_->close(); }
  // Queues the close instead, so it runs later from the event loop, as a close from the window
  // system or a signal does.
  void PostClose() override { QMetaObject::invokeMethod(form_.get(), &QWidget::close, Qt::QueuedConnection); }
  bool Open() override { return form_->isVisible(); }

 private:
  // Waits until the window is exposed; before that, focus, activation and geometry may not yet
  // hold.
  void Show() override {
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  // A widget by its design name, or a radio item ("RangeRadios.1") by its id
  // in its group.
  QWidget* Find(const std::string& name) {
    // A dotted name such as RangeRadios.1 names the button with id 1 in that group box's
    // QButtonGroup. NewRadioGroup makes that id equal to the item index.
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      QWidget* w = form_->findChild<QWidget*>(QString::fromStdString(name));
      EXPECT_NE(w, nullptr) << name;
      return w;
    }
    auto* box = form_->findChild<QGroupBox*>(QString::fromStdString(name.substr(0, dot)));
    QButtonGroup* items = box != nullptr ? box->findChild<QButtonGroup*>() : nullptr;
    // std::stoi throws when the part after the dot is not a number.
    QAbstractButton* item = items != nullptr ? items->button(std::stoi(name.substr(dot + 1))) : nullptr;
    EXPECT_NE(item, nullptr) << name;
    return item;
  }
};

}  // namespace

namespace window_test {
// The shared window tests (window_test.cpp) run on this Qt window through this factory.
std::unique_ptr<WindowUnderTest> MakeWindowUnderTest() { return std::make_unique<QtWindow>(); }
}  // namespace window_test

namespace {

// The tests of this window alone.
class MainFormTest : public window_test::ToolkitTest<QtWindow> {
 protected:
  template <typename T>
  T* Child(const char* name) {
    return Q().Child<T>(name);
  }
  // findChildren returns the buttons in creation order, which is their item order.
  static QStringList RadioTexts(QGroupBox* box) {
    QStringList texts;
    for (auto* b : box->findChildren<QRadioButton*>()) texts << b->text();
    return texts;
  }
};

// ---------------------------------------------------------------------------
// The designed window.

TEST_F(MainFormTest, ControlsAreOfTheirDesignedKinds) {
  MakeForm();
  // The exact Qt class name is compared, so a subclass of the designed kind fails.
  for (const auto& row : window_cases::kDesignedControls) {
    SCOPED_TRACE(row.name);
    QWidget* w = Child<QWidget>(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), row.qt_class);
  }
  // The three panels carry no frame, as NewPanel sets.
  for (const char* panel : {"ControlPanel", "Panel3", "Panel2"}) {
    EXPECT_EQ(Child<QFrame>(panel)->frameShape(), QFrame::NoFrame) << panel;
  }
}

TEST_F(MainFormTest, DeviceComboIsAlignedToTheTopOfTheGroupBoxInnerArea) {
  MakeForm();
  auto* combo = Child<QComboBox>("DeviceCombo");
  auto* group = Child<QGroupBox>("GroupBox1");
  EXPECT_EQ(combo->parentWidget(), group);
  EXPECT_STREQ(combo->metaObject()->className(), "QComboBox");
  const QRect g = combo->geometry();
  const QRect inner = group->contentsRect();
  EXPECT_EQ(g.left(), inner.left());
  EXPECT_EQ(g.top(), inner.top());
  EXPECT_EQ(g.width(), inner.width());
  // The list's fixed height, checked further down to fit within the inner area.
  EXPECT_EQ(g.height(), 21);
  // The inner area lies below the caption, within the box's frame, and the
  // list fits into the 38-pixel box without being cut.
  EXPECT_GE(inner.top(), QFontMetrics(group->font()).height());
  EXPECT_GT(inner.left(), 0);
  EXPECT_LT(inner.right(), group->width() - 1);
  EXPECT_LE(g.bottom(), inner.bottom());
}

TEST_F(MainFormTest, RadioButtonsAndTheCheckBoxShowTheirIndicatorsUncut) {
  MakeForm();
  // Every radio of both groups, then the check box, are checked for uncut indicators.
  std::vector<QAbstractButton*> buttons;
  for (const char* group : {"RangeRadios", "LogFormatRadios"}) {
    auto* box = Child<QGroupBox>(group);
    const QRect inner = box->contentsRect();
    QWidget* previous = nullptr;
    for (auto* b : box->findChildren<QRadioButton*>()) {
      SCOPED_TRACE(b->text().toStdString());
      // Inside the box's inner area, one below the other without overlap.
      EXPECT_GE(b->y(), inner.top());
      EXPECT_LE(b->geometry().bottom(), inner.bottom());
      if (previous != nullptr) {
        EXPECT_GT(b->y(), previous->geometry().bottom());
      }
      previous = b;
      buttons.push_back(b);
    }
  }
  buttons.push_back(Child<QCheckBox>("DifferentialCheck"));
  for (QAbstractButton* b : buttons) {
    SCOPED_TRACE(b->text().toStdString());
    QStyleOptionButton option;
    option.initFrom(b);
    const bool radio = qobject_cast<QRadioButton*>(b) != nullptr;
    const QRect indicator = b->style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, b);
    const QRect text = b->style()->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents,
                                                  &option, b);
    // The indicator must lie wholly inside the button, or part of it is clipped when drawn.
    EXPECT_TRUE(b->rect().contains(indicator)) << indicator.y() << "+" << indicator.height() << " in " << b->height();
    EXPECT_GE(b->height(), QFontMetrics(b->font()).height());
    // The text area must be wide enough for the whole caption in the button's font.
    EXPECT_GE(text.width(), QFontMetrics(b->font()).horizontalAdvance(b->text()));
  }
}

TEST_F(MainFormTest, WindowCaptionFontAndBackground) {
  MakeForm();
  EXPECT_EQ(form()->windowTitle(), QStringLiteral("A/D Logging Demo"));
  EXPECT_TRUE(form()->isWindow());
  EXPECT_EQ(form()->font().family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(form()->font().pointSize(), 8);
  // The font the system resolved must exist, or text draws as boxes.
  EXPECT_FALSE(QFontInfo(form()->font()).family().isEmpty());
  // Child controls inherit the window's font.
  EXPECT_EQ(Child<QLineEdit>("ChEdit")->font(), form()->font());
  EXPECT_TRUE(form()->autoFillBackground());
  // The window background takes the button colour, as the constructor sets it.
  EXPECT_EQ(form()->palette().color(QPalette::Window), form()->palette().color(QPalette::Button));
}

TEST_F(MainFormTest, ControlsTakeTheirDesignedSettings) {
  MakeForm();
  auto* range = Child<QGroupBox>("RangeRadios");
  auto* formats = Child<QGroupBox>("LogFormatRadios");
  // One radio per item of kRangeItems and kLogFormatItems.
  EXPECT_EQ(RadioTexts(range).size(), 7);
  EXPECT_EQ(RadioTexts(formats).size(), 5);
  // The item index is the button's id in its group.
  for (auto* box : {range, formats}) {
    auto* group = box->findChild<QButtonGroup*>();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->exclusive());
    const auto buttons = box->findChildren<QRadioButton*>();
    // Valid because findChildren follows creation order and NewRadioGroup numbers the buttons as
    // it creates them.
    for (int i = 0; i < buttons.size(); ++i) EXPECT_EQ(group->id(buttons[i]), i);
    // One column, evenly spaced, inside the box below its caption.
    for (int i = 0; i < buttons.size(); ++i) {
      EXPECT_EQ(buttons[i]->x(), 8);
      EXPECT_GT(buttons[i]->y(), 0);
      EXPECT_LE(buttons[i]->geometry().bottom(), box->height() - 1);
      if (i > 0) {
        // Every gap equals the first one, so the spacing is even.
        EXPECT_EQ(buttons[i]->y() - buttons[i - 1]->y(), buttons[1]->y() - buttons[0]->y());
      }
    }
  }
  for (const char* name : {"Label3", "Label1", "DepthLabel"}) {
    auto* label = Child<QLabel>(name);
    EXPECT_EQ(label->alignment(), Qt::AlignCenter) << name;
    EXPECT_FALSE(label->wordWrap()) << name;
  }
  auto* memo = Child<QPlainTextEdit>("LogMemo");
  // The memo stays editable, which is why Return in it types a new line instead of clicking Go.
  EXPECT_FALSE(memo->isReadOnly());
  EXPECT_NE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(Child<QComboBox>("DeviceCombo")->isEditable());
}

// ---------------------------------------------------------------------------
// Notices.

TEST_F(MainFormTest, TextNoticesNeverDeliveredAreFreedWithTheWindow) {
  // The strings belong to the queued events; destroying the window first
  // discards the events and frees the strings (the leak checker of the
  // sanitizer build sees any that are not).
  MakeForm();
  // The handle is read before Destroy, since the form is gone afterwards.
  const platform::WindowHandle handle = form()->Handle();
  // Each post succeeds while the queue is registered. Nothing pumps the event loop before Destroy,
  // so all twenty stay undelivered.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::PostText(handle, "undelivered " + std::to_string(i)));
  Q().Destroy();
  // Once the window is destroyed its queue has unregistered itself, so a post to the old handle
  // fails.
  EXPECT_FALSE(platform::PostText(handle, "after"));
  // Nothing is left to deliver; this only lets queued Qt work run after the destruction.
  Pump(20);
}

// ---------------------------------------------------------------------------
// The error box.

TEST_F(MainFormTest, ErrorBoxIsACriticalMessageBoxTitledWithTheProgramName) {
  // The real TMainForm, not RecordingForm, so Go opens a genuine modal box.
  MakeForm<TMainForm>();
  EXPECT_EQ(TMainForm::ErrorBoxTitle(), QStringLiteral("app_tests"));
  // Go rejects this channel text and shows the error box.
  Child<QLineEdit>("ChEdit")->setText("abc");
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int seen = 0;
  // The modal box runs its own event loop, in which this timer fires. It reads the box's texts and
  // accepts it, which lets the click return.
  QTimer watcher;
  watcher.setInterval(10);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ++seen;
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      box->accept();
    }
  });
  watcher.start();
  Click("GoButton");  // returns once the box is closed
  watcher.stop();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(title, QStringLiteral("app_tests"));
  EXPECT_EQ(text, QStringLiteral("'abc' is not a valid integer value."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  // A rejected Go leaves the settings and Go enabled for another try.
  EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
}

// ---------------------------------------------------------------------------
// Keys.

TEST_F(MainFormTest, EnterClicksGoAndEscClicksStopWhileEnabled) {
  struct Row {
    const char* what;
    const char* focus;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool go_enabled, stop_enabled;
    int go_clicks, stop_clicks;
  };
  // Each row gives the focused control, the key, the enabled states of Go and Stop, and the clicks
  // expected on each.
  const Row rows[] = {
      {"Return in ChEdit", "ChEdit", Qt::Key_Return, Qt::NoModifier, true, false, 1, 0},
      {"keypad Enter in HzEdit", "HzEdit", Qt::Key_Enter, Qt::KeypadModifier, true, false, 1, 0},
      {"Return on the check box", "DifferentialCheck", Qt::Key_Return, Qt::NoModifier, true, false, 1, 0},
      {"Return in the board list", "DeviceCombo", Qt::Key_Return, Qt::NoModifier, true, false, 1, 0},
      {"Return with Go disabled", "ChEdit", Qt::Key_Return, Qt::NoModifier, false, false, 0, 0},
      {"Return in LogMemo is a new line", "LogMemo", Qt::Key_Return, Qt::NoModifier, true, false, 0, 0},
      {"Return on focused Stop clicks Stop", "StopButton", Qt::Key_Return, Qt::NoModifier, false, true, 0, 1},
      {"Esc in ChEdit", "ChEdit", Qt::Key_Escape, Qt::NoModifier, false, true, 0, 1},
      {"Esc in LogMemo", "LogMemo", Qt::Key_Escape, Qt::NoModifier, false, true, 0, 1},
      {"Esc with Stop disabled", "ChEdit", Qt::Key_Escape, Qt::NoModifier, true, false, 0, 0},
      {"Shift+Return", "ChEdit", Qt::Key_Return, Qt::ShiftModifier, true, false, 0, 0},
      {"Alt+G", "ChEdit", Qt::Key_G, Qt::AltModifier, true, false, 1, 0},
      {"Alt+G with Go disabled", "ChEdit", Qt::Key_G, Qt::AltModifier, false, false, 0, 0},
      {"Alt+S", "ChEdit", Qt::Key_S, Qt::AltModifier, false, true, 0, 1},
      {"Alt+S with Stop disabled", "ChEdit", Qt::Key_S, Qt::AltModifier, true, false, 0, 0},
      {"Alt+S in HzEdit with Stop disabled", "HzEdit", Qt::Key_S, Qt::AltModifier, true, false, 0, 0},
      {"Alt+G in LogMemo with Go disabled", "LogMemo", Qt::Key_G, Qt::AltModifier, false, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh form for each row, so clicks and errors of earlier rows cannot count.
    MakeForm();
    // Key events reach the focused widget only while its window is active.
    QApplication::setActiveWindow(form());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form()));
    // Go rejects this text, so a click shows up as an error, not a run.
    Child<QLineEdit>("ChEdit")->setText("abc");
    // The test sets Go's enabled state through EnableSettings.
    form()->View().EnableSettings(row.go_enabled);
    form()->View().EnableStop(row.stop_enabled);
    QSignalSpy go(Child<QPushButton>("GoButton"), &QPushButton::clicked);
    QSignalSpy stop(Child<QPushButton>("StopButton"), &QPushButton::clicked);
    QWidget* focus = Child<QWidget>(row.focus);
    focus->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return focus->hasFocus(); }));
    // Sends press and release to the focused widget. Whatever the widget does not take goes on to
    // the form's keyPressEvent, and the event filter sees it first.
    QTest::keyClick(focus, row.key, row.modifiers);
    // An access key clicks the way a mouse does, after a short press shown
    // on the button; give it the time.
    Pump(250);
    EXPECT_EQ(go.count(), row.go_clicks);
    EXPECT_EQ(stop.count(), row.stop_clicks);
    // Each Go click, with the rejected channel text, records exactly one error.
    ASSERT_EQ(Recording().errors.size(), static_cast<size_t>(row.go_clicks));
    if (row.go_clicks == 1) {
      EXPECT_EQ(Recording().errors[0], QStringLiteral("'abc' is not a valid integer value."));
    }
    if (row.stop_clicks == 1) {
      // Stop ran: it ends by enabling the settings, Stop stays disabled.
      EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
      EXPECT_FALSE(Child<QPushButton>("StopButton")->isEnabled());
    }
    if (std::string(row.focus) == "ChEdit") {
      // No key of these types into the edit, a disabled button's access key
      // included.
      EXPECT_EQ(Child<QLineEdit>("ChEdit")->text(), QStringLiteral("abc"));
    }
    // The default rate stays untouched: no key in any row types into HzEdit, a swallowed Alt+S in
    // particular.
    EXPECT_EQ(Child<QLineEdit>("HzEdit")->text(), QStringLiteral("100000"));
    if (std::string(row.focus) == "LogMemo" && row.key == Qt::Key_G) {
      EXPECT_EQ(Child<QPlainTextEdit>("LogMemo")->toPlainText(), QString());
    }
    if (std::string(row.focus) == "LogMemo" && row.key == Qt::Key_Return) {
      // Return in the memo inserts one new line and does not reach GoButton.
      EXPECT_EQ(Child<QPlainTextEdit>("LogMemo")->toPlainText(), QStringLiteral("\n"));
    }
  }
}

// ---------------------------------------------------------------------------
// Closing.

// The window's native window destroyed on the window system by someone else
// (X11: its DestroyNotify) is a close, as the user's; another window's
// destruction is not.
TEST_F(MainFormTest, AWindowDestroyedOnTheWindowSystemIsAClose) {
  struct Row {
    const char* name;
    bool own_window;
  };
  // The other window's row comes first and must leave the run and the window alone.
  for (const Row& r : {Row{"another window", false}, Row{"this window", true}}) {
    SCOPED_TRACE(r.name);
    // Empties the log directory so that only this row's files are found below.
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    MakeForm("pattern=counter");
    // The close must wait for a run that is actually going.
    StartRun(logging::kFormatRaw);
    Pump(200);
    const WId own = form()->internalWinId();
    ASSERT_NE(own, 0u);
    // A destroy event built by hand, as the X server would send it; the window and event fields
    // are set alike.
    xcb_destroy_notify_event_t event{};
    event.response_type = XCB_DESTROY_NOTIFY;
    // One more than the form's id gives a window that is not the form's own.
    event.event = static_cast<xcb_window_t>(r.own_window ? own : own + 1);
    event.window = event.event;
    qintptr result = 0;
    // Hands the event to every installed native filter, as the dispatcher does for an X event. The
    // form's filter queues its close from here.
    QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &event, &result);
    if (!r.own_window) {
      Pump(200);
      EXPECT_TRUE(form()->isVisible());
      EXPECT_NE(acquisition::DataThread, nullptr);
      // Ends the run so the next row starts from an idle state.
      Click("StopButton");
      continue;
    }
    // The queued close waits for the run to end. The window hides only once closeEvent accepts.
    ASSERT_TRUE(WaitUntil([&] { return !form()->isVisible(); }));
    // The worker has ended, and the run was not given up on.
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_FALSE(form()->WorkerAbandoned());
    std::vector<fs::path> files;
    for (const auto& f : FilesInDir()) {
      if (f.filename().string().ends_with(" Raw.bin")) files.push_back(f);
    }
    ASSERT_EQ(files.size(), 1u);
    // The run record lies next to the log file, under its name with .json appended.
    const std::string record = logging_testing::ReadFile(files[0].string() + ".json");
    EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
    // The record must name the window's close as what ended the run.
    EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace app
