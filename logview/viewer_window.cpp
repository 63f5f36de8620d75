#include "logview/viewer_window.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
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
  connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
    shown_whole_at_end_ = false;
    if (on && source_) plot_->ShowTail(plot_->T1() - plot_->T0() < source_->EndSeconds() ? plot_->T1() - plot_->T0() : kTailSeconds);
  });
  connect(whole, &QPushButton::clicked, plot_, &PlotView::ShowWhole);
  connect(plot_, &PlotView::UserPanned, this, [this] { follow_->setChecked(false); });
  connect(plot_, &PlotView::CursorAt, this, [this](double t) { cursor_->setText(std::isnan(t) ? QString() : ValuesAt(t)); });
  auto* key_f = new QAction(this);
  key_f->setShortcut(Qt::Key_F);
  connect(key_f, &QAction::triggered, follow_, &QCheckBox::toggle);
  addAction(key_f);
}

ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::Say(const std::string& line) {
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
  try {
    source_ = std::make_unique<LogSource>(options);
  } catch (const LogError& e) {
    Say(e.what());
    title_->setText(QString::fromStdString(options.path).toHtmlEscaped());
    setWindowTitle("logview");
    return false;
  }
  const LogLayout& l = source_->Layout();
  const QString name = QString::fromStdString(options.path).section('/', -1);
  setWindowTitle("logview - " + name);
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
  return true;
}

void ViewerWindow::BuildLegend() {
  auto* layout = static_cast<QHBoxLayout*>(legend_->layout());
  while (layout->count() > 1) delete layout->takeAt(0)->widget();
  for (uint32_t ch = 0; ch < source_->Layout().channels; ++ch) {
    auto* b = new QToolButton(legend_);
    b->setObjectName(QString("LegendCh%1").arg(ch));
    b->setText(QString("Ch%1").arg(ch));
    b->setIcon(Swatch(PlotView::ChannelColour(ch)));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCheckable(true);
    b->setChecked(true);
    b->setAutoRaise(true);
    b->setToolTip(tr("Click to hide or show channel %1").arg(ch));
    connect(b, &QToolButton::toggled, this, [this, ch, b](bool on) {
      plot_->SetChannelVisible(ch, on);
      b->setIcon(Swatch(on ? PlotView::ChannelColour(ch) : QColor(200, 200, 200)));
    });
    layout->insertWidget(static_cast<int>(ch), b);
  }
}

void ViewerWindow::SetFollow(bool follow) { follow_->setChecked(follow); }

bool ViewerWindow::Following() const { return follow_->isChecked(); }

void ViewerWindow::Poll() {
  if (!source_) return;
  bool grew = false;
  try {
    grew = source_->Refresh();
  } catch (const LogError& e) {
    Say(e.what());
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
      if (!shown_whole_at_end_) plot_->ShowWhole();
      shown_whole_at_end_ = true;
    } else if (grew) {
      const double span = plot_->T1() - plot_->T0();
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
  auto scan = static_cast<uint64_t>(std::llround(exact));
  if (scan >= s.Scans()) scan = s.Scans() - 1;
  QString values[8];
  s.ForEachSample(source_->Words(), scan, scan + 1, [&](uint64_t, uint32_t ch, int16_t counts) {
    values[ch] = Fixed(l.Volts(counts), 4) + QChar(0x00A0) + "V";
  });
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
