// logview: opens one log and shows it until the window is closed.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "logview/log_source.h"
#include "logview/viewer_window.h"
#include "platform/needs_display.h"

int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logview::OpenOptions options;
  try {
    options = logview::ParseViewerArguments(args);
  } catch (const logview::LogError& e) {
    std::fprintf(stderr, "logview: %s\n%s", e.what(), logview::ViewerUsage().c_str());
    return 2;
  }
  if (options.help || options.path.empty()) {
    std::fputs(logview::ViewerUsage().c_str(), options.help ? stdout : stderr);
    return options.help ? 0 : 2;
  }
  platform::ExitUnlessDisplay(argv[0]);
  QApplication application(argc, argv);
  platform::DisplayOpened();
  std::setlocale(LC_NUMERIC, "C");

  logview::ViewerWindow window;
  window.SetMessageSink([](const std::string& line) {
    std::fprintf(stderr, "logview: %s\n", line.c_str());
    std::fflush(stderr);
  });
  const bool opened = window.Open(options);
  window.show();
  const int result = QApplication::exec();
  return opened ? result : 1;
}
