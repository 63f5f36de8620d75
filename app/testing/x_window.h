#pragma once
// For the tests: another X client's view of a display, through Xlib, kept
// out of the test files (Xlib's macros clash with GoogleTest's names).
#include <string>

namespace app_testing {

// Destroys the top-level window named title on display (":N"), as any client
// of the X server may. Empty on success, else what went wrong.
std::string DestroyTopLevelWindow(const std::string& display, const std::string& title);

}  // namespace app_testing
