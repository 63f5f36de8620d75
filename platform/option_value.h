#pragma once
// A command line and its options' values, read one way by every program
// that takes options (logview, logconvert).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whether args[i] is the option name with its value, given as "--name VALUE"
// (i then moves on to the value) or "--name=VALUE"; the value in value.
// Throws Error(name + " needs a value") when "--name" is the last argument,
// so that each program says a bad command line with its own error.
template <class Error>
bool OptionValue(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& value) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) throw Error(std::string(name) + " needs a value");
    value = args[++i];
    return true;
  }
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    value = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Reads the arguments after the program's name in order. An argument that
// starts with '-' is an option, but "-" alone (a file's name) and every
// argument after "--" (which ends the options): those go to operand(arg).
// -h and --help set help, --version sets version; any other option goes to
// option(args[i], i), which reads it (and its value, moving i on, as
// OptionValue does) and returns false for an option it does not know:
// that throws Error("unknown option \"...\"").
template <class Error, class Option, class Operand>
void ReadCommandLine(const std::vector<std::string>& args, bool& help, bool& version, Option option,
                     Operand operand) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      operand(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (!option(a, i)) {
      throw Error("unknown option \"" + a + "\"");
    }
  }
}

}  // namespace platform
