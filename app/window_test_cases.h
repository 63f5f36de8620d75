#pragma once
// Tests only: the cases that both main windows (Qt on Linux, Win32 on
// Windows) must pass through their real controls, as one table each, so
// that the two windows are held to the same rows; the layout's and the front
// end's tests run the rows that concern them (sizes, depth captions) from
// the same tables.
#include <cstdint>
#include <string>
#include <vector>

#include "app/window_design.h"

namespace app::window_cases {

// Every control of the design at the designed client size: its parent
// (nullptr: the window), its place in its parent's client area, and what it
// is on each toolkit (a Qt class; a Win32 window class, as the system
// spells it in any case).
struct DesignedControlCase {
  const char* name;
  const char* parent;
  Rect place;
  const char* qt_class;
  const char* win32_class;
};
inline constexpr DesignedControlCase kDesignedControls[] = {
    {"ControlPanel", nullptr, {152, 0, 294, 532}, "QFrame", "LoggerPanel"},
    {"LogMemo", nullptr, {0, 0, 152, 532}, "QPlainTextEdit", "Edit"},
    {"GroupBox1", "ControlPanel", {0, 0, 294, 38}, "QGroupBox", "LoggerPanel"},
    {"RangeRadios", "ControlPanel", {0, 38, 294, 112}, "QGroupBox", "LoggerPanel"},
    {"Panel3", "ControlPanel", {0, 150, 294, 96}, "QFrame", "LoggerPanel"},
    {"DifferentialCheck", "Panel3", {0, 0, 294, 16}, "QCheckBox", "Button"},
    {"Label3", "Panel3", {0, 16, 294, 17}, "QLabel", "Static"},
    {"ChEdit", "Panel3", {8, 35, 278, 21}, "QLineEdit", "Edit"},
    {"Label1", "Panel3", {0, 56, 294, 17}, "QLabel", "Static"},
    {"HzEdit", "Panel3", {8, 72, 278, 21}, "QLineEdit", "Edit"},
    {"LogFormatRadios", "ControlPanel", {0, 246, 294, 88}, "QGroupBox", "LoggerPanel"},
    {"Panel2", "ControlPanel", {0, 334, 294, 51}, "QFrame", "LoggerPanel"},
    {"GoButton", "Panel2", {6, 6, 120, 24}, "QPushButton", "Button"},
    {"StopButton", "Panel2", {166, 6, 120, 24}, "QPushButton", "Button"},
    {"DepthLabel", "ControlPanel", {0, 385, 294, 17}, "QLabel", "Static"},
    {"ProgressLabel", "ControlPanel", {0, 402, 294, 72}, "QLabel", "Static"},
};

// The window resized to a client area of width × height: the places of
// ControlPanel and LogMemo.
struct ResizeCase {
  int width, height;
  Rect panel, memo;
};
inline constexpr ResizeCase kResizeCases[] = {
    {800, 600, {506, 0, 294, 600}, {0, 0, 506, 600}},
    {300, 200, {6, 0, 294, 200}, {0, 0, 6, 200}},
    {446, 532, {152, 0, 294, 532}, {0, 0, 152, 532}},
};

// A depth notice and the backlog label's text it leaves.
struct DepthCaptionCase {
  intptr_t depth;
  const char* caption;
};
inline constexpr DepthCaptionCase kDepthCaptionCases[] = {
    {1, "Backed Up 1"},   {0, ""}, {255, "Backed Up 255"}, {256, "Backed Up 256"}, {-1, "Backed Up -1"},
    {100000, "Backed Up 100000"}, {-3, "Backed Up -3"},
};

// The board list for simulator settings: the items, in order.
struct BoardListCase {
  const char* settings;
  std::vector<std::string> items;
};
inline const std::vector<BoardListCase>& BoardListCases() {
  static const std::vector<BoardListCase> cases = {
      {"", {"[0] Simulated A/D board 0 - DeviceID: 1C0A", "[1] Simulated A/D board 1 - DeviceID: 2F01"}},
      {"name_error0=5",
       {"[0] <Error 5 from BRD_GetName> - DeviceID: 1C0A", "[1] Simulated A/D board 1 - DeviceID: 2F01"}},
      {"boards=1;name0=Alpha;id0=0x1C", {"[0] Alpha - DeviceID: 001C"}},
      {"boards=1;name0=Beta;id0=0x12345", {"[0] Beta - DeviceID: 12345"}},
      // Names are read in the ANSI code page (1252): 0xE9 is e with acute
      // accent.
      {"boards=1;name0=Caf%E9;id0=0xFFFF", {"[0] Caf\u00E9 - DeviceID: FFFF"}},
      {"boards=3;name2=Third;id2=0x0",
       {"[0] Simulated A/D board 0 - DeviceID: 1C0A", "[1] Simulated A/D board 1 - DeviceID: 2F01",
        "[2] Third - DeviceID: 0000"}},
      {"boards=0", {}},
  };
  return cases;
}

// A click on DifferentialCheck: its state before, ChEdit's text before and
// after.
struct DifferentialCase {
  bool ticked_before;
  const char* text;
  const char* after;
};
inline constexpr DifferentialCase kDifferentialCases[] = {
    {false, "8", "4"}, {false, "5", "4"}, {false, "-1", "4"}, {false, "$8", "4"},
    {false, "4", "4"}, {false, "3", "3"}, {false, "0", "0"},  {false, "abc", "abc"},
    {true, "4", "8"},  {true, "3", "3"},  {true, "8", "8"},   {true, "abc", "abc"},
};

// A Go that rejects its settings: the error box's text.
struct RejectedGoCase {
  const char* channels;
  const char* rate;
  int log_format;  // -1: no item checked
  const char* text;
};
inline constexpr RejectedGoCase kRejectedGoCases[] = {
    {"abc", "100000", 3, "'abc' is not a valid integer value."},
    {"", "100000", 3, "'' is not a valid integer value."},
    {"9", "100000", 3, "Can't acquire 9 channels."},
    {"0", "100000", 3, "Can't acquire 0 channels."},
    {"-1", "100000", 3, "Can't acquire 4294967295 channels."},
    {"8", "fast", 3, "'fast' is not a valid floating point value."},
    {"8", "100000", -1, "Invalid log format #-1."},
    {"8", "0", 3, "Can't acquire at 0 Hz; the rate must be a number above 0."},
};

}  // namespace app::window_cases
