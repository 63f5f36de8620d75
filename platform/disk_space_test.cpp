// The free room of a folder's disk: what the disk says, in whole bytes, for
// folders named in any language; a folder that is not there is said by
// name.
#include "platform/disk_space.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_file.h"
#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A folder that does not exist is refused with its name and the system's
// reason.
TEST(DiskSpaceTest, AFolderThatIsNotThereIsSaidByName) {
  const TempFolder parent_folder("disk-space-");
  const fs::path& parent = parent_folder.path();
  const std::string missing = Utf8(parent / fs::path(u8"nicht da \u00e4\u03b1"));
  try {
    FreeDiskBytes(missing);
    ADD_FAILURE() << "a missing folder gave a free space";
  } catch (const FileError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Cannot read the free space of \"" + missing + "\". ", 0), 0u) << what;
    EXPECT_GT(what.size(), missing.size() + 34) << "no reason given: " << what;
  }
}

// Folders named in the ANSI code page and outside it (Greek, Japanese, a
// letter beyond the Basic Multilingual Plane) reach the system whole: each
// gives the free room of the disk that holds the temporary folder.
TEST(DiskSpaceTest, FoldersNamedInAnyLanguageGiveTheirDisksFreeRoom) {
  const TempFolder parent_folder("disk-space-");
  const fs::path& parent = parent_folder.path();
  const fs::path names[] = {fs::path(u8"J\u00fcrgen"), fs::path(u8"\u0394\u03bf\u03ba\u03b9\u03bc\u03ae \u65e5\u672c\u8a9e"),
                            fs::path(u8"Messungen \U0001F4C8")};
  for (const fs::path& name : names) {
    const fs::path folder = parent / name;
    SCOPED_TRACE(Utf8(folder));
    ASSERT_TRUE(fs::create_directory(folder));
    const uint64_t free_there = FreeDiskBytes(Utf8(folder));
    const uint64_t free_parent = FreeDiskBytes(Utf8(parent));
    EXPECT_GT(free_there, 0u);
    // The same disk; other programs may write meanwhile.
    const uint64_t apart = free_there > free_parent ? free_there - free_parent : free_parent - free_there;
    EXPECT_LT(apart, uint64_t{256} << 20) << free_there << " and " << free_parent;
    const fs::space_info space = fs::space(folder);
    const uint64_t apart_std = free_there > space.available ? free_there - space.available : space.available - free_there;
    EXPECT_LT(apart_std, uint64_t{256} << 20) << free_there << " and " << space.available;
  }
}

#ifndef _WIN32
// On a disk of known size (a 1 MiB tmpfs in a mount namespace of a child
// process): the free room is the disk's, to the byte, and a file's bytes
// take it away. Where no namespace can be made the child says why and the
// test fails.
TEST(DiskSpaceTest, TheFreeRoomIsTheDisksToTheByte) {
  const TempFolder top("disk-space-");
  const std::string disk = (top.path() / "disk").string();
  fs::create_directory(disk);
  const auto on_the_disk = [&] {
    EXPECT_EQ(FreeDiskBytes(disk), 1u << 20);
    {
      std::ofstream file(disk + "/quarter", std::ios::binary);
      const std::string bytes(256 * 1024, 'x');
      file.write(bytes.data(), bytes.size());
    }
    EXPECT_EQ(FreeDiskBytes(disk), 768u * 1024);
    const fs::path here = fs::current_path();
    fs::current_path(disk);
    EXPECT_EQ(FreeDiskBytes("."), 768u * 1024);
    EXPECT_EQ(FreeDiskBytes(""), 768u * 1024);
    fs::current_path(here);
    return !::testing::Test::HasFailure();
  };
  EXPECT_EQ(RunOnTmpfs(disk, "1m", on_the_disk), "");
}
#endif

}  // namespace
}  // namespace platform
