// Program start on Windows: the main window and its message loop.
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <exception>

#include "app/main_form_win32.h"

int main() {
  // The user's locale decides the decimal separator of the rate (and of the
  // rate in log file names).
  std::setlocale(LC_ALL, "");
  int result = 0;
  bool abandoned = false;
  try {
    app::TMainForm form;  // sets app::MainForm, then fills the board list
    form.Show(SW_SHOWDEFAULT);
    result = form.RunMessageLoop();
    abandoned = form.WorkerAbandoned();
    if (abandoned) {
      // The user chose to close before the run had ended. Its worker still
      // runs and uses process-wide state: the process ends here, with every
      // thread, without running a destructor (TerminateProcess runs neither
      // static destructors nor DLL detach code), and says that data was lost.
      std::fputs("Logger: closed before the run had ended; data not yet written to the log was lost.\n", stderr);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), result == 0 ? 1 : static_cast<UINT>(result));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logger: %s\n", e.what());
    return 1;
  }
  return result;
}
