/*
 * Names each control and places the main window's controls on a LayoutTarget, which takes each
 * rectangle and reports a group's inner area. LayOutWindow places ControlPanel and LogMemo, then
 * the stacked panel children, DeviceCombo and DifferentialCheck, the radio items, the anchored
 * labels and edits, and the two buttons.
 */
#include "app/window_design.h"

#include <algorithm>
#include <iterator>

namespace app {

std::string_view ControlName(Control c) {
  static constexpr std::string_view kNames[] = {
      "ControlPanel", "GroupBox1", "DeviceCombo", "RangeRadios",     "Panel3",  "DifferentialCheck",
      "Label3",       "ChEdit",    "Label1",      "HzEdit",          "LogFormatRadios", "Panel2",
      "GoButton",     "StopButton", "DepthLabel", "ProgressLabel",   "LogMemo"};
  // Keeps the names in step with kControlCount; their order must follow the order Index gives the
  // controls.
  static_assert(std::size(kNames) == kControlCount);
  return kNames[Index(c)];
}

Rect RadioItemPlace(Rect inner, int count, int index) {
  constexpr int kLeft = 8;
  if (count <= 0) return Rect{};
  // Items share the inner height equally and the remainder is split above and below: height 50
  // with 3 items gives 16 each, the first starting 1 below inner.top.
  const int height = inner.height / count;
  const int top = inner.top + (inner.height % count) / 2;
  // Items start 8 from the left and reach the inner area's right edge, never narrower than zero.
  const int width = std::max(0, inner.left + inner.width - kLeft);
  return Rect{kLeft, top + index * height, width, height};
}

void LayOutWindow(int client_width, int client_height, bool top_aligned, LayoutTarget& target) {
  // ControlPanel keeps its width at the right edge; LogMemo takes the rest.
  target.Place(Control::kControlPanel,
               Rect{client_width - kControlPanelWidth, 0, kControlPanelWidth, client_height});
  // Clamped so a client narrower than the panel gives LogMemo zero width, not a negative one.
  target.Place(Control::kLogMemo, Rect{0, 0, std::max(0, client_width - kControlPanelWidth), client_height});

  // The top-aligned children of ControlPanel stack in their designed order.
  int top = 0;
  for (const Stacked& s : kStack) {
    target.Place(s.control, Rect{0, top, kControlPanelWidth, s.height});
    top += s.height;
  }

  if (top_aligned) {
    // Top-aligned, the combo spans GroupBox1's inner width at its top; otherwise both controls
    // keep their designed places.
    const Rect inner = target.InnerArea(Control::kGroupBox1);
    target.Place(Control::kDeviceCombo, Rect{inner.left, inner.top, inner.width, kComboHeight});
    target.Place(Control::kDifferentialCheck, kDifferentialAligned.In(kControlPanelWidth));
  } else {
    target.Place(Control::kDeviceCombo, kDeviceComboPlace);
    target.Place(Control::kDifferentialCheck, kDifferentialPlace);
  }

  struct Group {
    Control group;
    int count;
  };
  for (const Group g : {Group{Control::kRangeRadios, static_cast<int>(std::size(kRangeItems))},
                        Group{Control::kLogFormatRadios, static_cast<int>(std::size(kLogFormatItems))}}) {
    const Rect inner = target.InnerArea(g.group);
    for (int i = 0; i < g.count; ++i) target.PlaceItem(g.group, i, RadioItemPlace(inner, g.count, i));
  }

  struct Anchor {
    Control control;
    Anchored place;
  };
  for (const Anchor& a : {Anchor{Control::kLabel3, kLabel3Place}, Anchor{Control::kChEdit, kChEditPlace},
                          Anchor{Control::kLabel1, kLabel1Place}, Anchor{Control::kHzEdit, kHzEditPlace}}) {
    target.Place(a.control, a.place.In(kControlPanelWidth));
  }

  target.Place(Control::kGoButton, kGoButtonPlace);
  target.Place(Control::kStopButton, kStopButtonPlace);
}

}  // namespace app
