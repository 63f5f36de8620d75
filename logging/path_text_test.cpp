// A path's folder and last part, on each system's separators.
#include "logging/path_text.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace logging {
namespace {

// Each row: a path and its folder, with the last separator; its last part
// is what follows the folder, so the two together are the path.
TEST(PathTextTest, FolderAndLastPartSplitAtTheLastSeparator) {
  const std::pair<std::string, std::string> rows[] = {
      {"/tmp/run/20261216_101500 a Raw.bin", "/tmp/run/"},
      {"/log", "/"},
      {"run/", "run/"},
      {"no folder.bin", ""},
      {"", ""},
      {"/tmp/J\xC3\xBCrgen/b\xC3\xA4.csv", "/tmp/J\xC3\xBCrgen/"},
#ifdef _WIN32
      {"C:\\runs\\a.bin", "C:\\runs\\"},
      {"C:\\runs/part\\a.bin", "C:\\runs/part\\"},
      {"C:/runs\\x/a.bin", "C:/runs\\x/"},
#else
      // A backslash is a character of a name here.
      {"runs\\a.bin", ""},
      {"/tmp/back\\slash/a\\b.bin", "/tmp/back\\slash/"},
#endif
  };
  for (const auto& [path, folder] : rows) {
    EXPECT_EQ(FolderOf(path), folder) << path;
    EXPECT_EQ(FileNameOf(path), path.substr(folder.size())) << path;
  }
}

}  // namespace
}  // namespace logging
