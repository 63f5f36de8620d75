// logger-cli: headless acquisition. See tools/cli/logger_cli.h.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/logger_cli.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

int main(int argc, char** argv) {
  // The user's locale decides the decimal separator of the rate (and of the
  // rate in log file names), as in the window.
  std::setlocale(LC_ALL, "");
#ifdef _WIN32
  // Arguments in UTF-8 from the wide command line; messages to a console in
  // UTF-16, to a file or pipe in UTF-8.
  (void)argc;
  (void)argv;
  return platform::win32::RunWithStandardText(cli::RunLoggerCli, /*errors_unit_buffered=*/false);
#else
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cli::RunLoggerCli(args, std::cout, std::cerr);
#endif
}
