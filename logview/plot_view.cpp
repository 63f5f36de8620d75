/*
 * Draws a log's channels as volts against time and lets the user zoom and pan them with the wheel,
 * the keys and dragging. The view keeps a time window t0_..t1_, a shared volts window v0_..v1_ for
 * overlaid traces, and per-channel windows lane_v0_/lane_v1_ for lanes. While auto_volts_ or
 * lanes_auto_ is set, every change of the time window refits those scales from the source's
 * summary through FitVolts. The helpers PlotArea, TimeAt, XAt, YAt, LaneRect and TraceRect convert
 * between pixels and values, and paintEvent draws with them.
 */
#include "logview/plot_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include "logview/log_source.h"

namespace logview {
namespace {

// These pixel margins leave room for the volts labels on the left and for the time labels and
// title below.
constexpr int kLeft = 64, kRight = 12, kTop = 10, kBottom = 40;
// Below this many scans per pixel column the samples are drawn themselves.
constexpr double kSamplesPerColumn = 4.0;
// Each wheel notch or zoom key multiplies the span by this factor to zoom out, or divides it by
// the factor to zoom in.
constexpr double kZoomStep = 1.25;
// Rows between a lane's edge and its trace.
constexpr int kLaneMargin = 3;

// A tick step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double TickStep(double span, int count) {
  // For example, a span of 7 over 3 ticks gives raw 2.33 and power 1; 1 and 2 fall short, so the
  // step is 5.
  const double raw = span / std::max(count, 1);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when raw lies between five and ten times the power: a raw of 7 gives a step of 10.
  return 10 * power;
}

QString TickText(double v, double step) {
  // The 1e-9 keeps an exact power of ten such as 0.1 at one decimal even if log10 lands just below
  // -1. A step of 0.05 gives floor(-1.3) = -2, so two decimals.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // A tick that comes out a rounding error away from zero prints as 0, not as a tiny negative.
  if (std::abs(v) < step * 1e-6) v = 0;
  return QString::number(v, 'f', std::min(decimals, 9));
}

// The ticks of step from the first at or above from to the last at or below
// to, most of them at the most.
std::vector<double> Ticks(double from, double to, double step, int most) {
  std::vector<double> ticks;
  // For example, from -0.3 with a step of 0.2 gives ceil(-1.5) = -1, so the first tick is -0.2.
  // The cap `most` bounds the loop when the step is tiny beside the span.
  const double first = std::ceil(from / step) * step;
  for (int k = 0; k < most && first + k * step <= to; ++k) ticks.push_back(first + k * step);
  return ticks;
}

// The grid's light grey.
QColor GridColour() { return QColor(225, 225, 225); }

// The grid line across area at row y, a tick left of the area and its
// label, right-aligned, left of the tick, in the metrics' font.
void DrawVoltsTick(QPainter& p, const QRect& area, int y, const QString& label, const QFontMetrics& fm,
                   const QColor& text) {
  p.setPen(GridColour());
  p.drawLine(area.left(), y, area.right(), y);
  p.setPen(text);
  p.drawLine(area.left() - 4, y, area.left(), y);
  // The label's baseline is set so the text centres on y, with its right end two pixels clear of
  // the 4-pixel tick.
  p.drawText(area.left() - 6 - fm.horizontalAdvance(label), y + fm.ascent() / 2 - 1, label);
}

// A span of volts the scale can show: ticks and rows stay apart.
bool UsableSpan(double v0, double v1) { return v1 - v0 >= 1e-6 && v1 - v0 <= 1e4; }

}  // namespace

PlotView::PlotView(QWidget* parent) : QWidget(parent) {
  // Strong focus sends the keys to keyPressEvent, and mouse tracking delivers moves with no button
  // held, so the cursor line follows the pointer.
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setMinimumSize(320, 200);
  // paintEvent fills the whole widget itself.
  setAutoFillBackground(false);
}

QColor PlotView::ChannelColour(uint32_t channel) {
  static const QColor colours[8] = {QColor(31, 119, 180), QColor(214, 39, 40),  QColor(44, 160, 44),
                                    QColor(255, 127, 14), QColor(148, 103, 189), QColor(140, 86, 75),
                                    QColor(227, 119, 194), QColor(23, 190, 207)};
  // The channel's low three bits pick the colour, so channel 9 shares channel 1's colour.
  return colours[channel & 7u];
}

void PlotView::SetSource(const LogSource* source) {
  source_ = source;
  // A new source shows all channels over its whole length, and ShowWhole turns both volts scales
  // back to automatic.
  visible_ = 0xFF;
  ShowWhole();
}

QColor PlotView::MarkerColour() { return QColor(96, 0, 96); }

void PlotView::SetVisibleChannels(uint32_t mask) {
  // Only the low eight bits count, one per channel. A refit drops hidden channels from the shared
  // scale.
  visible_ = mask & 0xFFu;
  if (auto_volts_ || lanes_auto_) FitVolts(t0_, t1_);
  update();
  CursorMoved();
}

void PlotView::SetLanes(bool lanes) {
  if (lanes == lanes_) return;
  lanes_ = lanes;
  update();
}

void PlotView::SetChannelVisible(uint32_t channel, bool visible) {
  SetVisibleChannels(visible ? visible_ | 1u << channel : visible_ & ~(1u << channel));
}

void PlotView::ShowWhole() {
  // Without a source, or with a log of no length, the window is 0 to 1 s, so the span is never
  // zero.
  const double end = source_ ? source_->EndSeconds() : 0.0;
  t0_ = 0;
  t1_ = end > 0 ? end : 1.0;
  auto_volts_ = true;
  lanes_auto_ = true;
  FitVolts(t0_, t1_);
  update();
  CursorMoved();
}

void PlotView::ShowTail(double seconds) {
  const double end = source_ ? source_->EndSeconds() : 0.0;
  // The window ends at the data's end, or at `seconds` when the log is shorter. With an end of 3
  // and 10 seconds it shows 0..10; with an end of 25 it shows 15..25.
  t1_ = std::max(end, seconds);
  t0_ = t1_ - seconds;
  if (auto_volts_ || lanes_auto_) FitVolts(t0_, t1_);
  update();
  CursorMoved();
}

void PlotView::SetTimeRange(double t0, double t1) {
  // No narrower than a few scans, no wider than a year: the ticks and the
  // columns stay apart in double precision.
  const double narrowest = source_ ? 4.0 / source_->Layout().RatePerChannel() : 1e-6;
  // The negated tests also reject NaN bounds, and a rejected range leaves the view as it was. At
  // 1000 scans a second, the narrowest span is 4 ms.
  if (!(t1 - t0 >= narrowest) || !(t1 - t0 <= 3.2e7)) return;
  t0_ = t0;
  t1_ = t1;
  if (auto_volts_ || lanes_auto_) FitVolts(t0_, t1_);
  update();
  CursorMoved();
}

void PlotView::CursorMoved() {
  // The pointer stays where it is while the time under it changes (a zoom
  // or pan by the keys, a follow step): its values are those of the time
  // now under it.
  if (cursor_x_ >= 0) Q_EMIT CursorAt(TimeAt(cursor_x_));
}

void PlotView::SetVoltsRange(double v0, double v1) {
  // A set range turns automatic fitting of the shared scale off, so later time changes keep it;
  // the lanes are not touched.
  if (!UsableSpan(v0, v1)) return;
  v0_ = v0;
  v1_ = v1;
  auto_volts_ = false;
  update();
}

void PlotView::FitVolts(double t0, double t1) {
  if (!source_) return;
  const Summary& s = source_->GetSummary();
  const LogLayout& layout = source_->Layout();
  const double rate = layout.RatePerChannel();
  // With a rate of 100 and t0 = 0.123, first is scan 12. With t1 = 0.5, end is 51 exclusive, so
  // the scan at t1 counts.
  const auto first = static_cast<uint64_t>(std::max(0.0, std::floor(t0 * rate)));
  const auto end = static_cast<uint64_t>(std::max(0.0, std::ceil(t1 * rate)) + 1);
  MinMax mm[8];
  s.RangeAll(source_->Words(), first, end, mm);
  // lo to hi with a twentieth of the span on either side; the full scale
  // for no data.
  const auto fit = [&](double lo, double hi, double& v0, double& v1) {
    // With no visible data, lo stays +inf and hi stays -inf, so this test fails and the full scale
    // is used.
    if (!(hi >= lo)) {
      lo = -layout.full_scale_volts;
      hi = layout.full_scale_volts;
    }
    // A flat trace gets 5% of its level, at least 10 mV, so the span is never zero: a constant 2 V
    // shows 1.9..2.1 and 0 V shows -0.01..0.01.
    const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(0.01, std::abs(hi) * 0.05);
    v0 = lo - pad;
    v1 = hi + pad;
  };
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (uint32_t ch = 0; ch < s.Channels(); ++ch) {
    if (!ChannelVisible(ch) || mm[ch].Empty()) continue;
    lo = std::min(lo, layout.Volts(mm[ch].min));
    hi = std::max(hi, layout.Volts(mm[ch].max));
  }
  if (auto_volts_) fit(lo, hi, v0_, v1_);
  // Each lane fits its own channel's data whether the channel is shown or not. A channel without
  // data passes lo 1 above hi -1 and so gets the full scale.
  if (lanes_auto_) {
    for (uint32_t ch = 0; ch < 8; ++ch) {
      const bool data = ch < s.Channels() && !mm[ch].Empty();
      fit(data ? layout.Volts(mm[ch].min) : 1.0, data ? layout.Volts(mm[ch].max) : -1.0, lane_v0_[ch], lane_v1_[ch]);
    }
  }
}

QRect PlotView::LaneRect(uint32_t channel) const {
  const QRect a = PlotArea();
  // A hidden channel, or one past 7, gets an empty rect, which callers skip. When overlaid, each
  // visible channel gets the whole area.
  if (channel >= 8 || !ChannelVisible(channel)) return {};
  if (!lanes_) return a;
  const uint32_t channels = source_ ? source_->GetSummary().Channels() : 8;
  if (channel >= channels) return {};
  int shown = 0, index = 0;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    if (!ChannelVisible(ch)) continue;
    if (ch < channel) ++index;
    ++shown;
  }
  // `index` counts the visible channels before this one, and `shown` counts all visible ones (at
  // least this one). Integer division tiles the bands without gaps: 300 rows for 3 channels gives
  // 0-100, 100-200 and 200-300.
  const int top = a.top() + index * a.height() / shown;
  const int bottom = a.top() + (index + 1) * a.height() / shown;  // the next band's top
  return QRect(a.left(), top, a.width(), std::max(1, bottom - top));
}

QRect PlotView::TraceRect(uint32_t channel) const {
  const QRect band = LaneRect(channel);
  // A band of 12 rows or fewer keeps its full height, because margins would leave too little for
  // the trace.
  if (!lanes_ || band.height() <= 4 * kLaneMargin) return band;
  return band.adjusted(0, kLaneMargin, 0, -kLaneMargin);
}

double PlotView::LaneV0(uint32_t channel) const { return lanes_ && channel < 8 ? lane_v0_[channel] : v0_; }

double PlotView::LaneV1(uint32_t channel) const { return lanes_ && channel < 8 ? lane_v1_[channel] : v1_; }

int PlotView::LaneYAt(uint32_t channel, double volts) const {
  const QRect r = TraceRect(channel);
  // A hidden channel falls back to the shared scale.
  if (r.isEmpty()) return YAt(volts);
  const double v0 = LaneV0(channel), v1 = LaneV1(channel);
  // v0 lands on the bottom row and v1 on the top one. The clamp keeps lround within int range when
  // the view is zoomed far in.
  const double y = r.bottom() - (volts - v0) / (v1 - v0) * (r.height() - 1);
  return static_cast<int>(std::lround(std::clamp(y, -1e6, 1e6)));
}

double PlotView::VoltsShareAt(int y) const {
  if (lanes_) {
    for (uint32_t ch = 0; ch < 8; ++ch) {
      const QRect band = LaneRect(ch);
      if (band.isEmpty() || y < band.top() || y > band.bottom()) continue;
      const QRect r = TraceRect(ch);
      // The share is 0 at the trace's bottom and 1 at its top, and it serves as the zoom anchor. A
      // row outside every band gives 0.5.
      return static_cast<double>(r.bottom() - y) / std::max(1, r.height());
    }
    return 0.5;
  }
  const QRect a = PlotArea();
  return static_cast<double>(a.bottom() - y) / a.height();
}

QRect PlotView::PlotArea() const {
  // The area is at least one pixel each way, so divisions by its width or height never divide by
  // zero.
  return QRect(kLeft, kTop, std::max(1, width() - kLeft - kRight), std::max(1, height() - kTop - kBottom));
}

double PlotView::TimeAt(int x) const {
  const QRect a = PlotArea();
  // Linear inverse of XAt: the area's left edge is t0_, and its right edge is t1_.
  return t0_ + (x - a.left()) * (t1_ - t0_) / a.width();
}

int PlotView::XAt(double seconds) const {
  const QRect a = PlotArea();
  return a.left() + static_cast<int>(std::lround((seconds - t0_) / (t1_ - t0_) * a.width()));
}

int PlotView::YAt(double volts) const {
  const QRect a = PlotArea();
  const double y = a.bottom() - (volts - v0_) / (v1_ - v0_) * (a.height() - 1);
  return static_cast<int>(std::lround(std::clamp(y, -1e6, 1e6)));
}

// Order matters: the grid goes under the traces; then come the lane names, markers and cursor over
// them, all clipped to the area. The border is drawn after restore, so it is not clipped.
void PlotView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  const QRect area = PlotArea();
  p.fillRect(area, Qt::white);
  DrawAxes(p, area);
  if (source_) {
    p.save();
    p.setClipRect(area);
    DrawTraces(p, area);
    if (lanes_) DrawLaneNames(p);
    DrawMarkers(p, area);
    if (cursor_x_ >= area.left() && cursor_x_ <= area.right()) {
      p.setPen(QPen(QColor(0, 0, 0, 90), 1, Qt::DashLine));
      p.drawLine(cursor_x_, area.top(), cursor_x_, area.bottom());
    }
    p.restore();
  }
  p.setPen(palette().color(QPalette::WindowText));
  p.drawRect(area.adjusted(0, 0, -1, -1));
}

void PlotView::DrawAxes(QPainter& p, const QRect& area) {
  const QFontMetrics fm(font());
  const QColor text = palette().color(QPalette::WindowText);
  // Time.
  const double ts = TickStep(t1_ - t0_, std::max(2, area.width() / 90));
  for (const double t : Ticks(t0_, t1_, ts, 200)) {
    const int x = XAt(t);
    p.setPen(GridColour());
    p.drawLine(x, area.top(), x, area.bottom());
    p.setPen(text);
    p.drawLine(x, area.bottom(), x, area.bottom() + 4);
    const QString label = TickText(t, ts);
    p.drawText(x - fm.horizontalAdvance(label) / 2, area.bottom() + 5 + fm.ascent(), label);
  }
  const QString time_title = tr("time (s)");
  p.drawText(area.center().x() - fm.horizontalAdvance(time_title) / 2, height() - 4, time_title);
  // Lanes draw their own volts ticks in each band in place of the shared scale.
  if (lanes_) {
    DrawLaneAxes(p, area);
    return;
  }
  // Volts.
  const double vs = TickStep(v1_ - v0_, std::max(2, area.height() / 40));
  for (const double v : Ticks(v0_, v1_, vs, 200)) DrawVoltsTick(p, area, YAt(v), TickText(v, vs), fm, text);
  p.save();
  // The title is rotated to read upward, centred in the left margin.
  p.translate(fm.height() - 2, area.center().y());
  p.rotate(-90);
  const QString volts_title = tr("volts (V)");
  p.drawText(-fm.horizontalAdvance(volts_title) / 2, 0, volts_title);
  p.restore();
}

void PlotView::DrawTraces(QPainter& p, const QRect& area) {
  const Summary& s = source_->GetSummary();
  const LogLayout& layout = source_->Layout();
  const uint32_t* words = source_->Words();
  const double rate = layout.RatePerChannel();
  const uint64_t scans = s.Scans();
  if (scans == 0) return;
  const uint32_t channels = s.Channels();
  // Each channel's rows and volts: its lane, or the whole area.
  QRect rows[8];
  double cv0[8], cv1[8];
  for (uint32_t ch = 0; ch < channels; ++ch) {
    rows[ch] = TraceRect(ch);
    cv0[ch] = LaneV0(ch);
    cv1[ch] = LaneV1(ch);
  }
  // Like LaneYAt, but it uses rects and scales cached once per paint in place of recomputing them
  // for every sample.
  const auto y_of = [&](uint32_t ch, double volts) {
    const double y = rows[ch].bottom() - (volts - cv0[ch]) / (cv1[ch] - cv0[ch]) * (rows[ch].height() - 1);
    return std::clamp(y, -1e6, 1e6);
  };
  // A channel draws only inside its lane.
  const auto clip = [&](uint32_t ch) { p.setClipRect(lanes_ ? LaneRect(ch) & area : area); };
  // Scans per pixel column: 10 s at 1000 scans a second over 500 pixels gives 20, so the summary
  // strokes are drawn. Antialiasing is used only in sample mode.
  const double per_column = (t1_ - t0_) * rate / area.width();
  p.setRenderHint(QPainter::Antialiasing, per_column < kSamplesPerColumn);
  if (per_column >= kSamplesPerColumn) {
    // One vertical stroke per column from the summary, joined to the one
    // before so that a trace has no breaks but its gaps.
    std::vector<QLine> lines[8];
    int prev_lo[8], prev_hi[8];
    bool had[8] = {};
    MinMax mm[8];
    for (int col = 0; col < area.width(); ++col) {
      const double a = (t0_ + col * (t1_ - t0_) / area.width()) * rate;
      const double b = (t0_ + (col + 1) * (t1_ - t0_) / area.width()) * rate;
      if (b <= 0) continue;
      const auto first = static_cast<uint64_t>(std::max(0.0, std::floor(a)));
      // Column col covers scans [floor(a), floor(b)), and at least one scan is read. Columns
      // before time 0 are skipped, and the loop stops at the first column past the last scan.
      const auto end = static_cast<uint64_t>(std::max(0.0, std::floor(b)));
      if (first >= scans) break;
      s.RangeAll(words, first, std::max(end, first + 1), mm);
      const int x = area.left() + col;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        if (!ChannelVisible(ch)) continue;
        if (mm[ch].Empty()) {
          // An empty column breaks the join, so gaps in the data stay visible.
          had[ch] = false;
          continue;
        }
        const int y_lo = static_cast<int>(std::lround(y_of(ch, layout.Volts(mm[ch].min))));
        const int y_hi = static_cast<int>(std::lround(y_of(ch, layout.Volts(mm[ch].max))));  // y_hi <= y_lo
        int lo = y_lo, hi = y_hi;
        if (had[ch]) {
          // The stroke is stretched to meet the previous column. If the previous column covered
          // rows 50..60 and this one covers 70..80, hi becomes 60, so the stroke runs 60..80.
          if (hi > prev_lo[ch]) hi = prev_lo[ch];
          if (lo < prev_hi[ch]) lo = prev_hi[ch];
        }
        lines[ch].emplace_back(x, lo, x, hi);
        // The unstretched rows are kept, so the next join uses this column's true range.
        prev_lo[ch] = y_lo;
        prev_hi[ch] = y_hi;
        had[ch] = true;
      }
    }
    for (uint32_t ch = 0; ch < channels; ++ch) {
      if (lines[ch].empty()) continue;
      clip(ch);
      p.setPen(QPen(ChannelColour(ch), 1));
      p.drawLines(lines[ch].data(), static_cast<int>(lines[ch].size()));
    }
    // Restores the area clip that clip() narrowed for each lane.
    p.setClipRect(area);
    return;
  }
  // Few samples per column: a line through the samples, broken where a scan
  // holds no value of the channel.
  const auto first = static_cast<uint64_t>(std::max(0.0, std::floor(t0_ * rate) - 1));
  // One scan before the window and two after it are included, so the lines run out to both edges.
  const auto end = static_cast<uint64_t>(std::max(0.0, std::ceil(t1_ * rate) + 2));
  QPainterPath paths[8];
  uint64_t last_scan[8];
  bool started[8] = {};
  s.ForEachSample(words, first, end, [&](uint64_t scan, uint32_t ch, int16_t counts) {
    if (!ChannelVisible(ch)) return;
    const QPointF pt(area.left() + (scan / rate - t0_) / (t1_ - t0_) * area.width(), y_of(ch, layout.Volts(counts)));
    // Consecutive scans are joined. A scan without this channel breaks the path with a moveTo.
    if (started[ch] && scan == last_scan[ch] + 1) {
      paths[ch].lineTo(pt);
    } else {
      paths[ch].moveTo(pt);
    }
    // Below 0.1 scans per column (over ten pixels per scan), each sample also gets a dot. The
    // moveTo returns to the sample, so the next line starts there rather than on the ellipse.
    if (per_column < 0.1) paths[ch].addEllipse(pt, 2, 2), paths[ch].moveTo(pt);
    started[ch] = true;
    last_scan[ch] = scan;
  });
  for (uint32_t ch = 0; ch < channels; ++ch) {
    if (!started[ch]) continue;
    clip(ch);
    p.setPen(QPen(ChannelColour(ch), 1.5));
    p.drawPath(paths[ch]);
  }
  p.setClipRect(area);
}

void PlotView::DrawLaneAxes(QPainter& p, const QRect& area) {
  const QFontMetrics fm(font());
  // The lanes' ticks in a smaller font: a band holds a few of them.
  QFont small = font();
  // A font sized in pixels has no positive point size, so its pixel size is scaled instead, to 85%
  // with at least 6 pixels.
  if (font().pointSizeF() > 0) {
    small.setPointSizeF(font().pointSizeF() * 0.85);
  } else {
    small.setPixelSize(std::max(6, font().pixelSize() * 85 / 100));
  }
  const QFontMetrics sm(small);
  const QColor edge(160, 160, 160);
  const QColor text = palette().color(QPalette::WindowText);
  const uint32_t channels = source_ ? source_->GetSummary().Channels() : 8;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const QRect band = LaneRect(ch);
    if (band.isEmpty()) continue;
    const QRect r = TraceRect(ch);
    const double v0 = lane_v0_[ch], v1 = lane_v1_[ch];
    // A few ticks in a narrow band, a small line apart at least; 40 rows
    // apart in a tall one, as overlaid. None nearer the band's edge than
    // half a small line, so that neighbours' labels never touch.
    const int spacing = std::max(sm.ascent() + 1, std::min(40, r.height() / 4));
    const double vs = TickStep(v1 - v0, std::max(2, r.height() / spacing));
    p.setFont(small);
    for (const double v : Ticks(v0, v1, vs, 50)) {
      const int y = LaneYAt(ch, v);
      if (y < band.top() + sm.ascent() / 2 || y > band.bottom() - sm.ascent() / 2) continue;
      DrawVoltsTick(p, area, y, TickText(v, vs), sm, text);
    }
    p.setFont(font());
    // Each band except the top one gets a grey separator that reaches into the tick margin.
    if (band.top() > area.top()) {
      p.setPen(edge);
      p.drawLine(area.left() - 6, band.top(), area.right(), band.top());
    }
  }
  p.save();
  p.translate(fm.height() - 2, area.center().y());
  p.rotate(-90);
  p.setPen(text);
  const QString volts_title = tr("volts (V), each lane its own");
  p.drawText(-fm.horizontalAdvance(volts_title) / 2, 0, volts_title);
  p.restore();
}

void PlotView::DrawLaneNames(QPainter& p) {
  // Each channel's name at its band's top left, in its colour, over its
  // trace.
  QFont bold = font();
  bold.setBold(true);
  const QFontMetrics bm(bold);
  p.setFont(bold);
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const QRect band = LaneRect(ch);
    if (band.isEmpty()) continue;
    const QString name = QString("Ch%1").arg(ch);
    const QRect box(band.left() + 3, band.top() + 2, bm.horizontalAdvance(name) + 6, bm.height());
    // A translucent white box keeps the name readable over the trace.
    p.fillRect(box, QColor(255, 255, 255, 220));
    p.setPen(ChannelColour(ch));
    p.drawText(box, Qt::AlignCenter, name);
  }
  p.setFont(font());
}

void PlotView::DrawMarkers(QPainter& p, const QRect& area) {
  const std::vector<ShownMarker> markers = source_->Markers();
  if (markers.empty()) return;
  QFont small = font();
  small.setBold(true);
  const QFontMetrics fm(small);
  p.setFont(small);
  // Marker lines are drawn crisp, without antialiasing.
  p.setRenderHint(QPainter::Antialiasing, false);
  // Labels in rows below the top edge: each in the first row where it does
  // not cover the one before it; none where every row is taken.
  constexpr int kRows = 4;
  int row_end[kRows];
  std::fill(row_end, row_end + kRows, std::numeric_limits<int>::min());
  for (const ShownMarker& m : markers) {
    // Markers outside the window are skipped. A marker whose label finds no free row still gets
    // its line.
    if (m.seconds < t0_ || m.seconds > t1_) continue;
    const int x = XAt(m.seconds);
    p.setPen(QPen(MarkerColour(), 1, Qt::DashDotLine));
    p.drawLine(x, area.top(), x, area.bottom());
    const QString label = fm.elidedText(QString::fromStdString(m.text), Qt::ElideRight, 200);
    if (label.isEmpty()) continue;
    const int w = fm.horizontalAdvance(label) + 6;
    // Right of the line, or left of it near the right edge.
    const int left = x + 2 + w <= area.right() ? x + 2 : x - 2 - w;
    for (int row = 0; row < kRows; ++row) {
      // A label fits a row only when its left edge is past the row's previous end. With one label
      // at 100 and 50 wide, row 0 ends at 154; a label at 130 goes to row 1, and one at 160 goes
      // to row 0.
      if (left <= row_end[row]) continue;
      const QRect box(left, area.top() + 2 + row * (fm.height() + 2), w, fm.height());
      p.fillRect(box, QColor(255, 255, 255, 230));
      p.setPen(MarkerColour());
      p.drawText(box, Qt::AlignCenter, label);
      row_end[row] = left + w + 4;
      break;
    }
  }
  p.setFont(font());
}

void PlotView::ZoomTime(double factor, double about) {
  // The distances from `about` to both ends are scaled, so that time stays at its pixel: 0..10
  // about 2 with a factor of 0.8 gives 0.4..8.4. SetTimeRange refuses spans out of range.
  SetTimeRange(about - (about - t0_) * factor, about + (t1_ - about) * factor);
}

void PlotView::ZoomVolts(double factor, double share) {
  if (!lanes_) {
    const double about = v0_ + share * (v1_ - v0_);
    SetVoltsRange(about - (about - v0_) * factor, about + (v1_ - about) * factor);
    return;
  }
  // Every lane or none: their spans stay in step.
  for (uint32_t ch = 0; ch < 8; ++ch) {
    // Either every lane zooms or none does, so a lane at its limit blocks the rest.
    if (!UsableSpan(0, (lane_v1_[ch] - lane_v0_[ch]) * factor)) return;
  }
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const double v0 = lane_v0_[ch], v1 = lane_v1_[ch];
    const double about = v0 + share * (v1 - v0);
    lane_v0_[ch] = about - (about - v0) * factor;
    lane_v1_[ch] = about + (v1 - about) * factor;
  }
  // A manual change to the lanes turns their automatic fitting off.
  lanes_auto_ = false;
  update();
}

void PlotView::PanTime(double seconds) {
  SetTimeRange(t0_ + seconds, t1_ + seconds);
  Q_EMIT UserPanned();
}

void PlotView::PanVolts(double share) {
  if (!lanes_) {
    // A positive share raises the range by that part of its span, which moves the traces down.
    SetVoltsRange(v0_ + share * (v1_ - v0_), v1_ + share * (v1_ - v0_));
    return;
  }
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const double span = lane_v1_[ch] - lane_v0_[ch];
    lane_v0_[ch] += share * span;
    lane_v1_[ch] += share * span;
  }
  lanes_auto_ = false;
  update();
}

void PlotView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  drag_from_ = event->position().toPoint();
  // The window at the press is kept, so each move is measured from the press point rather than
  // added up event by event.
  drag_t0_ = t0_;
  drag_v0_ = v0_;
  std::copy(lane_v0_, lane_v0_ + 8, drag_lane_v0_);
}

void PlotView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (dragging_) {
    const QRect a = PlotArea();
    // Dragging right shows earlier times: 50 pixels on a 500-pixel area showing 10 s gives dt = -1
    // s.
    const double dt = -(at.x() - drag_from_.x()) * (t1_ - t0_) / a.width();
    const double span = t1_ - t0_;
    SetTimeRange(drag_t0_ + dt, drag_t0_ + dt + span);
    if (at.y() != drag_from_.y() && !lanes_) {
      const double dv = (at.y() - drag_from_.y()) * (v1_ - v0_) / a.height();
      const double vspan = v1_ - v0_;
      SetVoltsRange(drag_v0_ + dv, drag_v0_ + dv + vspan);
    } else if (at.y() != drag_from_.y()) {
      // Every lane by the same share of its own span as its band moved.
      int rows = a.height();
      for (uint32_t ch = 0; ch < 8; ++ch) {
        if (LaneRect(ch).isEmpty()) continue;
        // The first visible lane's trace height stands for all lanes, since the bands are split
        // evenly.
        rows = TraceRect(ch).height();
        break;
      }
      const double share = static_cast<double>(at.y() - drag_from_.y()) / std::max(1, rows);
      for (uint32_t ch = 0; ch < 8; ++ch) {
        const double span = lane_v1_[ch] - lane_v0_[ch];
        lane_v0_[ch] = drag_lane_v0_[ch] + share * span;
        lane_v1_[ch] = lane_v0_[ch] + span;
      }
      lanes_auto_ = false;
      update();
    }
    Q_EMIT UserPanned();
  }
  // The cursor exists only inside the plot area; NaN tells listeners there is no time.
  cursor_x_ = PlotArea().contains(at) ? at.x() : -1;
  update();
  Q_EMIT CursorAt(cursor_x_ >= 0 ? TimeAt(at.x()) : std::numeric_limits<double>::quiet_NaN());
}

void PlotView::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void PlotView::mouseDoubleClickEvent(QMouseEvent*) { ShowWhole(); }

void PlotView::wheelEvent(QWheelEvent* event) {
  // One notch is 120 units, and scrolling away from the user zooms in. With Shift held the volts
  // zoom about the row under the pointer; without it, time zooms about the pointer's time.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  const double factor = std::pow(kZoomStep, -steps);
  const QPoint at = event->position().toPoint();
  if (event->modifiers() & Qt::ShiftModifier) {
    ZoomVolts(factor, VoltsShareAt(at.y()));
  } else {
    ZoomTime(factor, TimeAt(at.x()));
  }
  event->accept();
}

void PlotView::keyPressEvent(QKeyEvent* event) {
  const double span = t1_ - t0_;
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: ZoomTime(1 / kZoomStep, (t0_ + t1_) / 2); break;
    case Qt::Key_Minus: ZoomTime(kZoomStep, (t0_ + t1_) / 2); break;
    case Qt::Key_Left: PanTime(-span / 10); break;
    case Qt::Key_Right: PanTime(span / 10); break;
    case Qt::Key_Up: PanVolts(0.1); break;
    case Qt::Key_Down: PanVolts(-0.1); break;
    case Qt::Key_PageUp: ZoomVolts(1 / kZoomStep, 0.5); break;
    case Qt::Key_PageDown: ZoomVolts(kZoomStep, 0.5); break;
    case Qt::Key_Home: ShowWhole(); break;
    // Keys not handled here go to QWidget and are not accepted.
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

void PlotView::leaveEvent(QEvent*) {
  // Leaving the widget clears the cursor line, and NaN tells listeners there is no time under the
  // pointer.
  cursor_x_ = -1;
  update();
  Q_EMIT CursorAt(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace logview
