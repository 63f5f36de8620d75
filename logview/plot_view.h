#pragma once
// The traces of a log: each shown channel in volts against time, in its own
// colour, with axes in seconds and volts. Drawn with QPainter from the
// log's min/max summary, one vertical stroke per pixel column, or through
// the samples themselves once a column holds only a few.
//
// Mouse: the wheel zooms time about the cursor (Shift+wheel: volts), a drag
// pans, a double click shows the whole log. Keys: + and - zoom time,
// Left/Right pan time, Up/Down pan volts, PageUp/PageDown zoom volts, Home
// shows the whole log.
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
  // The volts follow the shown data until the user zooms or pans them.
  bool AutoVolts() const { return auto_volts_; }

  // The plot's inner rectangle, and the time at a widget x.
  QRect PlotArea() const;
  double TimeAt(int x) const;
  int XAt(double seconds) const;
  int YAt(double volts) const;

  static QColor ChannelColour(uint32_t channel);

 Q_SIGNALS:
  // The mouse is over the plot at this time (seconds), or left it (NaN).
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
  void ZoomVolts(double factor, double about);
  void PanTime(double seconds);
  void PanVolts(double volts);
  void FitVolts(double t0, double t1);
  void DrawAxes(QPainter& p, const QRect& area);
  void DrawTraces(QPainter& p, const QRect& area);

  const LogSource* source_ = nullptr;
  uint32_t visible_ = 0xFF;
  double t0_ = 0, t1_ = 1;
  double v0_ = -5, v1_ = 5;
  bool auto_volts_ = true;
  bool dragging_ = false;
  QPoint drag_from_;
  double drag_t0_ = 0, drag_v0_ = 0;
  int cursor_x_ = -1;
};

}  // namespace logview
