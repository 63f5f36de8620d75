/*
 * Checks the layout arithmetic of window_design.h without a toolkit: RadioItemPlace and
 * Anchored::In against worked rows, then LayOutWindow through RecordedLayout, which stores each
 * place under its design name. RecordedLayout answers InnerArea from the places it has already
 * recorded, so a layout must place each group box before asking for that box's inner area.
 */
#include "app/window_design.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/window_test_cases.h"

namespace app {

// For the failure messages of the place checks.
void PrintTo(const Rect& r, std::ostream* out) { *out << r.left << "," << r.top << " " << r.width << "x" << r.height; }

namespace {

TEST(RadioItemPlace, SpreadsTheItemsEvenlyInOneColumnEightPixelsFromTheLeft) {
  struct Row {
    Rect inner;
    int count, index;
    Rect place;
  };
  // Item height is the inner height divided by the count, and the leftover centres the column: 95
  // - 7*13 = 4, so the first item sits 2 pixels below 15, at 17, and item 6 sits at 17 + 6*13 =
  // 95. The width is the inner right edge (2 + 290) minus the 8-pixel inset, 284. A count of 0
  // gives an empty place.
  const Row rows[] = {
      {{2, 15, 290, 95}, 7, 0, {8, 17, 284, 13}},  // 95 = 7 * 13 + 4: 2 pixels above the first
      {{2, 15, 290, 95}, 7, 6, {8, 95, 284, 13}},
      {{2, 15, 290, 71}, 5, 4, {8, 71, 284, 14}},
      {{2, 15, 4, 10}, 2, 1, {8, 20, 0, 5}},  // narrower than the inset: no width
      {{2, 15, 290, 95}, 0, 0, {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RadioItemPlace(r.inner, r.count, r.index), r.place) << r.count << " " << r.index;
  }
}

TEST(AnchoredPlace, KeepsLeftTopAndRightMarginAtAnyWidth) {
  EXPECT_EQ(kChEditPlace.In(294), (Rect{8, 35, 278, 21}));
  EXPECT_EQ(kHzEditPlace.In(500), (Rect{8, 72, 484, 21}));
  EXPECT_EQ(kLabel3Place.In(294), (Rect{0, 16, 294, 17}));
  // 10 - 8 - 8 is negative, so In clamps the width to 0.
  EXPECT_EQ(kChEditPlace.In(10), (Rect{8, 35, 0, 21}));
}

// Records every place the layout gives; the inner area of a group box is
// the one a window draws with a 15-pixel caption and a 2-pixel frame.
class RecordedLayout : public LayoutTarget {
 public:
  // at() throws if the group box has not been placed yet. For GroupBox1 at 294×38 this gives {2,
  // 15, 290, 21}, the place DeviceCombo gets when top aligned.
  Rect InnerArea(Control group) override {
    const Rect& box = places.at(std::string(ControlName(group)));
    return Rect{2, 15, box.width - 4, box.height - 17};
  }
  // Only Place appends to order, so order counts controls and not radio items; a control placed
  // twice makes order longer than kControlCount.
  void Place(Control control, const Rect& place) override {
    places[std::string(ControlName(control))] = place;
    order.push_back(ControlName(control));
  }
  void PlaceItem(Control group, int index, const Rect& place) override {
    places[std::string(ControlName(group)) + "." + std::to_string(index)] = place;
  }
  std::map<std::string, Rect> places;
  std::vector<std::string_view> order;
};

TEST(LayOutWindow, PlacesEveryControlOfTheDesign) {
  RecordedLayout layout;
  LayOutWindow(kClientWidth, kClientHeight, /*top_aligned=*/true, layout);
  // The stacked tops are running sums of kStack's heights (0, 38, 150, 246, 334, 385, 402), and
  // ControlPanel's left is 446 - 294 = 152.
  const std::pair<std::string, Rect> expected[] = {
      {"ControlPanel", {152, 0, 294, 532}},  {"LogMemo", {0, 0, 152, 532}},
      {"GroupBox1", {0, 0, 294, 38}},        {"DeviceCombo", {2, 15, 290, 21}},
      {"RangeRadios", {0, 38, 294, 112}},    {"Panel3", {0, 150, 294, 96}},
      {"DifferentialCheck", {0, 0, 294, 16}}, {"Label3", {0, 16, 294, 17}},
      {"ChEdit", {8, 35, 278, 21}},          {"Label1", {0, 56, 294, 17}},
      {"HzEdit", {8, 72, 278, 21}},          {"LogFormatRadios", {0, 246, 294, 88}},
      {"Panel2", {0, 334, 294, 51}},         {"GoButton", {6, 6, 120, 24}},
      {"StopButton", {166, 6, 120, 24}},     {"DepthLabel", {0, 385, 294, 17}},
      {"ProgressLabel", {0, 402, 294, 72}},  {"RangeRadios.0", {8, 17, 284, 13}},
      {"RangeRadios.6", {8, 95, 284, 13}},   {"LogFormatRadios.0", {8, 15, 284, 14}},
      {"LogFormatRadios.4", {8, 71, 284, 14}},
  };
  for (const auto& [name, place] : expected) {
    ASSERT_EQ(layout.places.count(name), 1u) << name;
    EXPECT_EQ(layout.places[name], place) << name;
  }
  // Indices past RangeRadios' 7 items and LogFormatRadios' 5 items must not be placed.
  EXPECT_EQ(layout.places.count("RangeRadios.7"), 0u);
  EXPECT_EQ(layout.places.count("LogFormatRadios.5"), 0u);
  // Every control once, parents before their children.
  EXPECT_EQ(layout.order.size(), kControlCount);
  // Returns order.end() for a name that was never placed, so a missing parent compares after its
  // children and fails the checks below.
  const auto at = [&](std::string_view name) { return std::find(layout.order.begin(), layout.order.end(), name); };
  EXPECT_LT(at("ControlPanel"), at("GroupBox1"));
  EXPECT_LT(at("GroupBox1"), at("DeviceCombo"));
  EXPECT_LT(at("Panel3"), at("HzEdit"));
  EXPECT_LT(at("Panel2"), at("GoButton"));
}

TEST(LayOutWindow, BeforeFormCreateTheComboAndTheCheckBoxKeepTheirDesignedPlaces) {
  RecordedLayout layout;
  LayOutWindow(kClientWidth, kClientHeight, /*top_aligned=*/false, layout);
  EXPECT_EQ(layout.places["DeviceCombo"], (Rect{8, 16, 273, 21}));
  EXPECT_EQ(layout.places["DifferentialCheck"], (Rect{8, 0, 278, 16}));
}

TEST(LayOutWindow, ControlPanelKeepsItsWidthAtTheRightEdgeAndLogMemoTakesTheRest) {
  for (const auto& r : window_cases::kResizeCases) {
    RecordedLayout layout;
    LayOutWindow(r.width, r.height, true, layout);
    EXPECT_EQ(layout.places["ControlPanel"], r.panel) << r.width;
    EXPECT_EQ(layout.places["LogMemo"], r.memo) << r.width;
    // The panel's children keep their places at every size.
    EXPECT_EQ(layout.places["DepthLabel"], (Rect{0, 385, 294, 17})) << r.width;
    EXPECT_EQ(layout.places["HzEdit"], (Rect{8, 72, 278, 21})) << r.width;
  }
  // Narrower than the panel: LogMemo has no width.
  RecordedLayout narrow;
  LayOutWindow(200, 100, true, narrow);
  // 200 - 294 = -94: the panel keeps its width and runs past the left edge, and LogMemo's width is
  // clamped to 0.
  EXPECT_EQ(narrow.places["ControlPanel"], (Rect{-94, 0, 294, 100}));
  EXPECT_EQ(narrow.places["LogMemo"], (Rect{0, 0, 0, 100}));
}

}  // namespace
}  // namespace app
