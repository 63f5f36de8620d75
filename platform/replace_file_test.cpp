/*
 * Tests ReplacementFile on both backends, each test in a fresh folder of its own. The cases check
 * that the temporary file sits hidden beside the target and is at least as long as the
 * reservation, that the target keeps its old contents until Commit, and that only the target
 * remains once the object is destroyed. Failures are forced with a folder at the target's name and
 * with a missing parent folder.
 */
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The folder is removed in TearDown, so Entries() lists only what the test itself left behind.
  void SetUp() override { dir_ = MakeUniqueDirectory(fs::current_path(), "replace_test_"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& content) { WriteWhole(path, content); }
  static std::string Get(const std::string& path) { return ReadWhole(path); }
  std::vector<std::string> Entries() const { return FolderEntries(dir_); }

  fs::path dir_;
};

TEST_F(ReplaceFileTest, CommitReplacesTheTargetWholeAndLeavesNothingElse) {
  struct Case {
    const char* old_contents;  // null: no target before
    size_t reserve;
    std::string bytes;
  };
  const Case cases[] = {
      {nullptr, 0, "new"},
      {"an older and longer record", 5, "short"},
      {"old", 64 * 1024, std::string(100, 'x')},
      {"old", 3, std::string(70000, 'y')},  // more than reserved
      {"old", 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const std::string target = Path("record.json");
    // Removed first so that a case with null old_contents truly starts without a target, whatever
    // the previous case committed.
    fs::remove(target);
    if (c.old_contents) Put(target, c.old_contents);
    auto file = ReplacementFile::Create(target, c.reserve);
    const std::string temporary = file->TemporaryName();
    // rfind at position 0 tests for a prefix: the name must begin with the absolute folder and the
    // hidden ".record.json." stem.
    EXPECT_EQ(temporary.rfind((fs::absolute(dir_) / ".record.json.").string(), 0), 0u) << temporary;
    EXPECT_TRUE(fs::exists(temporary));
    // Either backend makes the reserved bytes part of the file, by allocating them or by writing
    // zeros.
    EXPECT_GE(fs::file_size(temporary), c.reserve);
    // Until the commit the target is what it was.
    EXPECT_EQ(Get(target), c.old_contents ? c.old_contents : "");
    file->Commit(c.bytes);
    EXPECT_EQ(Get(target), c.bytes);
    // After a commit the temporary name no longer exists, so the destructor must leave the target
    // alone.
    file.reset();
    EXPECT_EQ(Entries(), std::vector<std::string>{"record.json"});
  }
}

TEST_F(ReplaceFileTest, TemporaryNamesAreNeverTheSameAndADroppedFileLeavesNoTrace) {
  const std::string target = Path("r.json");
  Put(target, "kept");
  auto a = ReplacementFile::Create(target, 10);
  auto b = ReplacementFile::Create(target, 10);
  EXPECT_NE(a->TemporaryName(), b->TemporaryName());
  a.reset();
  b.reset();
  EXPECT_EQ(Entries(), std::vector<std::string>{"r.json"});
  EXPECT_EQ(Get(target), "kept");
}

TEST_F(ReplaceFileTest, AFailedCommitKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A folder at the target's name: the rename cannot replace it.
  const std::string target = Path("taken.json");
  fs::create_directory(target);
  auto file = ReplacementFile::Create(target, 8);
  // The rename onto a folder fails after the bytes are written, and the temporary file is still
  // removed.
  EXPECT_THROW(file->Commit("bytes"), FileError);
  file.reset();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken.json"});
  // A folder that does not exist: Create says so.
  EXPECT_THROW(ReplacementFile::Create(Path("missing/x.json"), 8), FileError);
}

#ifndef _WIN32
TEST_F(ReplaceFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  const std::string outside = Path("outside");
  Put(outside, "keep");
  fs::create_symlink(outside, Path("link.json"));
  // The rename replaces the link's own entry, so outside keeps its contents.
  ReplaceFileContents(Path("link.json"), "record");
  EXPECT_FALSE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(Get(Path("link.json")), "record");
  EXPECT_EQ(Get(outside), "keep");
}
#endif

}  // namespace
}  // namespace platform
