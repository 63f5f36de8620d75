// The main window under Qt's offscreen platform, against the simulated board
// library. Every test builds a fresh window in its own temporary working
// folder, so that log files land there and are removed afterwards.
#include "app/main_form.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "acquisition/run_control.h"
#include "app/window_test_cases.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "platform/notice.h"
#include "zenvar/zenvar_sim.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// One QApplication for the whole binary, created before the first test.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};
[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Processes events until done() holds; false after timeout_ms.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Processes events for ms milliseconds.
void Pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The window with its error box replaced by a record of the box's texts.
class RecordingForm : public TMainForm {
 public:
  std::vector<QString> errors;
  std::vector<QString> questions;
  // The answer to a question; yes when unset.
  std::function<bool()> answer;
  using TMainForm::close_stall_ms_;

 protected:
  void ShowError(const QString& message) override { errors.push_back(message); }
  bool AskQuestion(const QString& question) override {
    questions.push_back(question);
    return answer ? answer() : true;
  }
};

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    ASSERT_TRUE(temp_.isValid());
    dir_ = fs::path(temp_.path().toStdString());
    fs::current_path(dir_);
    ASSERT_TRUE(zenvar_sim::Configure(""));
  }

  void TearDown() override {
    // A failed test may leave a run behind; closing the window ends it.
    if (form_) form_->close();
    form_.reset();
    acquisition::DataThread.reset();
    zenvar_sim::Configure("");
    fs::current_path(old_dir_);  // temp_ removes the folder
  }

  // A fresh shown window on a simulator configured with settings.
  template <typename Form = RecordingForm>
  Form& MakeForm(const std::string& settings = "") {
    std::string error;
    EXPECT_TRUE(zenvar_sim::Configure(settings, &error)) << error;
    auto form = std::make_unique<Form>();
    Form& ref = *form;
    form_ = std::move(form);
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    return ref;
  }
  RecordingForm& Recording() { return static_cast<RecordingForm&>(*form_); }

  template <typename T>
  T* Child(const char* name) {
    T* child = form_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QStringList MemoLines() { return Child<QPlainTextEdit>("LogMemo")->toPlainText().split('\n'); }
  static QStringList RadioTexts(QGroupBox* box) {
    QStringList texts;
    for (auto* b : box->findChildren<QRadioButton*>()) texts << b->text();
    return texts;
  }
  static int CheckedRadio(QGroupBox* box) {
    const auto buttons = box->findChildren<QRadioButton*>();
    for (int i = 0; i < buttons.size(); ++i) {
      if (buttons[i]->isChecked()) return i;
    }
    return -1;
  }
  std::vector<fs::path> FilesInDir() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".json") files.push_back(entry.path());  // the runs' records
    }
    return files;
  }
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether this process holds path open (seen through /proc on Linux).
  static bool OpenInProcess(const fs::path& path) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(path, ec);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd.path(), link_ec);
      if (!link_ec && target == wanted) return true;
    }
    return false;
  }
  void Click(const char* name) { QTest::mouseClick(Child<QWidget>(name), Qt::LeftButton); }
  void ClickCheckBox(QCheckBox* box) {
    // On the indicator: a click beside the text does not toggle a check box.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
  }
  void StartRun(int log_format) {
    Child<QGroupBox>("LogFormatRadios")->findChildren<QRadioButton*>()[log_format]->setChecked(true);
    Click("GoButton");
    ASSERT_NE(acquisition::DataThread, nullptr) << MemoLines().join(" | ").toStdString();
    ASSERT_TRUE(Child<QPushButton>("StopButton")->isEnabled());
  }

  QTemporaryDir temp_;
  fs::path old_dir_;
  fs::path dir_;
  std::unique_ptr<TMainForm> form_;
};

// ---------------------------------------------------------------------------
// The designed window.

TEST_F(MainFormTest, ControlsHaveTheirDesignedKindParentPlaceAndSize) {
  MakeForm();
  EXPECT_EQ(form_->size(), QSize(446, 532));
  struct Row {
    const char* name;
    const char* kind;
    const char* parent;  // nullptr: the window
    QRect place;
  };
  const Row rows[] = {
      {"ControlPanel", "QFrame", nullptr, {152, 0, 294, 532}},
      {"LogMemo", "QPlainTextEdit", nullptr, {0, 0, 152, 532}},
      {"GroupBox1", "QGroupBox", "ControlPanel", {0, 0, 294, 38}},
      {"RangeRadios", "QGroupBox", "ControlPanel", {0, 38, 294, 112}},
      {"Panel3", "QFrame", "ControlPanel", {0, 150, 294, 96}},
      {"DifferentialCheck", "QCheckBox", "Panel3", {0, 0, 294, 16}},
      {"Label3", "QLabel", "Panel3", {0, 16, 294, 17}},
      {"ChEdit", "QLineEdit", "Panel3", {8, 35, 278, 21}},
      {"Label1", "QLabel", "Panel3", {0, 56, 294, 17}},
      {"HzEdit", "QLineEdit", "Panel3", {8, 72, 278, 21}},
      {"LogFormatRadios", "QGroupBox", "ControlPanel", {0, 246, 294, 88}},
      {"Panel2", "QFrame", "ControlPanel", {0, 334, 294, 51}},
      {"GoButton", "QPushButton", "Panel2", {6, 6, 120, 24}},
      {"StopButton", "QPushButton", "Panel2", {166, 6, 120, 24}},
      {"DepthLabel", "QLabel", "ControlPanel", {0, 385, 294, 17}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* w = Child<QWidget>(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), row.kind);
    if (row.parent == nullptr) {
      EXPECT_EQ(w->parentWidget(), form_.get());
    } else {
      EXPECT_EQ(w->parentWidget()->objectName().toStdString(), row.parent);
    }
    EXPECT_EQ(w->geometry(), row.place);
    EXPECT_TRUE(w->isVisible());
  }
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
    EXPECT_TRUE(b->rect().contains(indicator)) << indicator.y() << "+" << indicator.height() << " in " << b->height();
    EXPECT_GE(b->height(), QFontMetrics(b->font()).height());
    EXPECT_GE(text.width(), QFontMetrics(b->font()).horizontalAdvance(b->text()));
  }
}

TEST_F(MainFormTest, ResizingKeepsControlPanelAtTheRightEdgeAndGivesTheRestToLogMemo) {
  MakeForm();
  struct Row {
    QSize client;
    QRect panel, memo;
  };
  const Row rows[] = {
      {{800, 600}, {506, 0, 294, 600}, {0, 0, 506, 600}},
      {{300, 200}, {6, 0, 294, 200}, {0, 0, 6, 200}},
      {{446, 532}, {152, 0, 294, 532}, {0, 0, 152, 532}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client.width());
    form_->resize(row.client);
    ASSERT_TRUE(WaitUntil([&] { return form_->size() == row.client; }));
    EXPECT_EQ(Child<QWidget>("ControlPanel")->geometry(), row.panel);
    EXPECT_EQ(Child<QWidget>("LogMemo")->geometry(), row.memo);
    // The stacked children keep their designed places inside the panel.
    EXPECT_EQ(Child<QWidget>("DepthLabel")->geometry(), QRect(0, 385, 294, 17));
    EXPECT_EQ(Child<QWidget>("HzEdit")->geometry(), QRect(8, 72, 278, 21));
  }
}

TEST_F(MainFormTest, WindowCaptionFontAndBackground) {
  MakeForm();
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("A/D Logging Demo"));
  EXPECT_TRUE(form_->isWindow());
  EXPECT_EQ(form_->font().family(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(form_->font().pointSize(), 8);
  // The font the system resolved must exist, or text draws as boxes.
  EXPECT_FALSE(QFontInfo(form_->font()).family().isEmpty());
  EXPECT_EQ(Child<QLineEdit>("ChEdit")->font(), form_->font());
  EXPECT_TRUE(form_->autoFillBackground());
  EXPECT_EQ(form_->palette().color(QPalette::Window), form_->palette().color(QPalette::Button));
}

TEST_F(MainFormTest, ControlsShowTheirDesignedDefaults) {
  MakeForm();
  auto* range = Child<QGroupBox>("RangeRadios");
  auto* formats = Child<QGroupBox>("LogFormatRadios");
  EXPECT_EQ(Child<QGroupBox>("GroupBox1")->title(), QStringLiteral("Device"));
  EXPECT_EQ(range->title(), QStringLiteral("Range"));
  EXPECT_EQ(RadioTexts(range), QStringList({QString::fromUtf8("\u00B112V"), QString::fromUtf8("\u00B15V"),
                                             QString::fromUtf8("\u00B12.5V"), QString::fromUtf8("\u00B11.25V"),
                                             QString::fromUtf8("\u00B1.625V"), QString::fromUtf8("\u00B1.3125V"),
                                             QString::fromUtf8("\u00B110V")}));
  EXPECT_EQ(CheckedRadio(range), 1);
  EXPECT_EQ(formats->title(), QStringLiteral("Log Format"));
  EXPECT_EQ(RadioTexts(formats),
            QStringList({"None", "Raw", "Single Sample", "All Channels", "Clear All"}));
  EXPECT_EQ(CheckedRadio(formats), 3);
  // The item index is the button's id in its group.
  for (auto* box : {range, formats}) {
    auto* group = box->findChild<QButtonGroup*>();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->exclusive());
    const auto buttons = box->findChildren<QRadioButton*>();
    for (int i = 0; i < buttons.size(); ++i) EXPECT_EQ(group->id(buttons[i]), i);
    // One column, evenly spaced, inside the box below its caption.
    for (int i = 0; i < buttons.size(); ++i) {
      EXPECT_EQ(buttons[i]->x(), 8);
      EXPECT_GT(buttons[i]->y(), 0);
      EXPECT_LE(buttons[i]->geometry().bottom(), box->height() - 1);
      if (i > 0) {
        EXPECT_EQ(buttons[i]->y() - buttons[i - 1]->y(), buttons[1]->y() - buttons[0]->y());
      }
    }
  }

  auto* diff = Child<QCheckBox>("DifferentialCheck");
  EXPECT_EQ(diff->text(), QStringLiteral("Differential"));
  EXPECT_FALSE(diff->isChecked());
  EXPECT_EQ(Child<QLineEdit>("ChEdit")->text(), QStringLiteral("8"));
  EXPECT_EQ(Child<QLineEdit>("HzEdit")->text(), QStringLiteral("100000"));
  struct LabelRow {
    const char* name;
    const char* caption;
  };
  for (const LabelRow& row : {LabelRow{"Label3", "Channels"}, LabelRow{"Label1", "Speed (decimal Hz)"},
                              LabelRow{"DepthLabel", ""}}) {
    auto* label = Child<QLabel>(row.name);
    EXPECT_EQ(label->text().toStdString(), row.caption) << row.name;
    EXPECT_EQ(label->alignment(), Qt::AlignCenter) << row.name;
    EXPECT_FALSE(label->wordWrap()) << row.name;
  }
  auto* go = Child<QPushButton>("GoButton");
  auto* stop = Child<QPushButton>("StopButton");
  EXPECT_EQ(go->text(), QStringLiteral("&Go"));
  EXPECT_EQ(stop->text(), QStringLiteral("&Stop"));
  EXPECT_TRUE(go->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  for (const char* name : {"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit",
                           "LogFormatRadios", "LogMemo"}) {
    EXPECT_TRUE(Child<QWidget>(name)->isEnabled()) << name;
  }
  auto* memo = Child<QPlainTextEdit>("LogMemo");
  EXPECT_TRUE(memo->toPlainText().isEmpty());
  EXPECT_FALSE(memo->isReadOnly());
  EXPECT_NE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(Child<QComboBox>("DeviceCombo")->isEditable());
  EXPECT_EQ(MainForm, form_.get());
  EXPECT_EQ(platform::MainWindow(), form_->Handle());
  EXPECT_NE(form_->Handle(), platform::kInvalidWindow);
}

TEST_F(MainFormTest, TabOrderFollowsTheDesign) {
  MakeForm();
  // The controls that take focus by Tab, in chain order; the buttons of a
  // radio group count as their group and must follow each other.
  QStringList order;
  QWidget* w = form_.get();
  for (int guard = 0; guard < 200; ++guard) {
    w = w->nextInFocusChain();
    if (w == form_.get()) break;
    if (!(w->focusPolicy() & Qt::TabFocus)) continue;
    QString name = w->objectName();
    if (qobject_cast<QRadioButton*>(w)) name = w->parentWidget()->objectName();
    if (!name.isEmpty() && (order.isEmpty() || order.back() != name)) order << name;
  }
  EXPECT_EQ(order, QStringList({"DeviceCombo", "RangeRadios", "DifferentialCheck", "ChEdit", "HzEdit",
                                "LogFormatRadios", "GoButton", "StopButton", "LogMemo"}));
}

TEST_F(MainFormTest, MainFormIsClearedWithTheWindow) {
  MakeForm();
  const platform::WindowHandle handle = form_->Handle();
  form_.reset();
  EXPECT_EQ(MainForm, nullptr);
  EXPECT_EQ(platform::MainWindow(), platform::kInvalidWindow);
  EXPECT_FALSE(platform::PostNotice(handle, platform::WM_QUEUEDEPTH, 0, 1));
}

// ---------------------------------------------------------------------------
// The board list.

TEST_F(MainFormTest, BoardListShowsEveryBoardWithItsDeviceId) {
  for (const auto& row : window_cases::BoardListCases()) {
    SCOPED_TRACE(row.settings);
    MakeForm(row.settings);
    auto* combo = Child<QComboBox>("DeviceCombo");
    std::vector<std::string> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
    EXPECT_EQ(items, row.items);
    EXPECT_EQ(combo->currentIndex(), row.items.empty() ? -1 : 0);
    EXPECT_EQ(form_->DeviceItemIndex(), row.items.empty() ? -1 : 0);
  }
}

// ---------------------------------------------------------------------------
// The Differential rule, through clicks on the box.

TEST_F(MainFormTest, DifferentialClickAdjustsTheChannelCount) {
  MakeForm();
  auto* box = Child<QCheckBox>("DifferentialCheck");
  auto* ch = Child<QLineEdit>("ChEdit");
  for (const auto& row : window_cases::kDifferentialCases) {
    SCOPED_TRACE(std::string(row.ticked_before ? "untick " : "tick ") + row.text);
    box->setChecked(row.ticked_before);  // no click: the rule does not run
    ch->setText(QString::fromUtf8(row.text));
    ClickCheckBox(box);
    EXPECT_EQ(box->isChecked(), !row.ticked_before);
    EXPECT_EQ(ch->text().toStdString(), row.after);
  }
  EXPECT_TRUE(Recording().errors.empty());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---------------------------------------------------------------------------
// Notices.

TEST_F(MainFormTest, DepthNoticesSetTheBacklogLabel) {
  struct Row {
    intptr_t depth;
    const char* caption;
  };
  const Row rows[] = {
      {1, "Backed Up 1"}, {0, ""}, {255, "Backed Up 255"}, {256, "Backed Up 256"}, {-1, "Backed Up -1"},
      {100000, "Backed Up 100000"},
  };
  MakeForm();
  auto* label = Child<QLabel>("DepthLabel");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    // Posted from another thread, as the worker and the log writer do.
    bool posted = false;
    std::thread sender([&] { posted = platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, row.depth); });
    sender.join();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(WaitUntil([&] { return label->text().toStdString() == row.caption; }));
  }
  // Without a run (StopButton disabled) even 256 halts nothing.
  EXPECT_TRUE(Child<QPlainTextEdit>("LogMemo")->toPlainText().isEmpty());
  EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
}

TEST_F(MainFormTest, TheLabelShowsTheDepthThatArrivedLast) {
  MakeForm();
  std::thread sender([&] {
    for (intptr_t depth : {3, 7, 2, 0, 9, 4}) platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, depth);
  });
  sender.join();
  Pump(50);
  EXPECT_EQ(Child<QLabel>("DepthLabel")->text(), QStringLiteral("Backed Up 4"));
}

// Every buffer of a run that keeps up is put and taken again at once: the
// pair of notices leaves the label as it was and paints nothing.
TEST_F(MainFormTest, ABufferPutAndTakenAtOnceLeavesTheLabelUnpainted) {
  MakeForm();
  const uint64_t before = form_->DepthLabelUpdates();
  for (int buffer = 0; buffer < 5; ++buffer) {
    std::thread sender([&] {
      platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 1);
      platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 0);
    });
    sender.join();
    Pump(40);
  }
  EXPECT_EQ(form_->DepthLabelUpdates(), before);
  EXPECT_EQ(Child<QLabel>("DepthLabel")->text(), QString());
}

TEST_F(MainFormTest, ABurstOfDepthNoticesPaintsTheLabelAFewTimesAndEndsOnTheLast) {
  MakeForm();
  const uint64_t before = form_->DepthLabelUpdates();
  // Two notices per buffer of a fast run: 2000 in about 200 ms.
  std::thread sender([&] {
    for (intptr_t i = 1; i <= 2000; ++i) {
      platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, i % 200);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 7);
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150)) Pump(5);
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return Child<QLabel>("DepthLabel")->text() == QStringLiteral("Backed Up 7"); }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const uint64_t updates = form_->DepthLabelUpdates() - before;
  EXPECT_GE(updates, 1u);
  // At most one paint per 33 ms, plus the first and the last.
  EXPECT_LE(updates, static_cast<uint64_t>(took.count() / 33 + 3)) << took.count() << " ms";
}

TEST_F(MainFormTest, TheProgressLabelShowsTheRunsFigures) {
  MakeForm("pattern=counter");
  QLabel* progress = Child<QLabel>("ProgressLabel");
  EXPECT_EQ(progress->text(), QString());
  EXPECT_EQ(progress->geometry(), QRect(0, 402, 294, 72));
  StartRun(logging::kFormatRaw);
  ASSERT_TRUE(WaitUntil([&] { return progress->text().startsWith("Running for 0:00:0"); }))
      << progress->text().toStdString();
  Pump(300);
  Click("StopButton");
  ASSERT_EQ(acquisition::DataThread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return progress->text().startsWith("Ran for "); })) << progress->text().toStdString();
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  const auto size = fs::file_size(files[0]);
  ASSERT_GT(size, 0u);
  const QStringList lines = progress->text().split('\n');
  ASSERT_EQ(lines.size(), 4) << progress->text().toStdString();
  EXPECT_EQ(lines[1], QString("%1 sample words, %2 bytes").arg(size / 4).arg(size));
  EXPECT_TRUE(lines[2].endsWith(" words/s")) << lines[2].toStdString();
  // About the designed rate: the run's words over its time, Go to Stop.
  const double rate = lines[2].section(' ', 0, 0).toDouble();
  EXPECT_GT(rate, 30000);
  EXPECT_LT(rate, 100001);
  EXPECT_EQ(lines[3].toStdString(), files[0].filename().string());
  // Kept after the run.
  Pump(300);
  EXPECT_EQ(progress->text().split('\n')[1], lines[1]);
}

// A run of known length: the board refuses the transfer after 13 accepted,
// so the worker hands over 10 buffers and ends by itself.
TEST_F(MainFormTest, TheProgressLabelGivesTheFiguresOfARunOfKnownLength) {
  MakeForm("pattern=counter;refuse_after=13");
  QLabel* progress = Child<QLabel>("ProgressLabel");
  StartRun(logging::kFormatRaw);
  ASSERT_TRUE(WaitUntil([&] { return progress->text().startsWith("Ran for "); }, 20000))
      << progress->text().toStdString();
  const QStringList memo = MemoLines();
  ASSERT_TRUE(memo[0].startsWith("DMADataSize = ")) << memo[0].toStdString();
  bool ok = false;
  const uint64_t buffer_bytes = memo[0].mid(14).toULongLong(&ok, 16);
  ASSERT_TRUE(ok) << memo[0].toStdString();
  const uint64_t words = 10 * buffer_bytes / 4;
  const QStringList lines = progress->text().split('\n');
  ASSERT_EQ(lines.size(), 4) << progress->text().toStdString();
  EXPECT_EQ(lines[1], QString("%1 sample words, %2 bytes").arg(words).arg(10 * buffer_bytes));
  // The board makes 100000 words a second: the run lasts at least that long.
  const QStringList hms = lines[0].mid(8).split(':');
  ASSERT_EQ(hms.size(), 3) << lines[0].toStdString();
  const double elapsed = hms[0].toInt() * 3600 + hms[1].toInt() * 60 + hms[2].toDouble();
  EXPECT_GE(elapsed, words / 100000.0 - 0.1) << lines[0].toStdString();
  EXPECT_LT(elapsed, 10.0) << lines[0].toStdString();
  // The rate is the words over the elapsed time, which the label gives in
  // tenths cut short.
  const double rate = lines[2].section(' ', 0, 0).toDouble();
  EXPECT_TRUE(lines[2].endsWith(" words/s")) << lines[2].toStdString();
  EXPECT_LE(rate, words / elapsed + 0.5) << lines[2].toStdString();
  EXPECT_GE(rate, words / (elapsed + 0.1) - 0.5) << lines[2].toStdString();
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 10 * buffer_bytes);
  EXPECT_EQ(lines[3].toStdString(), files[0].filename().string());
  // The worker has ended, though run control still holds it until the next
  // Go or Stop: the figures are those of its end and stay so.
  ASSERT_NE(acquisition::DataThread, nullptr);
  const QString ended = progress->text();
  Pump(600);
  EXPECT_EQ(progress->text().toStdString(), ended.toStdString());
}

TEST_F(MainFormTest, TextNoticesAppendLinesInTheirOrder) {
  MakeForm();
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) platform::PostText(form_->Handle(), "line " + std::to_string(i));
    platform::PostText(form_->Handle(), "\u00B15V ok");
  });
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return MemoLines().size() == 51; }));
  const QStringList lines = MemoLines();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i].toStdString(), "line " + std::to_string(i));
  EXPECT_EQ(lines[50], QString::fromUtf8("\u00B15V ok"));
}

TEST_F(MainFormTest, TextNoticesNeverDeliveredAreFreedWithTheWindow) {
  // The strings belong to the queued events; destroying the window first
  // discards the events and frees the strings (the leak checker of the
  // sanitizer build sees any that are not).
  MakeForm();
  const platform::WindowHandle handle = form_->Handle();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::PostText(handle, "undelivered " + std::to_string(i)));
  form_.reset();
  EXPECT_FALSE(platform::PostText(handle, "after"));
  Pump(20);
}

TEST_F(MainFormTest, DepthOf256WithoutARunOnlySetsTheLabel) {
  MakeForm();
  zenvar_sim::ClearCallLog();
  ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 256));
  ASSERT_TRUE(WaitUntil([&] { return Child<QLabel>("DepthLabel")->text() == "Backed Up 256"; }));
  EXPECT_TRUE(Child<QPlainTextEdit>("LogMemo")->toPlainText().isEmpty());
  EXPECT_TRUE(zenvar_sim::CallLog().empty());  // no Stop ran
}

TEST_F(MainFormTest, DepthOf256DuringARunHaltsIt) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(100);
  bool posted = false;
  std::thread sender([&] { posted = platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 256); });
  sender.join();
  ASSERT_TRUE(posted);
  ASSERT_TRUE(WaitUntil([&] { return acquisition::DataThread == nullptr; }));
  // The worker's last text may still be queued when Stop has seen it done.
  ASSERT_TRUE(WaitUntil([&] { return MemoLines().contains("Worker thread exiting with 995."); }))
      << MemoLines().join(" | ").toStdString();
  const QStringList lines = MemoLines();
  const auto halt1 = lines.indexOf("Logging too backed up, risk of memory overflow. Halting.");
  const auto halt2 =
      lines.indexOf("May need to use a smaller log format(raw is smallest), or log to a faster drive.");
  const auto exit = lines.indexOf("Worker thread exiting with 995.");
  ASSERT_GE(halt1, 0) << lines.join(" | ").toStdString();
  EXPECT_EQ(halt2, halt1 + 1);
  EXPECT_GT(exit, halt2);
  EXPECT_EQ(lines.count("Logging too backed up, risk of memory overflow. Halting."), 1);
  EXPECT_FALSE(Child<QPushButton>("StopButton")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
  EXPECT_TRUE(Recording().errors.empty());
  // Further deep notices find Stop disabled and halt nothing.
  ASSERT_TRUE(platform::PostNotice(form_->Handle(), platform::WM_QUEUEDEPTH, 0, 300));
  ASSERT_TRUE(WaitUntil([&] { return Child<QLabel>("DepthLabel")->text() == "Backed Up 300"; }));
  EXPECT_EQ(MemoLines().count("Logging too backed up, risk of memory overflow. Halting."), 1);
}

// ---------------------------------------------------------------------------
// The error box.

TEST_F(MainFormTest, RejectedGoShowsTheErrorBoxText) {
  for (const auto& row : window_cases::kRejectedGoCases) {
    SCOPED_TRACE(row.text);
    MakeForm();
    Child<QLineEdit>("ChEdit")->setText(QString::fromUtf8(row.channels));
    Child<QLineEdit>("HzEdit")->setText(QString::fromUtf8(row.rate));
    if (row.log_format < 0) {
      auto* group = Child<QGroupBox>("LogFormatRadios")->findChild<QButtonGroup*>();
      group->setExclusive(false);
      for (auto* b : group->buttons()) b->setChecked(false);
      group->setExclusive(true);
      EXPECT_EQ(form_->LogFormatItemIndex(), -1);
    }
    zenvar_sim::ClearCallLog();
    Click("GoButton");
    ASSERT_EQ(Recording().errors.size(), 1u);
    EXPECT_EQ(Recording().errors[0].toStdString(), row.text);
    // The program goes on: settings enabled again, no run, nothing sent.
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
    EXPECT_TRUE(Child<QComboBox>("DeviceCombo")->isEnabled());
    EXPECT_TRUE(Child<QLineEdit>("HzEdit")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("StopButton")->isEnabled());
    EXPECT_TRUE(zenvar_sim::CallLog().empty());
  }
}

TEST_F(MainFormTest, ErrorBoxIsACriticalMessageBoxTitledWithTheProgramName) {
  MakeForm<TMainForm>();
  EXPECT_EQ(TMainForm::ErrorBoxTitle(), QStringLiteral("app_tests"));
  Child<QLineEdit>("ChEdit")->setText("abc");
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int seen = 0;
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
    MakeForm();
    QApplication::setActiveWindow(form_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    // Go rejects this text, so a click shows up as an error, not a run.
    Child<QLineEdit>("ChEdit")->setText("abc");
    form_->EnableSettings(row.go_enabled);
    form_->EnableStop(row.stop_enabled);
    QSignalSpy go(Child<QPushButton>("GoButton"), &QPushButton::clicked);
    QSignalSpy stop(Child<QPushButton>("StopButton"), &QPushButton::clicked);
    QWidget* focus = Child<QWidget>(row.focus);
    focus->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return focus->hasFocus(); }));
    QTest::keyClick(focus, row.key, row.modifiers);
    // An access key clicks the way a mouse does, after a short press shown
    // on the button; give it the time.
    Pump(250);
    EXPECT_EQ(go.count(), row.go_clicks);
    EXPECT_EQ(stop.count(), row.stop_clicks);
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
    EXPECT_EQ(Child<QLineEdit>("HzEdit")->text(), QStringLiteral("100000"));
    if (std::string(row.focus) == "LogMemo" && row.key == Qt::Key_G) {
      EXPECT_EQ(Child<QPlainTextEdit>("LogMemo")->toPlainText(), QString());
    }
    if (std::string(row.focus) == "LogMemo" && row.key == Qt::Key_Return) {
      EXPECT_EQ(Child<QPlainTextEdit>("LogMemo")->toPlainText(), QStringLiteral("\n"));
    }
  }
}

// ---------------------------------------------------------------------------
// Runs on the simulated board.

TEST_F(MainFormTest, AWholeRunFromGoToStopWritesTheLogFile) {
  struct Row {
    int log_format;
    const char* ending;
  };
  const Row rows[] = {{logging::kFormatRaw, " Raw.bin"}, {logging::kFormatAllChannels, " All.csv"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ending);
    for (const auto& f : FilesInDir()) fs::remove(f);
    MakeForm();
    StartRun(row.log_format);
    // While running: the settings are locked, ChEdit and the format are not.
    EXPECT_FALSE(Child<QPushButton>("GoButton")->isEnabled());
    for (const char* name : {"DeviceCombo", "RangeRadios", "DifferentialCheck", "HzEdit"}) {
      EXPECT_FALSE(Child<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(Child<QWidget>("ChEdit")->isEnabled());
    EXPECT_TRUE(Child<QWidget>("LogFormatRadios")->isEnabled());
    Pump(400);
    Click("StopButton");
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_TRUE(Child<QPushButton>("GoButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("StopButton")->isEnabled());
    EXPECT_TRUE(Child<QWidget>("HzEdit")->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return MemoLines().contains("Worker thread exiting with 995."); }))
        << MemoLines().join(" | ").toStdString();

    const QStringList lines = MemoLines();
    EXPECT_EQ(lines.value(0), QStringLiteral("DMADataSize = 7800"));
    EXPECT_EQ(lines.value(1), QStringLiteral("Start/Stop = 3FCEE/0FCEE"));
    EXPECT_TRUE(lines.contains("Worker thread exiting with 995.")) << lines.join(" | ").toStdString();
    EXPECT_TRUE(Recording().errors.empty());

    const auto files = FilesInDir();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    const QRegularExpression pattern(QStringLiteral("^\\d{8}_\\d{6} 100000 Hz @ 1%1$")
                                         .arg(QRegularExpression::escape(QString::fromLatin1(row.ending))));
    EXPECT_TRUE(pattern.match(QString::fromStdString(name)).hasMatch()) << name;
    {
      std::ifstream held(files[0], std::ios::binary);
      ASSERT_TRUE(OpenInProcess(files[0]));  // the check sees an open file
    }
    EXPECT_FALSE(OpenInProcess(files[0]));
    const std::string content = ReadFile(files[0]);
    const std::string header(logging::Header(row.log_format));
    ASSERT_GT(content.size(), header.size());
    EXPECT_EQ(content.substr(0, header.size()), header);
    if (row.log_format == logging::kFormatRaw) {
      EXPECT_EQ(content.size() % 0x7800, 0u) << content.size();
    } else {
      EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    }
  }
}

TEST_F(MainFormTest, ClosingDuringARunStopsItAndCompletesTheLog) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(300);
  form_->close();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(form_->WorkerAbandoned());
  EXPECT_TRUE(WaitUntil([&] { return MemoLines().contains("Worker thread exiting with 995."); }))
      << MemoLines().join(" | ").toStdString();
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(OpenInProcess(files[0]));
  const auto size = fs::file_size(files[0]);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 0x7800, 0u);
  Pump(100);
  EXPECT_EQ(fs::file_size(files[0]), size);  // nobody writes any more
}

// The log writer's disk stand-in: closed, a write waits until it opens.
std::atomic<bool> disk_open{true};
void WaitForDisk(size_t) {
  while (!disk_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(MainFormTest, ClosingWhileTheLogStallsKeepsTheWindowAndAsksFirst) {
  disk_open.store(false);
  logging::SetBeforeWriteHook(&WaitForDisk);
  RecordingForm& form = MakeForm("pattern=counter");
  Child<QLineEdit>("HzEdit")->setText("2000000");
  StartRun(logging::kFormatRaw);
  QLabel* depth = Child<QLabel>("DepthLabel");
  // Several buffers wait behind the one the stalled writer holds.
  ASSERT_TRUE(WaitUntil([&] { return depth->text().startsWith("Backed Up ") && depth->text().mid(10).toInt() >= 3; }));
  QStringList captions_while_asked;
  bool visible_while_asked = false;
  form.answer = [&] {
    // Asked while the window is still open, showing the backlog; then the
    // disk comes back and the answer is no: the close waits for the drain.
    visible_while_asked = form_->isVisible();
    captions_while_asked << depth->text();
    disk_open.store(true);
    return false;
  };
  form.close_stall_ms_ = 200;
  form_->close();
  disk_open.store(true);
  logging::SetBeforeWriteHook(nullptr);
  ASSERT_EQ(form.questions.size(), 1u);
  EXPECT_TRUE(form.questions[0].contains(" to be written")) << form.questions[0].toStdString();
  EXPECT_TRUE(visible_while_asked);
  EXPECT_TRUE(captions_while_asked[0].startsWith("Backed Up ")) << "[" << captions_while_asked[0].toStdString() << "]";
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(form_->WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
  EXPECT_GT(fs::file_size(files[0]), 0u);
}

TEST_F(MainFormTest, ClosingAfterAFailedStopEndsTheLeftOverWorker) {
  // The DMA stop command answers 1229 throughout: Go counts it as success,
  // Stop reports it and keeps the worker running.
  MakeForm("stop_answer=1229");
  StartRun(logging::kFormatRaw);
  Pump(200);
  Click("StopButton");
  EXPECT_TRUE(MemoLines().contains("Error 1229 stopping.")) << MemoLines().join(" | ").toStdString();
  ASSERT_NE(acquisition::DataThread, nullptr);
  form_->close();
  EXPECT_EQ(acquisition::DataThread, nullptr);
  EXPECT_FALSE(form_->WorkerAbandoned());
  const auto files = FilesInDir();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(OpenInProcess(files[0]));
  EXPECT_EQ(fs::file_size(files[0]) % 0x7800, 0u);
}

TEST_F(MainFormTest, ClosingWhileIdleTouchesNoBoard) {
  MakeForm();
  zenvar_sim::ClearCallLog();
  form_->close();
  EXPECT_FALSE(form_->isVisible());
  EXPECT_TRUE(zenvar_sim::CallLog().empty());
  EXPECT_TRUE(FilesInDir().empty());
}

TEST_F(MainFormTest, ACloseDuringStopIsCarriedOutAfterIt) {
  MakeForm();
  StartRun(logging::kFormatRaw);
  Pump(200);
  // Delivered by Stop's own wait for the worker.
  QMetaObject::invokeMethod(form_.get(), &QWidget::close, Qt::QueuedConnection);
  zenvar_sim::ClearCallLog();
  Click("StopButton");
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The close waited for Stop to end: the window was still open then, and
  // the board got one DMA stop command, Stop's own.
  EXPECT_TRUE(form_->isVisible());
  ASSERT_TRUE(WaitUntil([&] { return !form_->isVisible(); }));
  const auto calls = zenvar_sim::CallLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PIO_DMAPiongControl(0,10)"), 1);
  EXPECT_FALSE(form_->WorkerAbandoned());
  ASSERT_TRUE(WaitUntil([&] { return MemoLines().contains("Worker thread exiting with 995."); }));
  Pump(50);
  EXPECT_EQ(MemoLines().count("Worker thread exiting with 995."), 1);
}

// The window's native window destroyed on the window system by someone else
// (X11: its DestroyNotify) is a close, as the user's; another window's
// destruction is not.
TEST_F(MainFormTest, AWindowDestroyedOnTheWindowSystemIsAClose) {
  struct Row {
    const char* name;
    bool own_window;
  };
  for (const Row& r : {Row{"another window", false}, Row{"this window", true}}) {
    SCOPED_TRACE(r.name);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
    MakeForm("pattern=counter");
    StartRun(logging::kFormatRaw);
    Pump(200);
    const WId own = form_->internalWinId();
    ASSERT_NE(own, 0u);
    xcb_destroy_notify_event_t event{};
    event.response_type = XCB_DESTROY_NOTIFY;
    event.event = static_cast<xcb_window_t>(r.own_window ? own : own + 1);
    event.window = event.event;
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &event, &result);
    if (!r.own_window) {
      Pump(200);
      EXPECT_TRUE(form_->isVisible());
      EXPECT_NE(acquisition::DataThread, nullptr);
      Click("StopButton");
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return !form_->isVisible(); }));
    EXPECT_EQ(acquisition::DataThread, nullptr);
    EXPECT_FALSE(form_->WorkerAbandoned());
    std::vector<fs::path> files;
    for (const auto& f : FilesInDir()) {
      if (f.filename().string().ends_with(" Raw.bin")) files.push_back(f);
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string record = ReadFile(files[0].string() + ".json");
    EXPECT_NE(record.find("\"complete\": true"), std::string::npos) << record;
    EXPECT_NE(record.find("\"ended_by\": \"window closed\""), std::string::npos) << record;
  }
}

// Stop on a board that has hung (its DMA stop command ends nothing), then a
// close: the close asks after its stall time, as when no Stop was clicked,
// and a yes lets the window go.
TEST_F(MainFormTest, ACloseAfterAStopOnAHungBoardAsksAfterTheStallTime) {
  RecordingForm& form = MakeForm("pattern=counter;stop_ignored=1");
  StartRun(logging::kFormatRaw);
  Pump(200);
  form.close_stall_ms_ = 200;
  // Delivered inside the Stop's wait. Should the close never ask, the board
  // recovers after 5 s so that the Stop ends and the test fails.
  QTimer::singleShot(50, form_.get(), &QWidget::close);
  QTimer::singleShot(5000, form_.get(), [&] {
    if (form.questions.empty()) zenvar_sim::Configure("");
  });
  Click("StopButton");
  ASSERT_EQ(form.questions.size(), 1u);
  EXPECT_TRUE(form.questions[0].startsWith("The run has not ended, and its log has not grown for 1 second. "))
      << form.questions[0].toStdString();
  EXPECT_TRUE(WaitUntil([&] { return !form_->isVisible(); }));
  EXPECT_TRUE(form_->WorkerAbandoned());
  EXPECT_EQ(acquisition::DataThread, nullptr);
  // The worker let go of finishes once the board lets its transfers go; a
  // later close frees it.
  zenvar_sim::Configure("");
  EXPECT_TRUE(WaitUntil([&] { return acquisition::StopForClose(*form_); }));
}

}  // namespace
}  // namespace app
