#include "app/main_form.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>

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

#include "app/window_style.h"

namespace app {

TMainForm* MainForm = nullptr;

namespace {

// Built from the design's texts (UTF-8).
QString Text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// How long the notice wake-up rests after a delivery.
constexpr int kNoticeBatchMs = 2;

QRect ToQRect(const Rect& r) { return QRect(r.left, r.top, r.width, r.height); }

QFrame* NewPanel(Control c, QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(Text(ControlName(c)));
  panel->setFrameShape(QFrame::NoFrame);
  return panel;
}

QLabel* NewLabel(Control c, std::string_view caption, QWidget* parent) {
  auto* label = new QLabel(Text(caption), parent);
  label->setObjectName(Text(ControlName(c)));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// A radio group: a group box whose one-column radio buttons carry their item
// index as their id in group.
template <size_t N>
QGroupBox* NewRadioGroup(Control c, std::string_view caption, const std::string_view (&items)[N], int selected,
                         QWidget* parent, QButtonGroup*& group) {
  auto* box = new QGroupBox(Text(caption), parent);
  box->setObjectName(Text(ControlName(c)));
  group = new QButtonGroup(box);
  group->setExclusive(true);
  for (size_t i = 0; i < N; ++i) {
    auto* button = new QRadioButton(Text(items[i]), box);
    group->addButton(button, static_cast<int>(i));
    button->setChecked(static_cast<int>(i) == selected);
  }
  return box;
}

}  // namespace

// The window as run control and FrontEnd see it, on the window's controls.
class TMainForm::WindowView final : public FrontEndView {
 public:
  explicit WindowView(TMainForm& form) : f_(form) {}

  // acquisition::RunWindow
  int DeviceItemIndex() override { return f_.DeviceCombo->currentIndex(); }
  int RangeItemIndex() override { return f_.range_group_->checkedId(); }
  bool DifferentialTicked() override { return f_.DifferentialCheck->isChecked(); }
  std::string ChannelText() override { return f_.ChEdit->text().toStdString(); }
  std::string RateText() override { return f_.HzEdit->text().toStdString(); }
  int LogFormatItemIndex() override { return f_.log_format_group_->checkedId(); }
  void EnableSettings(bool enable) override {
    for (Control c : kSettingsControls) f_.Widget(c)->setEnabled(enable);
  }
  void EnableStop(bool enable) override { f_.StopButton->setEnabled(enable); }
  bool StopEnabled() override { return f_.StopButton->isEnabledTo(&f_); }
  void AppendLine(const std::string& line) override { f_.LogMemo->appendPlainText(QString::fromStdString(line)); }
  platform::WindowHandle Handle() override { return f_.handle_; }
  // The queued notices first, then the rest of Qt's events (timers, input,
  // a close), as the event loop would.
  void ProcessMessages() override {
    f_.DeliverNotices();
    QCoreApplication::processEvents();
  }
  bool AskYesNo(const std::string& question) override { return f_.AskQuestion(QString::fromStdString(question)); }

  // FrontEndView
  void SetText(Field field, const std::string& text) override {
    const QString shown = QString::fromStdString(text);
    switch (field) {
      case Field::kBacklog: f_.DepthLabel->setText(shown); break;
      case Field::kProgress: f_.ProgressLabel->setText(shown); break;
      case Field::kChannels: f_.ChEdit->setText(shown); break;
    }
  }
  void StartTimer(Timer timer, int period_ms) override { TimerOf(timer)->start(period_ms); }
  void StopTimer(Timer timer) override { TimerOf(timer)->stop(); }
  void ShowErrorBox(const std::string& text) override { f_.ShowError(QString::fromStdString(text)); }
  void ClickStop() override { f_.StopButton->click(); }
  void BlockInput(bool block) override { f_.setEnabled(!block); }
  // Not from inside the handler that asks: the close waits for the run.
  void CloseSoon() override { QMetaObject::invokeMethod(&f_, &QWidget::close, Qt::QueuedConnection); }

 private:
  QTimer* TimerOf(Timer timer) const { return timer == Timer::kBacklog ? f_.depth_timer_ : f_.progress_timer_; }

  TMainForm& f_;
};

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  setWindowTitle(Text(kWindowCaption));
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  // Created in tab order, so that the focus chain follows the design:
  // ControlPanel (its children in their order), then LogMemo last.
  ControlPanel = NewPanel(Control::kControlPanel, this);

  GroupBox1 = new QGroupBox(Text(kDeviceCaption), ControlPanel);
  GroupBox1->setObjectName(Text(ControlName(Control::kGroupBox1)));
  DeviceCombo = new QComboBox(GroupBox1);
  DeviceCombo->setObjectName(Text(ControlName(Control::kDeviceCombo)));
  DeviceCombo->setEditable(false);

  RangeRadios = NewRadioGroup(Control::kRangeRadios, kRangeCaption, kRangeItems, kRangeDefault, ControlPanel,
                              range_group_);

  Panel3 = NewPanel(Control::kPanel3, ControlPanel);
  DifferentialCheck = new QCheckBox(Text(kDifferentialCaption), Panel3);
  DifferentialCheck->setObjectName(Text(ControlName(Control::kDifferentialCheck)));
  Label3 = NewLabel(Control::kLabel3, kChannelsCaption, Panel3);
  ChEdit = new QLineEdit(Text(kChannelsDefault), Panel3);
  ChEdit->setObjectName(Text(ControlName(Control::kChEdit)));
  Label1 = NewLabel(Control::kLabel1, kSpeedCaption, Panel3);
  HzEdit = new QLineEdit(Text(kRateDefault), Panel3);
  HzEdit->setObjectName(Text(ControlName(Control::kHzEdit)));

  LogFormatRadios = NewRadioGroup(Control::kLogFormatRadios, kLogFormatCaption, kLogFormatItems, kLogFormatDefault,
                                  ControlPanel, log_format_group_);

  Panel2 = NewPanel(Control::kPanel2, ControlPanel);
  GoButton = new QPushButton(Text(kGoCaption), Panel2);
  GoButton->setObjectName(Text(ControlName(Control::kGoButton)));
  StopButton = new QPushButton(Text(kStopCaption), Panel2);
  StopButton->setObjectName(Text(ControlName(Control::kStopButton)));
  StopButton->setEnabled(false);
  // Enter on a focused push button clicks that button, as on the platform
  // the window copies; elsewhere Enter goes to GoButton (keyPressEvent).
  GoButton->setAutoDefault(true);
  StopButton->setAutoDefault(true);

  DepthLabel = NewLabel(Control::kDepthLabel, "", ControlPanel);
  ProgressLabel = NewLabel(Control::kProgressLabel, "", ControlPanel);
  ProgressLabel->setWordWrap(true);

  // The group boxes and indicators as the design assumes them (WindowStyle).
  QStyle* const style = WindowStyle::Instance();
  for (QWidget* w : {static_cast<QWidget*>(GroupBox1), static_cast<QWidget*>(RangeRadios),
                     static_cast<QWidget*>(LogFormatRadios), static_cast<QWidget*>(DifferentialCheck)}) {
    w->setStyle(style);
  }
  for (QAbstractButton* b : range_group_->buttons() + log_format_group_->buttons()) b->setStyle(style);

  LogMemo = new QPlainTextEdit(this);
  LogMemo->setObjectName(Text(ControlName(Control::kLogMemo)));
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  // The same controls in the design's order (Control).
  QWidget* const in_design_order[] = {ControlPanel, GroupBox1, DeviceCombo,    RangeRadios,     Panel3,
                                      DifferentialCheck, Label3, ChEdit,     Label1,          HzEdit,
                                      LogFormatRadios,   Panel2, GoButton,   StopButton,      DepthLabel,
                                      ProgressLabel,     LogMemo};
  static_assert(std::size(in_design_order) == kControlCount);
  std::copy(std::begin(in_design_order), std::end(in_design_order), widgets_);

  view_ = std::make_unique<WindowView>(*this);
  front_end_ = std::make_unique<FrontEnd>(*view_);
  depth_timer_ = new QTimer(this);
  connect(depth_timer_, &QTimer::timeout, this, [this] { front_end_->TimerFired(FrontEndView::Timer::kBacklog); });
  progress_timer_ = new QTimer(this);
  connect(progress_timer_, &QTimer::timeout, this,
          [this] { front_end_->TimerFired(FrontEndView::Timer::kProgress); });
  front_end_->Start();

  connect(GoButton, &QPushButton::clicked, this, [this] { front_end_->GoButtonClick(); });
  connect(StopButton, &QPushButton::clicked, this, [this] { front_end_->StopButtonClick(); });
  connect(DifferentialCheck, &QCheckBox::clicked, this, [this] { front_end_->DifferentialCheckClick(); });

  resize(kClientWidth, kClientHeight);
  LayOut();
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  // The queue's ready handle is a descriptor that reads ready while a notice
  // waits (platform/notice_queue.h).
  notices_ = std::make_unique<platform::NoticeQueue>();
  notices_notifier_ = new QSocketNotifier(static_cast<qintptr>(notices_->ReadyHandle()), QSocketNotifier::Read, this);
  // A delivery that follows the last one within kNoticeBatchMs lets the
  // notifier rest for that long: a fast run sends two notices per buffer,
  // thousands a second, and waking the main thread for each would take a
  // core from the log writer. Notices that arrive meanwhile are delivered
  // together when it wakes again; slow runs never rest.
  connect(notices_notifier_, &QSocketNotifier::activated, this, [this] {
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

  handle_ = notices_->Handle();
  platform::SetMainWindow(handle_);
  MainForm = this;
  FormCreate();
}

TMainForm::~TMainForm() {
  // The notifier watches the queue's handle. The queue unregisters itself
  // as it goes, so no sender reaches the window any more, and the strings
  // of undelivered text notices go with it.
  delete notices_notifier_;
  notices_.reset();
  if (platform::MainWindow() == handle_) platform::SetMainWindow(platform::kInvalidWindow);
  if (MainForm == this) MainForm = nullptr;
}

FrontEndView& TMainForm::View() { return *view_; }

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
  // The design's places, on the controls; a group box's inner area is its
  // contentsRect(), inside the frame and below the caption as WindowStyle
  // draws them.
  class Target final : public LayoutTarget {
   public:
    explicit Target(TMainForm& form) : f_(form) {}
    Rect InnerArea(Control group) override {
      const QRect inner = f_.Widget(group)->contentsRect();
      return Rect{inner.left(), inner.top(), inner.width(), inner.height()};
    }
    void Place(Control control, const Rect& place) override { f_.Widget(control)->setGeometry(ToQRect(place)); }
    void PlaceItem(Control group, int index, const Rect& place) override {
      QButtonGroup* items = group == Control::kRangeRadios ? f_.range_group_ : f_.log_format_group_;
      items->button(index)->setGeometry(ToQRect(place));
    }

   private:
    TMainForm& f_;
  } target(*this);
  LayOutWindow(width(), height(), top_aligned_, target);
}

void TMainForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayOut();
}

// Main thread. One notice at a time: a handler may run Stop, whose waits
// deliver the notices that follow (this runs re-entered then) and which
// senders keep adding to. Other messages are not the window's: dropped.
void TMainForm::DeliverNotices() {
  while (std::optional<platform::QueuedNotice> n = notices_->Take()) {
    if (n->message == platform::WM_QUEUEDEPTH) {
      front_end_->WMQueueDepth(n->lparam);
    } else if (n->message == platform::WM_LOGTEXT) {
      front_end_->WMLogText(std::move(n->text));
    }
  }
}

void TMainForm::keyPressEvent(QKeyEvent* e) {
  QPushButton* button = nullptr;  // the key's button, if it has one
  if ((e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        button = GoButton;
        break;
      case Qt::Key_Escape:
        button = StopButton;
        break;
      default:
        break;
    }
  }
  if (button != nullptr && button->isEnabled()) {
    button->click();
    e->accept();
    return;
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
  if (front_end_->Close()) {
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

QString TMainForm::ErrorBoxTitle() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

}  // namespace app
