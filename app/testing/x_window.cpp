/*
 * Opens its own connection to the named display, searches the root window's direct children for
 * the first whose name equals title, and destroys it.
 */
#include "app/testing/x_window.h"

#include <X11/Xlib.h>

#include <cstring>

namespace app_testing {

std::string DestroyTopLevelWindow(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return "cannot open the display " + display_name;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      // Windows without a name make XFetchName fail or give null; they are skipped.
      if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  if (found != 0) {
    XDestroyWindow(display, found);
    // XSync waits until the server has handled the destroy before the connection closes.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return found != 0 ? std::string() : "no top-level window \"" + title + "\" on " + display_name;
}

}  // namespace app_testing
