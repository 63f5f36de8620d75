// Program start on Windows: the main window and its message loop.
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <exception>

#include "app/main_form_win32.h"
#include "platform/win32_text.h"

int main() {
  // The user's locale decides the decimal separator of the rate (and of the
  // rate in log file names).
  std::setlocale(LC_ALL, "");
  int result = 0;
  try {
    app::TMainForm form;  // sets app::MainForm, then fills the board list
    form.Show(SW_SHOWDEFAULT);
    result = form.RunMessageLoop();
    // The user chose to close before the run had ended: its worker still
    // runs and uses process-wide state, so the process ends here.
    app::EndIfRunAbandoned(form, result);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logger: %s\n", e.what());
    // A GUI program has no console: the same words in the error box.
    MessageBoxW(nullptr, platform::win32::Widen(e.what()).c_str(),
                platform::win32::Widen(app::TMainForm::ErrorBoxTitle()).c_str(), MB_OK | MB_ICONERROR);
    return 1;
  }
  return result;
}
