// logview: opens one log and shows it until the window is closed.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>

#include "logview/command_line.h"
#include "logview/viewer_window.h"
#include "platform/needs_display.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const logview::CommandLine command = logview::HandleCommandLine(args, std::cout, std::cerr);
  // Help, the version and usage errors are answered before any display is needed. The program goes
  // on only when the command line leaves no exit status.
  if (command.exit_status) return *command.exit_status;
  platform::ExitUnlessDisplay(argv[0]);
  QApplication application(argc, argv);
  platform::DisplayOpened();
  // This comes after QApplication, which on Unix takes the locale from the environment, so numbers
  // keep a dot as their decimal point.
  std::setlocale(LC_NUMERIC, "C");

  logview::ViewerWindow window;
  window.SetMessageSink([](const std::string& line) {
    std::fprintf(stderr, "logview: %s\n", line.c_str());
    std::fflush(stderr);
  });
  const bool opened = window.Open(command.options);
  window.show();
  const int result = QApplication::exec();
  // The window stays open even when opening failed, so its message can be read, yet the exit
  // status still reports the failure.
  return opened ? result : logview::kExitFailure;
}
