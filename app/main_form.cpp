#include "app/main_form.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include "acquisition/window_rules.h"
#include "app/window_style.h"

namespace app {

TMainForm* MainForm = nullptr;

namespace {

// The designed client area and the fixed sizes of the layout, in Qt's
// device-independent pixels (the 96 dpi design; Qt scales them by the
// screen's device-pixel ratio).
constexpr int kClientWidth = 446;
constexpr int kClientHeight = 532;
constexpr int kControlPanelWidth = 294;

// Heights of the controls that stack at the top of ControlPanel, in their
// designed order.
constexpr int kDeviceGroupHeight = 38;
constexpr int kRangeHeight = 112;
constexpr int kPanel3Height = 96;
constexpr int kLogFormatHeight = 88;
constexpr int kPanel2Height = 51;
constexpr int kDepthLabelHeight = 17;
constexpr int kComboHeight = 21;
constexpr int kProgressLabelHeight = 72;

// The backlog label's fastest repaint, and the progress label's period.
constexpr std::chrono::milliseconds kDepthPaintInterval(33);
constexpr int kProgressPeriodMs = 250;

// Panel3's children: left, top, height and the right margin they keep to the
// panel's right edge (anchored left, top and right).
struct Anchored {
  int left, top, height, right_margin;
};
constexpr Anchored kDifferentialAligned{0, 0, 16, 0};  // from FormCreate on
constexpr Anchored kLabel3Place{0, 16, 17, 0};
constexpr Anchored kChEditPlace{8, 35, 21, 8};
constexpr Anchored kLabel1Place{0, 56, 17, 0};
constexpr Anchored kHzEditPlace{8, 72, 21, 8};

const char* const kRangeItems[] = {"±12V", "±5V", "±2.5V", "±1.25V", "±.625V", "±.3125V", "±10V"};
constexpr int kRangeDefault = 1;
const char* const kLogFormatItems[] = {"None", "Raw", "Single Sample", "All Channels", "Clear All"};
constexpr int kLogFormatDefault = 3;

// A notice on its way from OnNotice (any thread) to the window's event
// handler (main thread). A text notice's string belongs to the event from
// the moment the event exists, so an event that is never delivered (the
// window went first; Qt deletes its pending events) frees the string too.
class NoticeEvent : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }

  NoticeEvent(uint32_t message, intptr_t lparam) : QEvent(Kind()), message_(message) {
    if (message == platform::WM_LOGTEXT) {
      text_ = platform::TakeText(lparam);
    } else {
      depth_ = lparam;
    }
  }

  uint32_t message() const { return message_; }
  intptr_t depth() const { return depth_; }
  // Hands the string on as a WM_LOGTEXT lparam; the receiver takes it back
  // with platform::TakeText.
  intptr_t ReleaseText() { return reinterpret_cast<intptr_t>(text_.release()); }

 private:
  uint32_t message_;
  intptr_t depth_ = 0;
  std::unique_ptr<std::string> text_;
};

QFrame* NewPanel(const char* name, QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameShape(QFrame::NoFrame);
  return panel;
}

QLabel* NewLabel(const char* name, const char* caption, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// A radio group: a group box whose one-column radio buttons carry their item
// index as their id in group.
template <size_t N>
QGroupBox* NewRadioGroup(const char* name, const char* caption, const char* const (&items)[N],
                         int selected, QWidget* parent, QButtonGroup*& group) {
  auto* box = new QGroupBox(QString::fromUtf8(caption), parent);
  box->setObjectName(name);
  group = new QButtonGroup(box);
  group->setExclusive(true);
  for (size_t i = 0; i < N; ++i) {
    auto* button = new QRadioButton(QString::fromUtf8(items[i]), box);
    group->addButton(button, static_cast<int>(i));
    button->setChecked(static_cast<int>(i) == selected);
  }
  return box;
}

// Spreads a radio group's buttons evenly over the box's inner area, in one
// column, 8 pixels from the box's left edge.
void ArrangeRadioButtons(QGroupBox* box, QButtonGroup* group) {
  constexpr int kLeft = 8;
  const auto buttons = group->buttons();
  const int count = static_cast<int>(buttons.size());
  if (count == 0) return;
  const QRect inner = box->contentsRect();
  const int button_height = inner.height() / count;
  const int top = inner.top() + (inner.height() % count) / 2;
  const int width = std::max(0, inner.left() + inner.width() - kLeft);
  for (QAbstractButton* button : buttons) {
    button->setGeometry(kLeft, top + group->id(button) * button_height, width, button_height);
  }
}

void PlaceAnchored(QWidget* child, const Anchored& place, int parent_width) {
  child->setGeometry(place.left, place.top, std::max(0, parent_width - place.left - place.right_margin),
                     place.height);
}

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("A/D Logging Demo"));
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  // Created in tab order, so that the focus chain follows the design:
  // ControlPanel (its children in their order), then LogMemo last.
  ControlPanel = NewPanel("ControlPanel", this);

  GroupBox1 = new QGroupBox(QStringLiteral("Device"), ControlPanel);
  GroupBox1->setObjectName("GroupBox1");
  DeviceCombo = new QComboBox(GroupBox1);
  DeviceCombo->setObjectName("DeviceCombo");
  DeviceCombo->setEditable(false);
  DeviceCombo->setGeometry(8, 16, 273, kComboHeight);

  RangeRadios = NewRadioGroup("RangeRadios", "Range", kRangeItems, kRangeDefault, ControlPanel, range_group_);

  Panel3 = NewPanel("Panel3", ControlPanel);
  DifferentialCheck = new QCheckBox(QStringLiteral("Differential"), Panel3);
  DifferentialCheck->setObjectName("DifferentialCheck");
  DifferentialCheck->setGeometry(8, 0, 278, 16);
  Label3 = NewLabel("Label3", "Channels", Panel3);
  ChEdit = new QLineEdit(QStringLiteral("8"), Panel3);
  ChEdit->setObjectName("ChEdit");
  Label1 = NewLabel("Label1", "Speed (decimal Hz)", Panel3);
  HzEdit = new QLineEdit(QStringLiteral("100000"), Panel3);
  HzEdit->setObjectName("HzEdit");

  LogFormatRadios = NewRadioGroup("LogFormatRadios", "Log Format", kLogFormatItems, kLogFormatDefault,
                                  ControlPanel, log_format_group_);

  Panel2 = NewPanel("Panel2", ControlPanel);
  GoButton = new QPushButton(QStringLiteral("&Go"), Panel2);
  GoButton->setObjectName("GoButton");
  StopButton = new QPushButton(QStringLiteral("&Stop"), Panel2);
  StopButton->setObjectName("StopButton");
  StopButton->setEnabled(false);
  // Enter on a focused push button clicks that button, as on the platform
  // the window copies; elsewhere Enter goes to GoButton (keyPressEvent).
  GoButton->setAutoDefault(true);
  StopButton->setAutoDefault(true);

  DepthLabel = NewLabel("DepthLabel", "", ControlPanel);
  ProgressLabel = NewLabel("ProgressLabel", "", ControlPanel);
  ProgressLabel->setWordWrap(true);

  // The group boxes and indicators as the design assumes them (WindowStyle).
  QStyle* const style = WindowStyle::Instance();
  for (QWidget* w : {static_cast<QWidget*>(GroupBox1), static_cast<QWidget*>(RangeRadios),
                     static_cast<QWidget*>(LogFormatRadios), static_cast<QWidget*>(DifferentialCheck)}) {
    w->setStyle(style);
  }
  for (QAbstractButton* b : range_group_->buttons() + log_format_group_->buttons()) b->setStyle(style);

  LogMemo = new QPlainTextEdit(this);
  LogMemo->setObjectName("LogMemo");
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  depth_timer_ = new QTimer(this);
  depth_timer_->setSingleShot(true);
  connect(depth_timer_, &QTimer::timeout, this, &TMainForm::ShowDepth);
  progress_timer_ = new QTimer(this);
  progress_timer_->setInterval(kProgressPeriodMs);
  connect(progress_timer_, &QTimer::timeout, this, &TMainForm::ShowProgress);
  progress_timer_->start();

  connect(GoButton, &QPushButton::clicked, this, &TMainForm::GoButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
  connect(DifferentialCheck, &QCheckBox::clicked, this, &TMainForm::DifferentialCheckClick);

  resize(kClientWidth, kClientHeight);
  LayOut();
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  handle_ = platform::RegisterWindow(this);
  platform::SetMainWindow(handle_);
  MainForm = this;
  FormCreate();
}

TMainForm::~TMainForm() {
  platform::UnregisterWindow(handle_);
  if (platform::MainWindow() == handle_) platform::SetMainWindow(platform::kInvalidWindow);
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::FormCreate() {
  // DeviceCombo and DifferentialCheck are aligned to the top of their
  // parents from here on; LayOut keeps them there.
  top_aligned_ = true;
  LayOut();
  DeviceCombo->clear();
  for (const std::string& item : acquisition::ListBoards()) {
    DeviceCombo->addItem(QString::fromStdString(item));
  }
  DeviceCombo->setCurrentIndex(DeviceCombo->count() > 0 ? 0 : -1);
}

void TMainForm::LayOut() {
  const int client_width = width();
  const int client_height = height();

  // ControlPanel keeps its width at the right edge; LogMemo takes the rest.
  ControlPanel->setGeometry(client_width - kControlPanelWidth, 0, kControlPanelWidth, client_height);
  LogMemo->setGeometry(0, 0, std::max(0, client_width - kControlPanelWidth), client_height);

  // The top-aligned children of ControlPanel stack in their designed order.
  const int panel_width = ControlPanel->width();
  int top = 0;
  for (auto [child, height] : {std::pair<QWidget*, int>{GroupBox1, kDeviceGroupHeight},
                               {RangeRadios, kRangeHeight},
                               {Panel3, kPanel3Height},
                               {LogFormatRadios, kLogFormatHeight},
                               {Panel2, kPanel2Height},
                               {DepthLabel, kDepthLabelHeight},
                               {ProgressLabel, kProgressLabelHeight}}) {
    child->setGeometry(0, top, panel_width, height);
    top += height;
  }

  if (top_aligned_) {
    // DeviceCombo at the top of the group box's inner area, below its
    // caption, spanning the inner width; DifferentialCheck at the top of
    // Panel3, spanning its width.
    const QRect inner = GroupBox1->contentsRect();
    DeviceCombo->setGeometry(inner.left(), inner.top(), inner.width(), kComboHeight);
    PlaceAnchored(DifferentialCheck, kDifferentialAligned, Panel3->width());
  }

  ArrangeRadioButtons(RangeRadios, range_group_);
  ArrangeRadioButtons(LogFormatRadios, log_format_group_);

  const int panel3_width = Panel3->width();
  PlaceAnchored(Label3, kLabel3Place, panel3_width);
  PlaceAnchored(ChEdit, kChEditPlace, panel3_width);
  PlaceAnchored(Label1, kLabel1Place, panel3_width);
  PlaceAnchored(HzEdit, kHzEditPlace, panel3_width);

  GoButton->setGeometry(6, 6, 120, 24);
  StopButton->setGeometry(166, 6, 120, 24);
}

void TMainForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayOut();
}

void TMainForm::OnNotice(uint32_t message, uintptr_t /*wparam*/, intptr_t lparam) {
  if (message != platform::WM_QUEUEDEPTH && message != platform::WM_LOGTEXT) return;
  // postEvent is thread-safe and takes the event; it never blocks on the
  // main thread.
  QCoreApplication::postEvent(this, new NoticeEvent(message, lparam));
}

bool TMainForm::event(QEvent* e) {
  if (e->type() == NoticeEvent::Kind()) {
    auto* notice = static_cast<NoticeEvent*>(e);
    if (notice->message() == platform::WM_QUEUEDEPTH) {
      WMQueueDepth(notice->depth());
    } else {
      WMLogText(notice->ReleaseText());
    }
    return true;
  }
  return QWidget::event(e);
}

void TMainForm::WMQueueDepth(intptr_t depth) {
  latest_depth_ = depth;
  ShowDepthSoon();
  // The halt acts on the first notice that calls for it, painted or not.
  if (acquisition::BacklogHaltNeeded(depth, StopEnabled())) {
    ShowDepth();
    acquisition::NoteBacklogHalt(*this);
    StopButton->click();
  }
}

void TMainForm::ShowDepthSoon() {
  if (depth_timer_->isActive()) return;  // the latest depth shows when it fires
  const auto since = std::chrono::steady_clock::now() - depth_shown_at_;
  if (since >= kDepthPaintInterval) {
    ShowDepth();
  } else {
    depth_timer_->start(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kDepthPaintInterval - since).count()));
  }
}

void TMainForm::ShowDepth() {
  depth_timer_->stop();
  DepthLabel->setText(QString::fromStdString(acquisition::DepthCaption(latest_depth_)));
  depth_shown_at_ = std::chrono::steady_clock::now();
  ++depth_label_updates_;
}

void TMainForm::ShowProgress() {
  const std::optional<acquisition::RunSummary> summary = acquisition::RunSummaryNow();
  if (!summary) return;
  const QString text = QString::fromStdString(acquisition::ProgressCaption(
      summary->running, std::chrono::duration<double>(summary->elapsed).count(), summary->sample_words,
      summary->bytes, summary->log_file));
  if (ProgressLabel->text() != text) ProgressLabel->setText(text);
}

void TMainForm::WMLogText(intptr_t lparam) {
  const std::unique_ptr<std::string> text = platform::TakeText(lparam);
  if (text) AppendLine(*text);
}

template <typename Handler>
void TMainForm::Guarded(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(acquisition::ErrorBoxText(e.what())));
  }
}

void TMainForm::GoButtonClick() {
  Guarded([this] { acquisition::GoButtonClick(*this); });
}

void TMainForm::StopButtonClick() {
  ++stopping_;
  Guarded([this] { acquisition::StopButtonClick(*this); });
  --stopping_;
  if (stopping_ == 0 && close_pending_) {
    close_pending_ = false;
    // Closed from the event loop, once this click's callers have returned.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  }
}

void TMainForm::DifferentialCheckClick() {
  Guarded([this] {
    const auto text =
        acquisition::DifferentialChannelText(DifferentialCheck->isChecked(), ChEdit->text().toStdString());
    if (text) ChEdit->setText(QString::fromStdString(*text));
  });
}

void TMainForm::keyPressEvent(QKeyEvent* e) {
  const auto modifiers = e->modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::NoModifier) {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (GoButton->isEnabled()) {
          GoButton->click();
          e->accept();
          return;
        }
        break;
      case Qt::Key_Escape:
        if (StopButton->isEnabled()) {
          StopButton->click();
          e->accept();
          return;
        }
        break;
      default:
        break;
    }
  }
  QWidget::keyPressEvent(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(e);
    if ((key->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
      for (QPushButton* button : {GoButton, StopButton}) {
        const QKeySequence mnemonic = QKeySequence::mnemonic(button->text());
        if (!mnemonic.isEmpty() && (mnemonic[0].key() == key->key())) return true;
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

void TMainForm::closeEvent(QCloseEvent* e) {
  if (stopping_ > 0) {
    // A Stop further up the stack is waiting for the worker; stopping here
    // as well would free that worker under it. Close once it has ended.
    close_pending_ = true;
    e->ignore();
    return;
  }
  // No input while the run ends: a Go clicked during the wait would free the
  // worker that the wait is watching.
  ++stopping_;
  setEnabled(false);
  bool all_ended = true;
  Guarded([&] { all_ended = acquisition::StopForClose(*this, close_stall_ms_); });
  setEnabled(true);
  --stopping_;
  close_pending_ = false;
  if (!all_ended) worker_abandoned_ = true;
  e->accept();
}

void TMainForm::ShowError(const QString& message) {
  QMessageBox::critical(this, ErrorBoxTitle(), message);
}

bool TMainForm::AskQuestion(const QString& question) {
  return QMessageBox::question(this, ErrorBoxTitle(), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

bool TMainForm::AskYesNo(const std::string& question) { return AskQuestion(QString::fromStdString(question)); }

QString TMainForm::ErrorBoxTitle() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

int TMainForm::DeviceItemIndex() { return DeviceCombo->currentIndex(); }

int TMainForm::RangeItemIndex() { return range_group_->checkedId(); }

bool TMainForm::DifferentialTicked() { return DifferentialCheck->isChecked(); }

std::string TMainForm::ChannelText() { return ChEdit->text().toStdString(); }

std::string TMainForm::RateText() { return HzEdit->text().toStdString(); }

int TMainForm::LogFormatItemIndex() { return log_format_group_->checkedId(); }

platform::FormatSettings TMainForm::LocaleSettings() { return platform::UserFormatSettings(); }

void TMainForm::EnableSettings(bool enable) {
  for (QWidget* control : {static_cast<QWidget*>(DeviceCombo), static_cast<QWidget*>(RangeRadios),
                           static_cast<QWidget*>(DifferentialCheck), static_cast<QWidget*>(HzEdit),
                           static_cast<QWidget*>(GoButton)}) {
    control->setEnabled(enable);
  }
}

void TMainForm::EnableStop(bool enable) { StopButton->setEnabled(enable); }

bool TMainForm::StopEnabled() { return StopButton->isEnabledTo(this); }

void TMainForm::AppendLine(const std::string& line) { LogMemo->appendPlainText(QString::fromStdString(line)); }

void TMainForm::ProcessMessages() { QCoreApplication::processEvents(); }

}  // namespace app
