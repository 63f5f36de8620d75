#include "app/main_form.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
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
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include "acquisition/window_rules.h"
#include "app/window_style.h"

namespace app {

TMainForm* MainForm = nullptr;

namespace {

using namespace acquisition;  // the designed window's constants (window_rules.h)

// Built from the window rules' texts (UTF-8).
QString Text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// How long the notice wake-up rests after a delivery.
constexpr int kNoticeBatchMs = 2;

QRect ToQRect(const acquisition::Rect& r) { return QRect(r.left, r.top, r.width, r.height); }

QFrame* NewPanel(const char* name, QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameShape(QFrame::NoFrame);
  return panel;
}

QLabel* NewLabel(const char* name, std::string_view caption, QWidget* parent) {
  auto* label = new QLabel(Text(caption), parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// A radio group: a group box whose one-column radio buttons carry their item
// index as their id in group.
template <size_t N>
QGroupBox* NewRadioGroup(const char* name, std::string_view caption, const std::string_view (&items)[N],
                         int selected, QWidget* parent, QButtonGroup*& group) {
  auto* box = new QGroupBox(Text(caption), parent);
  box->setObjectName(name);
  group = new QButtonGroup(box);
  group->setExclusive(true);
  for (size_t i = 0; i < N; ++i) {
    auto* button = new QRadioButton(Text(items[i]), box);
    group->addButton(button, static_cast<int>(i));
    button->setChecked(static_cast<int>(i) == selected);
  }
  return box;
}

// Places a radio group's buttons by the window rules' RadioItemPlace.
void ArrangeRadioButtons(QGroupBox* box, QButtonGroup* group) {
  const auto buttons = group->buttons();
  const int count = static_cast<int>(buttons.size());
  const QRect inner = box->contentsRect();
  const acquisition::Rect area{inner.left(), inner.top(), inner.width(), inner.height()};
  for (QAbstractButton* button : buttons) {
    button->setGeometry(ToQRect(acquisition::RadioItemPlace(area, count, group->id(button))));
  }
}

void PlaceAnchored(QWidget* child, const acquisition::Anchored& place, int parent_width) {
  child->setGeometry(ToQRect(place.In(parent_width)));
}

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  setWindowTitle(Text(kWindowCaption));
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  // Created in tab order, so that the focus chain follows the design:
  // ControlPanel (its children in their order), then LogMemo last.
  ControlPanel = NewPanel("ControlPanel", this);

  GroupBox1 = new QGroupBox(Text(kDeviceCaption), ControlPanel);
  GroupBox1->setObjectName("GroupBox1");
  DeviceCombo = new QComboBox(GroupBox1);
  DeviceCombo->setObjectName("DeviceCombo");
  DeviceCombo->setEditable(false);
  DeviceCombo->setGeometry(ToQRect(kDeviceComboPlace));

  RangeRadios = NewRadioGroup("RangeRadios", kRangeCaption, kRangeItems, kRangeDefault, ControlPanel, range_group_);

  Panel3 = NewPanel("Panel3", ControlPanel);
  DifferentialCheck = new QCheckBox(Text(kDifferentialCaption), Panel3);
  DifferentialCheck->setObjectName("DifferentialCheck");
  DifferentialCheck->setGeometry(ToQRect(kDifferentialPlace));
  Label3 = NewLabel("Label3", kChannelsCaption, Panel3);
  ChEdit = new QLineEdit(Text(kChannelsDefault), Panel3);
  ChEdit->setObjectName("ChEdit");
  Label1 = NewLabel("Label1", kSpeedCaption, Panel3);
  HzEdit = new QLineEdit(Text(kRateDefault), Panel3);
  HzEdit->setObjectName("HzEdit");

  LogFormatRadios = NewRadioGroup("LogFormatRadios", kLogFormatCaption, kLogFormatItems, kLogFormatDefault,
                                  ControlPanel, log_format_group_);

  Panel2 = NewPanel("Panel2", ControlPanel);
  GoButton = new QPushButton(Text(kGoCaption), Panel2);
  GoButton->setObjectName("GoButton");
  StopButton = new QPushButton(Text(kStopCaption), Panel2);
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

  // The event's handle is a descriptor that reads ready while it is set.
  notices_notifier_ = new QSocketNotifier(static_cast<qintptr>(notices_ready_.Handle()), QSocketNotifier::Read, this);
  // A delivery that follows the last one within kNoticeBatchMs lets the
  // notifier rest for that long: a fast run sends two notices per buffer,
  // thousands a second, and waking the main thread for each would take a
  // core from the log writer. Notices that arrive meanwhile are delivered
  // together when it wakes again; slow runs never rest.
  connect(notices_notifier_, &QSocketNotifier::activated, this, [this] {
    notices_ready_.Wait(0);
    DeliverNotices();
    const auto now = std::chrono::steady_clock::now();
    const bool busy = now - notices_delivered_at_ < std::chrono::milliseconds(kNoticeBatchMs);
    notices_delivered_at_ = now;
    if (busy) {
      notices_notifier_->setEnabled(false);
      QTimer::singleShot(kNoticeBatchMs, this, [this] { notices_notifier_->setEnabled(true); });
    }
  });

  // Sees the window system's events before Qt handles them; removed again
  // by the filter's own destructor.
  QCoreApplication::instance()->installNativeEventFilter(this);

  handle_ = platform::RegisterWindow(this);
  platform::SetMainWindow(handle_);
  MainForm = this;
  FormCreate();
}

TMainForm::~TMainForm() {
  platform::UnregisterWindow(handle_);
  if (platform::MainWindow() == handle_) platform::SetMainWindow(platform::kInvalidWindow);
  if (MainForm == this) MainForm = nullptr;
  // No sender reaches the window any more; the strings of undelivered text
  // notices go with it.
  platform::MutexLock lock(notices_mutex_);
  for (const PendingNotice& n : notices_) {
    if (n.message == platform::WM_LOGTEXT) platform::TakeText(n.lparam);
  }
  notices_.clear();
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

  GoButton->setGeometry(ToQRect(kGoButtonPlace));
  StopButton->setGeometry(ToQRect(kStopButtonPlace));
}

void TMainForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayOut();
}

void TMainForm::OnNotice(uint32_t message, uintptr_t /*wparam*/, intptr_t lparam) {
  if (message != platform::WM_QUEUEDEPTH && message != platform::WM_LOGTEXT) return;
  bool first;
  {
    platform::MutexLock lock(notices_mutex_);
    first = notices_.empty();
    notices_.push_back(PendingNotice{message, lparam});
  }
  if (first) notices_ready_.Set();
}

// Main thread. One notice at a time, taken under the lock and handled
// without it: a handler may run Stop, whose waits deliver the notices that
// follow (this runs re-entered then) and which senders keep adding to.
void TMainForm::DeliverNotices() {
  for (;;) {
    PendingNotice n;
    {
      platform::MutexLock lock(notices_mutex_);
      if (notices_.empty()) return;
      n = notices_.front();
      notices_.pop_front();
    }
    if (n.message == platform::WM_QUEUEDEPTH) {
      WMQueueDepth(n.lparam);
    } else {
      WMLogText(n.lparam);
    }
  }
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
  if (latest_depth_ == shown_depth_) return;
  const auto delay = DepthPaintDelay(std::chrono::steady_clock::now() - depth_shown_at_);
  depth_timer_->start(static_cast<int>(delay.count()));
}

void TMainForm::ShowDepth() {
  depth_timer_->stop();
  if (latest_depth_ == shown_depth_) return;
  DepthLabel->setText(QString::fromStdString(acquisition::DepthCaption(latest_depth_)));
  shown_depth_ = latest_depth_;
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
  acquisition::RunForErrorBox(std::forward<Handler>(handler),
                              [this](const std::string& text) { ShowError(QString::fromStdString(text)); });
}

void TMainForm::GoButtonClick() {
  Guarded([this] { acquisition::GoButtonClick(*this); });
}

void TMainForm::StopButtonClick() {
  const bool close_due = close_gate_.RunStop([this] { Guarded([this] { acquisition::StopButtonClick(*this); }); });
  // Closed from the event loop, once this click's callers have returned.
  if (close_due) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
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
  const bool closing = close_gate_.Close(
      *this, close_stall_ms_, [this](bool block) { setEnabled(!block); },
      [this](const std::string& text) { ShowError(QString::fromStdString(text)); });
  if (closing) {
    e->accept();
  } else {
    e->ignore();
  }
}

bool TMainForm::nativeEventFilter(const QByteArray& event_type, void* message, qintptr* /*result*/) {
  // Qt keeps no watch on its native window: when another client destroys it
  // on the X server (any client may), Qt sees only the unmap, and the
  // program would log on without a window until killed.
  if (event_type != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
  const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
  const WId own = internalWinId();
  if (own == 0 || static_cast<WId>(destroyed->window) != own) return false;
  // Not from inside the X event's own handling: the close waits for the run.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  return false;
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

void TMainForm::ProcessMessages() {
  DeliverNotices();
  QCoreApplication::processEvents();
}

}  // namespace app
