#pragma once
// For the mains of the Qt programs (Logger, logview): a program that cannot
// reach a display says so in one line on standard error, with the way to
// run it under Xvfb, and ends with exit status 1, where Qt would abort.
// Header only, and the one Qt header of platform/: only a program that links
// Qt includes it, and the platform library itself never does; it lives here
// so that both programs take it from below them, neither from the other.
//
// Call ExitUnlessDisplay before the QApplication is made and
// DisplayOpened once it is. Without DISPLAY, WAYLAND_DISPLAY and a
// QT_QPA_PLATFORM of the user's, the program ends at once; otherwise Qt's
// fatal message of a platform that fails to load (an unreachable display, a
// missing plugin) is turned into that line while the application object is
// made. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QString>
#include <QtGlobal>

namespace platform {

namespace needs_display_detail {
inline std::string program;  // as invoked
inline bool opening = false;
inline QtMessageHandler previous = nullptr;

[[noreturn]] inline void Refuse(const std::string& why) {
  std::fprintf(stderr, "%s: needs a display (%s); without one, run it under Xvfb: xvfb-run -a %s\n",
               program.c_str(), why.c_str(), program.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

inline void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (opening) {
    const std::string category = context.category ? context.category : "";
    if (type == QtFatalMsg) {
      const char* display = std::getenv("DISPLAY");
      Refuse(display && *display ? "cannot open the display \"" + std::string(display) + "\""
                                 : "the Qt platform failed to load");
    }
    // The platform's own warnings before its fatal message say the same.
    if (category.rfind("qt.qpa", 0) == 0) return;
  }
  if (previous) {
    previous(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
}
}  // namespace needs_display_detail

inline void ExitUnlessDisplay(const char* argv0) {
  namespace d = needs_display_detail;
  d::program = argv0 && *argv0 ? argv0 : "program";
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    d::Refuse("DISPLAY and WAYLAND_DISPLAY are not set");
  }
  d::opening = true;
  d::previous = qInstallMessageHandler(d::Handler);
}

inline void DisplayOpened() { needs_display_detail::opening = false; }

}  // namespace platform
