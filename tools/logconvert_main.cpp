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
  // a console in UTF-16.
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = platform::win32::CommandLineArguments();
  platform::win32::StandardTextBuf out_text(STD_OUTPUT_HANDLE, stdout);
  platform::win32::StandardTextBuf err_text(STD_ERROR_HANDLE, stderr);
  std::ostream out(&out_text);
  std::ostream err(&err_text);
  err.setf(std::ios::unitbuf);  // as std::cerr: each message as it is made
  const int status = tools::RunLogConvert(args, out, err);
  out.flush();
  err.flush();
  return status;
#else
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunLogConvert(args, std::cout, std::cerr);
#endif
}
