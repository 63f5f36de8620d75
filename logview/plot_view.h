#pragma once
// The traces of a log: each shown channel in volts against time, in its own
// colour, with axes in seconds and volts. Drawn with QPainter from the
// log's min/max summary, one vertical stroke per pixel column, or through
// the samples themselves once a column holds only a few.
//
// Two views: all shown channels overlaid on one volts scale, or lanes: each
// shown channel in a band of its own, one above the other in channel order,
// with its own volts scale fitted to its own data, and drawn only inside its
// band. The record's markers are drawn in both as labelled vertical lines.
//
// Mouse: the wheel zooms time about the cursor (Shift+wheel: volts), a drag
// pans, a double click shows the whole log. Keys: + and - zoom time,
// Left/Right pan time, Up/Down pan volts, PageUp/PageDown zoom volts, Home
// shows the whole log. In lanes the volts keys zoom and pan every lane by
// the same share of its own span.
// Main thread only, as every widget.
#include <cstdint>

#include <QPoint>
#include <QWidget>

namespace logview {

class LogSource;

class PlotView : public QWidget {
  Q_OBJECT

 public:
  explicit PlotView(QWidget* parent = nullptr);

  // The log drawn; null for none. source must outlive its use here.
  void SetSource(const LogSource* source);
  void SetChannelVisible(uint32_t channel, bool visible);
  bool ChannelVisible(uint32_t channel) const { return (visible_ >> channel) & 1u; }
  // Only the channels whose bits are set are shown.
  void SetVisibleChannels(uint32_t mask);
  uint32_t VisibleChannels() const { return visible_; }

  // Lanes (true) or all overlaid (false, at first).
  void SetLanes(bool lanes);
  bool Lanes() const { return lanes_; }
  // Where a channel is drawn: in lanes its band, overlaid the whole plot
  // area; empty for a channel not shown. Its volts scale: LaneV0/LaneV1 at
  // the band's bottom and top.
  QRect LaneRect(uint32_t channel) const;
  double LaneV0(uint32_t channel) const;
  double LaneV1(uint32_t channel) const;
  // The pixel row of volts in a channel's band (overlaid: YAt(volts)).
  int LaneYAt(uint32_t channel, double volts) const;
  // The colour of the markers' lines and labels.
  static QColor MarkerColour();

  // The whole log, the volts fitted to the shown channels.
  void ShowWhole();
  // The last `seconds` of the log (its end at the right edge).
  void ShowTail(double seconds);
  void SetTimeRange(double t0, double t1);
  void SetVoltsRange(double v0, double v1);
  double T0() const { return t0_; }
  double T1() const { return t1_; }
  double V0() const { return v0_; }
  double V1() const { return v1_; }
  // The volts follow the shown data until the user zooms or pans them (in
  // the view shown; each view keeps its own).
  bool AutoVolts() const { return lanes_ ? lanes_auto_ : auto_volts_; }

  // The plot's inner rectangle, and the time at a widget x.
  QRect PlotArea() const;
  double TimeAt(int x) const;
  int XAt(double seconds) const;
  int YAt(double volts) const;

  static QColor ChannelColour(uint32_t channel);

 Q_SIGNALS:
  // The mouse is over the plot at this time (seconds), or left it (NaN);
  // said again whenever the time under a pointer that stays changes.
  void CursorAt(double seconds);
  // The user moved the time range by a pan (not a zoom).
  void UserPanned();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void ZoomTime(double factor, double about);
  // factor about the point at `share` of the span from its bottom (of each
  // lane's span in lanes).
  void ZoomVolts(double factor, double share);
  void PanTime(double seconds);
  // By `share` of the span (of each lane's own in lanes).
  void PanVolts(double share);
  void FitVolts(double t0, double t1);
  // The rows a channel's trace is drawn in: its band less a margin.
  QRect TraceRect(uint32_t channel) const;
  // The share of the span from the bottom at widget row y (in lanes, of the
  // band under y).
  double VoltsShareAt(int y) const;
  void DrawLaneAxes(QPainter& p, const QRect& area);
  void DrawLaneNames(QPainter& p);
  void DrawMarkers(QPainter& p, const QRect& area);
  // Says CursorAt again for the pointer's column once the time range or the
  // channels shown changed.
  void CursorMoved();
  void DrawAxes(QPainter& p, const QRect& area);
  void DrawTraces(QPainter& p, const QRect& area);

  const LogSource* source_ = nullptr;
  uint32_t visible_ = 0xFF;
  double t0_ = 0, t1_ = 1;
  double v0_ = -5, v1_ = 5;
  bool auto_volts_ = true;
  bool lanes_ = false;
  // Each channel's volts in lanes, fitted to its own data until the user
  // zooms or pans them.
  double lane_v0_[8] = {}, lane_v1_[8] = {};
  bool lanes_auto_ = true;
  bool dragging_ = false;
  QPoint drag_from_;
  double drag_t0_ = 0, drag_v0_ = 0;
  double drag_lane_v0_[8] = {};
  int cursor_x_ = -1;
};

}  // namespace logview
