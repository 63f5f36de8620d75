#pragma once
// WindowStyle: the look that the window's designed geometry assumes, where
// the toolkit's own style would clip it. Everything else is the application
// style's (this is a proxy over it).
//  - Group boxes carry their caption on the frame's top line, and their inner
//    area starts just below the caption, so a 38-pixel group holds a 21-pixel
//    drop-down list and a 112-pixel group seven radio buttons.
//  - Check box and radio button indicators are 13 pixels square, so that
//    radio buttons 13 pixels apart do not clip each other.
// Main thread only. The window applies it to its group boxes, radio buttons
// and check box (QWidget::setStyle does not reach children by itself).
#include <QProxyStyle>

namespace app {

class WindowStyle : public QProxyStyle {
  Q_OBJECT

 public:
  // The one instance, owned by the application object. Needs a
  // QApplication; a later application object gets a new instance.
  static WindowStyle* Instance();

  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;

  // Indicator side of check boxes and radio buttons, in logical pixels.
  static constexpr int kIndicatorSize = 13;

 private:
  WindowStyle();
};

}  // namespace app
