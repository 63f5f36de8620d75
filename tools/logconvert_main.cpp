// logconvert: Raw logs to the text formats. See tools/logconvert.h.
#include <iostream>
#include <string>
#include <vector>

#include "platform/stream_file.h"
#include "tools/logconvert.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

int main(int argc, char** argv) {
  platform::ReportFileSizeLimitAsError();
  platform::RemovePartialOutputOnInterrupt();
#ifdef _WIN32
  // Names reach the converter in UTF-8 from the wide command line (argv is
  // in the ANSI code page, which lacks most letters), and its messages reach
  // a console in UTF-16, each as it is made.
  (void)argc;
  (void)argv;
  return platform::win32::RunWithStandardText(tools::RunLogConvert, /*errors_unit_buffered=*/true);
#else
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunLogConvert(args, std::cout, std::cerr);
#endif
}
