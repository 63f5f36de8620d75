// Program start: the application object, the main window, the event loop.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app/close_signals.h"
#include "app/main_form.h"
#include "platform/needs_display.h"

int main(int argc, char* argv[]) {
  platform::ExitUnlessDisplay(argv[0]);
  QApplication application(argc, argv);
  platform::DisplayOpened();
  // The user's locale decides the decimal separator of the rate (and of the
  // rate in log file names). Qt sets it too; this makes the dependence plain.
  std::setlocale(LC_ALL, "");

  app::TMainForm form;  // sets app::MainForm, then fills the board list
  // SIGTERM, SIGINT and SIGHUP close the window as the user's close does.
  const app::CloseSignals close_signals(&form);
  form.show();
  const int result = QApplication::exec();
  if (form.WorkerAbandoned()) {
    // The user chose to close before the run had ended. Its worker still
    // runs and uses process-wide state: end without running the destructors
    // it depends on, and say that data was lost.
    std::fputs("Logger: closed before the run had ended; data not yet written to the log was lost.\n", stderr);
    std::fflush(stderr);
    std::quick_exit(result == 0 ? 1 : result);
  }
  return result;
}
