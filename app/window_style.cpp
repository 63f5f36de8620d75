/*
 * Proxy style that draws caption-only group boxes with the caption on the frame's top line and
 * gives check and radio indicators a 13-pixel side; every other metric, rectangle and drawing goes
 * to the wrapped style. drawComplexControl asks subControlRect for the label and frame, so drawing
 * and geometry share one set of rules. Checkable group boxes fall through to the base style
 * unchanged.
 */
#include "app/window_style.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QStyleOptionGroupBox>
#include <qdrawutil.h>

namespace app {

namespace {

// Left inset of a group box caption, and the room kept free around it on the
// frame line.
constexpr int kCaptionLeft = 8;
constexpr int kCaptionGap = 2;
// Width of the etched frame line; the inner area starts inside it.
constexpr int kFrameWidth = 2;

}  // namespace

WindowStyle::WindowStyle() : QProxyStyle() {}

// QPointer becomes null once the application object deletes the style, which is how a later
// QApplication gets a fresh instance.
WindowStyle* WindowStyle::Instance() {
  static QPointer<WindowStyle> instance;
  if (instance == nullptr) {
    instance = new WindowStyle();
    // Lives as long as the application object, so it outlasts every window.
    instance->setParent(QCoreApplication::instance());
  }
  return instance;
}

int WindowStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
      return kIndicatorSize;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QRect WindowStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                  const QWidget* widget) const {
  const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
  // The geometry below covers only group boxes without a check box; checkable boxes and every
  // other complex control keep the base style's rectangles.
  if (control != CC_GroupBox || box == nullptr || (box->subControls & SC_GroupBoxCheckBox)) {
    return QProxyStyle::subControlRect(control, option, sub, widget);
  }
  const QRect r = box->rect;
  const int text_height = box->fontMetrics.height();
  switch (sub) {
    case SC_GroupBoxLabel: {
      if (box->text.isEmpty()) return QRect();
      // The caption is clipped to the box width less the 8-pixel inset on both sides and never
      // goes below 0, so a 10-pixel-wide box gives a zero-width label.
      const int width = std::min(box->fontMetrics.horizontalAdvance(box->text), r.width() - 2 * kCaptionLeft);
      return QRect(r.left() + kCaptionLeft, r.top(), std::max(0, width), text_height);
    }
    case SC_GroupBoxFrame:
      // The frame starts half a text line down, so its top line runs through the caption's middle.
      return r.adjusted(0, text_height / 2, 0, 0);
    case SC_GroupBoxContents:
      // With a 13-pixel font height the contents start at 2, 15 and lose 17 pixels of height, so a
      // 38-pixel group keeps 21 pixels inside for the drop-down list.
      return r.adjusted(kFrameWidth, text_height + kFrameWidth, -kFrameWidth, -kFrameWidth);
    case SC_GroupBoxCheckBox:
      return QRect();
    default:
      return QProxyStyle::subControlRect(control, option, sub, widget);
  }
}

void WindowStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                     const QWidget* widget) const {
  const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
  if (control != CC_GroupBox || box == nullptr || (box->subControls & SC_GroupBoxCheckBox)) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  const QRect label = subControlRect(CC_GroupBox, box, SC_GroupBoxLabel, widget);
  if (box->subControls & SC_GroupBoxFrame) {
    painter->save();
    // The frame line stops short of the caption on either side.
    QRegion region(box->rect);
    if (!label.isEmpty()) region -= label.adjusted(-kCaptionGap, 0, kCaptionGap, 0);
    painter->setClipRegion(region);
    qDrawShadeRect(painter, subControlRect(CC_GroupBox, box, SC_GroupBoxFrame, widget), box->palette,
                   /*sunken=*/true, /*lineWidth=*/1, /*midLineWidth=*/0);
    painter->restore();
  }
  // The caption is drawn after the frame and outside its clip, with '&' shown as a mnemonic
  // underline and in the disabled colours when the box is disabled.
  if ((box->subControls & SC_GroupBoxLabel) && !label.isEmpty()) {
    drawItemText(painter, label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, box->palette,
                 box->state & State_Enabled, box->text, QPalette::WindowText);
  }
}

}  // namespace app
