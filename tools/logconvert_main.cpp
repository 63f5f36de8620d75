// logconvert: Raw logs to the text formats. See tools/logconvert.h.
#include <iostream>
#include <string>
#include <vector>

#include "tools/convert_io.h"
#include "tools/logconvert.h"

int main(int argc, char** argv) {
  tools::ReportFileSizeLimitAsError();
  tools::RemovePartialOutputOnInterrupt();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::RunLogConvert(args, std::cout, std::cerr);
}
