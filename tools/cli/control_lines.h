#pragma once
// The control input's bytes made into lines, the same on every system: a
// line ends at LF, a CR before the LF is dropped (CR LF), and the bytes
// after the last line end wait for more; once the input has ended they are
// its last line. One owner at a time (a backend holds its lock around every
// call where two threads share it).
#include <cstddef>
#include <string>
#include <vector>

namespace cli {

class ControlLines {
 public:
  // n bytes as they were read.
  void Append(const char* bytes, size_t n) {
    partial_.append(bytes, n);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = partial_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
    }
    partial_.erase(0, start);
  }
  // The input has ended.
  void End() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
  }
  // The whole lines since the last call, without their line ends.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }
  bool Empty() const { return lines_.empty(); }

 private:
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace cli
