#pragma once
// Tests only: the cases that both main windows (Qt on Linux, Win32 on
// Windows) must pass through their real controls, as one table each, so
// that the two windows are held to the same rows.
#include <string>
#include <vector>

namespace app::window_cases {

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
