/*
 * Ties one LogSource at a time to the plot, the legend, the cursor line and the message line, and
 * keeps it current from a poll timer. Open either builds a source for a path or hands a folder to
 * FollowNewest. Both paths end in Show, which detaches the plot before the old source is freed,
 * rebuilds the legend for the new channel count and starts the timer. Poll refreshes the source,
 * moves on to a newer log while following, and picks between the tail view and the whole view.
 * Every message goes through Say, which shows and forwards each distinct line once.
 */
#include "logview/viewer_window.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "logging/log_format.h"
#include "logview/plot_view.h"

namespace logview {
namespace {

QString Fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// A transparent 14-pixel square holding a 12 by 4 bar in the colour; the legend uses a grey bar
// for a hidden channel.
QIcon Swatch(const QColor& colour) {
  QPixmap pm(14, 14);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.fillRect(1, 5, 12, 4, colour);
  return QIcon(pm);
}

}  // namespace

ViewerWindow::ViewerWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("logview");
  resize(900, 560);
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(8, 8, 8, 8);
  top->setSpacing(6);

  auto* bar = new QHBoxLayout;
  title_ = new QLabel(this);
  title_->setObjectName("TitleLabel");
  title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Markup of the window's own (the name in bold); the name is escaped.
  title_->setTextFormat(Qt::RichText);
  bar->addWidget(title_, 1);
  follow_ = new QCheckBox(tr("&Follow"), this);
  follow_->setObjectName("FollowBox");
  follow_->setToolTip(tr("Show new data as the log grows and keep its last seconds in sight (F)"));
  bar->addWidget(follow_);
  lanes_ = new QCheckBox(tr("&Lanes"), this);
  lanes_->setObjectName("LanesBox");
  lanes_->setToolTip(tr("Each channel in a band of its own, with its own volts scale; off: all overlaid (L)"));
  bar->addWidget(lanes_);
  auto* whole = new QPushButton(tr("&Whole log"), this);
  whole->setObjectName("WholeButton");
  bar->addWidget(whole);
  top->addLayout(bar);

  legend_ = new QWidget(this);
  legend_->setObjectName("Legend");
  auto* legend_layout = new QHBoxLayout(legend_);
  legend_layout->setContentsMargins(0, 0, 0, 0);
  legend_layout->addStretch(1);
  top->addWidget(legend_);

  plot_ = new PlotView(this);
  plot_->setObjectName("Plot");
  top->addWidget(plot_, 1);

  cursor_ = new QLabel(this);
  cursor_->setObjectName("CursorLabel");
  // Room for two lines: eight channels' values wrap in a narrow window, and
  // they never widen it.
  cursor_->setWordWrap(true);
  cursor_->setFixedHeight(2 * cursor_->fontMetrics().lineSpacing());
  cursor_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  cursor_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  cursor_->setTextFormat(Qt::PlainText);
  cursor_->setText(KeysHint());
  top->addWidget(cursor_);
  message_ = new QLabel(this);
  message_->setObjectName("MessageLabel");
  message_->setWordWrap(true);
  message_->setStyleSheet("color: #b00000");
  // The lines quote the files (a log's bad line, a record, a name): never
  // taken as markup, which could draw anything or load a local image.
  message_->setTextFormat(Qt::PlainText);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  top->addWidget(message_);

  poll_ = new QTimer(this);
  poll_->setInterval(kPollMs);
  connect(poll_, &QTimer::timeout, this, &ViewerWindow::Poll);
  // Ticking Follow keeps the span shown when it is shorter than the log, and otherwise starts from
  // kTailSeconds. A 2 s span on a 10 s log stays 2 s; a 12 s whole view becomes 5 s. Clearing
  // shown_whole_at_end_ lets a log that has already ended be shown whole again at the next poll.
  connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
    shown_whole_at_end_ = false;
    if (on && source_) plot_->ShowTail(plot_->T1() - plot_->T0() < source_->EndSeconds() ? plot_->T1() - plot_->T0() : kTailSeconds);
  });
  connect(whole, &QPushButton::clicked, plot_, &PlotView::ShowWhole);
  // A pan by the user unticks Follow, so the next poll does not pull the view back to the tail.
  connect(plot_, &PlotView::UserPanned, this, [this] { follow_->setChecked(false); });
  connect(plot_, &PlotView::CursorAt, this, [this](double t) { cursor_->setText(std::isnan(t) ? KeysHint() : ValuesAt(t)); });
  connect(lanes_, &QCheckBox::toggled, plot_, &PlotView::SetLanes);
}

QString ViewerWindow::KeysHint() {
  return tr("Keys: L lanes or overlaid \u00B7 0 to 7 that channel alone (again: all) \u00B7 A all channels \u00B7 "
            "F follow \u00B7 + and - zoom \u00B7 Home the whole log \u00B7 a double-click on a channel in the "
            "legend: it alone");
}

void ViewerWindow::SetLanes(bool lanes) { lanes_->setChecked(lanes); }

bool ViewerWindow::Lanes() const { return lanes_->isChecked(); }

void ViewerWindow::Solo(uint32_t channel) {
  // Channels past the log's are ignored. Only the log's channel bits are compared: with 8
  // channels, visible 0x08 and channel 3, the channel is already alone, so every channel is shown
  // again.
  if (!source_ || channel >= source_->Layout().channels) return;
  const uint32_t all = (1u << source_->Layout().channels) - 1;
  if ((plot_->VisibleChannels() & all) == 1u << channel) {
    ShowAllChannels();
    return;
  }
  plot_->SetVisibleChannels(1u << channel);
  SyncLegend();
}

void ViewerWindow::ShowAllChannels() {
  plot_->SetVisibleChannels(0xFF);
  SyncLegend();
}

void ViewerWindow::SyncLegend() {
  if (!source_) return;
  for (uint32_t ch = 0; ch < source_->Layout().channels; ++ch) {
    auto* b = legend_->findChild<QToolButton*>(QString("LegendCh%1").arg(ch));
    if (b == nullptr) continue;
    const bool on = plot_->ChannelVisible(ch);
    // Blocks the button's toggled signal so that setting it does not call SetChannelVisible back,
    // which is why the icon is set here.
    const QSignalBlocker quiet(b);
    b->setChecked(on);
    b->setIcon(Swatch(on ? PlotView::ChannelColour(ch) : QColor(200, 200, 200)));
  }
}

void ViewerWindow::keyPressEvent(QKeyEvent* event) {
  // The plot's own keys (zoom, pan) never come here; these do, from the
  // plot and from any other control that leaves them.
  const int key = event->key();
  // Ctrl, Alt and any other modifier leave the key to the base class; only Shift and the keypad
  // flag are let through.
  if (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (key == Qt::Key_F) {
    follow_->toggle();
  } else if (key == Qt::Key_L) {
    lanes_->toggle();
  } else if (key == Qt::Key_A) {
    ShowAllChannels();
  } else if (key >= Qt::Key_0 && key <= Qt::Key_7) {
    // Key_0 to Key_7 are consecutive, so the difference is the channel; 8 and 9 fall to the base
    // class.
    Solo(static_cast<uint32_t>(key - Qt::Key_0));
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  const QString name = watched->objectName();
  const bool press = event->type() == QEvent::MouseButtonPress;
  const bool double_click = event->type() == QEvent::MouseButtonDblClick;
  if ((press || double_click) && name.startsWith("LegendCh") && watched->parent() == legend_ &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // A press only records the mask and its time and is not consumed, so the button still toggles
    // on its click.
    if (press) {
      legend_press_mask_ = plot_->VisibleChannels();
      legend_press_ms_ = mouse->timestamp();
    } else {
      // As the channels stood before the double-click's first click (the
      // press just before it).
      if (mouse->timestamp() - legend_press_ms_ <= static_cast<uint64_t>(QApplication::doubleClickInterval())) {
        plot_->SetVisibleChannels(legend_press_mask_);
      }
      // The channel is the number after the eight characters of "LegendCh". The event is consumed,
      // so the button never receives the double-click.
      Solo(name.mid(8).toUInt());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::Say(const std::string& line) {
  // said_ is never cleared, so a line said for one log is not repeated for a later one in the same
  // window. New lines go below the earlier ones and to the sink.
  if (!said_.insert(line).second) return;
  if (!messages_.isEmpty()) messages_ += '\n';
  messages_ += QString::fromStdString(line);
  message_->setText(messages_);
  if (sink_) sink_(line);
}

void ViewerWindow::ShowMessages() {
  if (!source_) return;
  for (const std::string& line : source_->Notices()) Say(line);
}

bool ViewerWindow::Open(const OpenOptions& options) {
  plot_->SetSource(nullptr);
  source_.reset();
  newest_in_ = options.newest_in;
  if (!newest_in_.empty()) {
    newest_options_ = options;
    title_->setText(tr("the newest log in <b>%1</b>").arg(QString::fromStdString(newest_in_).toHtmlEscaped()));
    follow_->setChecked(true);
    // Fails only when the folder cannot be read, and then the timer is not started. A folder with
    // no log yet still succeeds and polls.
    if (!FollowNewest()) return false;
    poll_->start();
    return true;
  }
  std::unique_ptr<LogSource> source;
  try {
    source = std::make_unique<LogSource>(options);
  } catch (const LogError& e) {
    Say(e.what());
    title_->setText(QString::fromStdString(options.path).toHtmlEscaped());
    setWindowTitle("logview");
    return false;
  }
  Show(std::move(source), options);
  return true;
}

void ViewerWindow::Show(std::unique_ptr<LogSource> source, const OpenOptions& options) {
  // The lines said of the log shown before stay on the sink, not here.
  messages_.clear();
  message_->clear();
  // The plot is detached before source_ is replaced, because the assignment destroys the old
  // source the plot may still point at.
  plot_->SetSource(nullptr);
  source_ = std::move(source);
  const LogLayout& l = source_->Layout();
  const QString name = QString::fromStdString(options.path).section('/', -1);
  setWindowTitle("logview - " + name);
  // The name is escaped because the title is rich text. The rate is printed with up to 15
  // significant digits.
  title_->setText(QString("<b>%1</b> &nbsp; %2, %3 channel%4, %5 Hz, \u00B1%6 V%7")
                      .arg(name.toHtmlEscaped(), QString::fromUtf8(logging::FormatName(l.format).data()))
                      .arg(l.channels)
                      .arg(l.channels == 1 ? "" : "s")
                      .arg(l.rate_hz, 0, 'g', 15)
                      .arg(l.full_scale_volts, 0, 'g', 6)
                      .arg(l.has_record ? "" : " (no record)"));
  BuildLegend();
  plot_->SetSource(source_.get());
  ShowMessages();
  still_since_ms_ = QDateTime::currentMSecsSinceEpoch();
  shown_whole_at_end_ = false;
  follow_->setChecked(options.follow);
  if (options.follow) plot_->ShowTail(kTailSeconds);
  plot_->setFocus();  // the keys zoom and pan from the start
  poll_->start();
}

bool ViewerWindow::FollowNewest() {
  std::optional<std::string> newest;
  try {
    newest = NewestLog(newest_in_);
  } catch (const LogError& e) {
    Say(e.what());
    return false;
  }
  if (!newest) {
    if (!source_) Say("no log in \"" + newest_in_ + "\" yet: the newest one is shown as soon as one appears");
    return true;
  }
  if (source_ && source_->Path() == *newest) return true;
  // Each log is opened with the folder's options, but by its own path, and always followed.
  OpenOptions o = newest_options_;
  o.newest_in.clear();
  o.path = *newest;
  o.follow = true;
  try {
    std::unique_ptr<LogSource> source = std::make_unique<LogSource>(o);
    pending_.clear();
    Show(std::move(source), o);
  } catch (const LogError& e) {
    // A log just created may lack its record for a moment: tried again at
    // the next poll, said once it has lasted.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // The first failure of a path only starts its clock. Once that same path has failed for
    // kStillMs (about 15 polls at 200 ms), the error is said, once, because Say skips repeats.
    if (pending_ != *newest) {
      pending_ = *newest;
      pending_since_ms_ = now;
    } else if (now - pending_since_ms_ >= kStillMs) {
      Say(e.what());
    }
  }
  return true;
}

void ViewerWindow::BuildLegend() {
  auto* layout = static_cast<QHBoxLayout*>(legend_->layout());
  // The buttons of the log shown before, and their layout items.
  while (layout->count() > 1) {
    QLayoutItem* item = layout->takeAt(0);
    delete item->widget();
    delete item;
  }
  for (uint32_t ch = 0; ch < source_->Layout().channels; ++ch) {
    auto* b = new QToolButton(legend_);
    b->setObjectName(QString("LegendCh%1").arg(ch));
    b->setText(QString("Ch%1").arg(ch));
    b->setIcon(Swatch(PlotView::ChannelColour(ch)));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCheckable(true);
    b->setChecked(true);
    b->setAutoRaise(true);
    b->setToolTip(tr("Click to hide or show channel %1; double-click (or key %1) to show it alone, and again for "
                     "all").arg(ch));
    b->installEventFilter(this);
    connect(b, &QToolButton::toggled, this, [this, ch, b](bool on) {
      plot_->SetChannelVisible(ch, on);
      b->setIcon(Swatch(on ? PlotView::ChannelColour(ch) : QColor(200, 200, 200)));
    });
    // Inserting at index ch keeps the buttons in channel order ahead of the stretch, so they sit
    // on the left.
    layout->insertWidget(static_cast<int>(ch), b);
  }
}

void ViewerWindow::SetFollow(bool follow) { follow_->setChecked(follow); }

bool ViewerWindow::Following() const { return follow_->isChecked(); }

void ViewerWindow::Poll() {
  // The folder is searched again only while following, or while nothing is shown yet.
  if (!newest_in_.empty() && (Following() || !source_)) FollowNewest();
  if (!source_) return;
  bool grew = false;
  try {
    grew = source_->Refresh();
  } catch (const LogError& e) {
    Say(e.what());
    // A read error stops polling until a log is shown again.
    poll_->stop();
    return;
  }
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  if (grew) {
    still_since_ms_ = now;
    shown_whole_at_end_ = false;
  }
  if (Following()) {
    const bool ended = source_->RecordComplete() ||
                       (!source_->Layout().has_record && now - still_since_ms_ >= kStillMs);
    if (ended && !grew) {
      // The flag makes the whole view happen once per end, so later polls do not show it whole
      // again; new growth clears it.
      if (!shown_whole_at_end_) plot_->ShowWhole();
      shown_whole_at_end_ = true;
    } else if (grew) {
      const double span = plot_->T1() - plot_->T0();
      // Keeps the span shown and moves it to the log's new end; kTailSeconds is used only when the
      // span is empty.
      plot_->ShowTail(span > 0 ? span : kTailSeconds);
    }
  } else if (grew) {
    plot_->update();
  }
  ShowMessages();
}

QString ViewerWindow::MessageText() const { return message_->text(); }

QString ViewerWindow::CursorText() const { return cursor_->text(); }

QString ViewerWindow::ValuesAt(double seconds) const {
  if (!source_) return {};
  const Summary& s = source_->GetSummary();
  const LogLayout& l = source_->Layout();
  const double rate = l.RatePerChannel();
  const double exact = seconds * rate;
  if (exact < 0 || s.Scans() == 0) return {};
  // Takes the nearest scan, clamped to the last one: 0.08 s at 12500 scans per second gives scan
  // 1000, and a time past the end gives the last scan.
  auto scan = static_cast<uint64_t>(std::llround(exact));
  if (scan >= s.Scans()) scan = s.Scans() - 1;
  QString values[8];
  // Only channels with a sample in this scan fill their slot. The others, such as channels 3 to 7
  // of a short last scan, stay empty and show a dash.
  s.ForEachSample(source_->Words(), scan, scan + 1, [&](uint64_t, uint32_t ch, int16_t counts) {
    values[ch] = Fixed(l.Volts(counts), 4) + QChar(0x00A0) + "V";
  });
  // Gives enough decimals to tell scans apart: 12500 scans per second gives ceil(4.1) = 5, so
  // "0.08000 s", and a rate of 1 or less gives none.
  const int decimals = std::clamp(static_cast<int>(std::ceil(std::log10(std::max(rate, 1.0)))), 0, 9);
  QString text = QString("%1 s (scan %2):").arg(Fixed(scan / rate, decimals)).arg(scan);
  for (uint32_t ch = 0; ch < s.Channels(); ++ch) {
    if (!plot_->ChannelVisible(ch)) continue;
    // A line wraps between channels, never inside one's value.
    text += QString("  Ch%1").arg(ch) + QChar(0x00A0) + (values[ch].isEmpty() ? QString("\u2014") : values[ch]);
  }
  return text;
}

}  // namespace logview
