#pragma once
// An option's value on a command line, read one way by every program that
// takes options (logview, logconvert).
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

}  // namespace platform
