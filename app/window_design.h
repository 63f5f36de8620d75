#pragma once
// The designed main window, for every window that shows it (the Qt one on
// Linux, the Win32 one on Windows): its controls by their design names, their
// captions, items and defaults, and where each one goes at any client size.
// Places are left, top, width and height in pixels of the 96 dpi design,
// relative to the parent's client area; a window scales them with the
// screen's setting. No toolkit; everything here is pure.
#include <cstddef>
#include <string_view>

namespace app {

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The controls of the design, in creation (and tab) order: ControlPanel and
// its children in their order, then LogMemo. ProgressLabel is the window's
// own addition in the part of ControlPanel that the design leaves empty.
enum class Control : int {
  kControlPanel,
  kGroupBox1,
  kDeviceCombo,
  kRangeRadios,
  kPanel3,
  kDifferentialCheck,
  kLabel3,
  kChEdit,
  kLabel1,
  kHzEdit,
  kLogFormatRadios,
  kPanel2,
  kGoButton,
  kStopButton,
  kDepthLabel,
  kProgressLabel,
  kLogMemo,
};
inline constexpr size_t kControlCount = static_cast<size_t>(Control::kLogMemo) + 1;
inline constexpr size_t Index(Control c) { return static_cast<size_t>(c); }
// The design name of a control ("GoButton"): also its objectName in Qt.
std::string_view ControlName(Control c);

inline constexpr std::string_view kWindowCaption = "A/D Logging Demo";
inline constexpr int kClientWidth = 446;
inline constexpr int kClientHeight = 532;
// ControlPanel keeps this width at the right edge at every window size;
// LogMemo takes the rest.
inline constexpr int kControlPanelWidth = 294;
inline constexpr int kComboHeight = 21;

// ControlPanel's children aligned to its top, in stacking order, with their
// heights; the panel is empty below them.
struct Stacked {
  Control control;
  int height;
};
inline constexpr Stacked kStack[] = {
    {Control::kGroupBox1, 38}, {Control::kRangeRadios, 112}, {Control::kPanel3, 96},
    {Control::kLogFormatRadios, 88}, {Control::kPanel2, 51}, {Control::kDepthLabel, 17},
    {Control::kProgressLabel, 72},
};

// Panel3's children, anchored left, top and right: left, top, height and the
// margin they keep to the panel's right edge.
struct Anchored {
  int left, top, height, right_margin;
  constexpr Rect In(int parent_width) const {
    const int width = parent_width - left - right_margin;
    return Rect{left, top, width > 0 ? width : 0, height};
  }
};
inline constexpr Anchored kDifferentialAligned{0, 0, 16, 0};  // from FormCreate on
inline constexpr Anchored kLabel3Place{0, 16, 17, 0};
inline constexpr Anchored kChEditPlace{8, 35, 21, 8};
inline constexpr Anchored kLabel1Place{0, 56, 17, 0};
inline constexpr Anchored kHzEditPlace{8, 72, 21, 8};

// The designed places that do not follow from the stacking or the anchors.
inline constexpr Rect kDeviceComboPlace{8, 16, 273, kComboHeight};  // before FormCreate aligns it
inline constexpr Rect kDifferentialPlace{8, 0, 278, 16};            // before FormCreate aligns it
inline constexpr Rect kGoButtonPlace{6, 6, 120, 24};
inline constexpr Rect kStopButtonPlace{166, 6, 120, 24};

// The place of radio item `index` of `count`, spread evenly over a radio
// group's inner area in one column, 8 pixels from the group's left edge
// (inner is relative to the group box).
Rect RadioItemPlace(Rect inner, int count, int index);

// Captions and designed contents (UTF-8).
inline constexpr std::string_view kDeviceCaption = "Device";
inline constexpr std::string_view kRangeCaption = "Range";
inline constexpr std::string_view kDifferentialCaption = "Differential";
inline constexpr std::string_view kChannelsCaption = "Channels";
inline constexpr std::string_view kSpeedCaption = "Speed (decimal Hz)";
inline constexpr std::string_view kLogFormatCaption = "Log Format";
inline constexpr std::string_view kGoCaption = "&Go";
inline constexpr std::string_view kStopCaption = "&Stop";
inline constexpr std::string_view kChannelsDefault = "8";
inline constexpr std::string_view kRateDefault = "100000";
// The item order is the board's range code order, and the log format code.
inline constexpr std::string_view kRangeItems[] = {"\u00B112V",   "\u00B15V",     "\u00B12.5V", "\u00B11.25V",
                                                   "\u00B1.625V", "\u00B1.3125V", "\u00B110V"};
inline constexpr int kRangeDefault = 1;
inline constexpr std::string_view kLogFormatItems[] = {"None", "Raw", "Single Sample", "All Channels", "Clear All"};
inline constexpr int kLogFormatDefault = 3;

// The controls that EnableSettings enables and disables, in this order.
// ChEdit and LogFormatRadios are not among them: they stay enabled during a
// run, and what is set in them applies to the next Go.
inline constexpr Control kSettingsControls[] = {Control::kDeviceCombo, Control::kRangeRadios,
                                                Control::kDifferentialCheck, Control::kHzEdit, Control::kGoButton};

// What a window's layout asks of and hands to its toolkit, on the main
// thread. Every place is in designed pixels, relative to the parent.
class LayoutTarget {
 public:
  virtual ~LayoutTarget() = default;
  // The inner area of a group box (GroupBox1, RangeRadios,
  // LogFormatRadios), relative to the group box, once the group box itself
  // has been placed: below its caption and inside its frame.
  virtual Rect InnerArea(Control group) = 0;
  virtual void Place(Control control, const Rect& place) = 0;
  // Radio item index of the group RangeRadios or LogFormatRadios.
  virtual void PlaceItem(Control group, int index, const Rect& place) = 0;
};

// Places every control for a client area of client_width × client_height
// designed pixels, parents before their children: ControlPanel at the right
// edge over the full height, LogMemo on the rest, ControlPanel's children
// stacked from its top, Panel3's anchored, the radio items spread over
// their groups' inner areas, the buttons at their places. Before FormCreate
// (top_aligned false) DeviceCombo and DifferentialCheck keep their designed
// places; from then on they are aligned to the top of their parents, spanning
// the group box's inner width and Panel3's width.
void LayOutWindow(int client_width, int client_height, bool top_aligned, LayoutTarget& target);

}  // namespace app
