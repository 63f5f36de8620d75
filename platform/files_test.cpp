// The tools' files (stream_file.h) and the memory map (mapped_file.h), on
// every system: what their callers in tools/ and logview/ rely on, checked
// at the seam itself, so that a backend of another system shows its faults
// here.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/mapped_file.h"
#include "platform/stream_file.h"
#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeUniqueDirectory(fs::current_path(), "files_test_").filename().string(); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Rel(const std::string& file) const { return dir_ + "/" + file; }
  static void Put(const std::string& path, const std::string& content) { WriteWhole(path, content); }
  static void Append(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
  }
  static std::string Get(const std::string& path) { return ReadWhole(path); }
  std::vector<std::string> Entries() const { return FolderEntries(dir_); }
  // What throwing f said; "" when it did not throw.
  template <typename F>
  static std::string Refusal(F f) {
    try {
      f();
    } catch (const FileError& e) {
      return e.what();
    }
    return "";
  }

  std::string dir_;
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 8));
  return s;
}

TEST_F(FilesTest, InputReadsWholePiecesToItsEndAndKnowsItsFile) {
  const std::string bytes = Bytes(10000);
  Put(Rel("in.bin"), bytes);
  Put(Rel("other.bin"), bytes);
  InputFile in(Rel("in.bin"));
  EXPECT_EQ(in.Size(), 10000u);
  std::string got;
  for (size_t want : {4096u, 4096u, 4096u, 4096u}) {
    std::string piece(want, '\0');
    piece.resize(in.ReadFull(piece.data(), piece.size()));
    got += piece;
  }
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(in.IsSameFile(Rel("in.bin")));
  EXPECT_TRUE(in.IsSameFile(Rel("./in.bin")));
  EXPECT_FALSE(in.IsSameFile(Rel("other.bin")));
  EXPECT_FALSE(in.IsSameFile(Rel("missing.bin")));
}

// A file that cannot be read, or is none to map, is refused in one line
// that names it and gives the system's reason.
TEST_F(FilesTest, RefusalsNameTheFileAndTheReason) {
  fs::create_directory(Rel("folder"));
  const auto read = [](const std::string& path) { InputFile in(path); };
  const auto map = [](const std::string& path) { MappedFile m(path); };
  const struct {
    const char* what;
    std::function<void(const std::string&)> open;
    std::string path;
    std::string said;
  } cases[] = {
      {"input", read, Rel("missing.bin"), "cannot open \"" + Rel("missing.bin") + "\": " + SystemReason(kNoSuchFileCode)},
      {"input", read, Rel("folder"), "cannot read \"" + Rel("folder") + "\": " + SystemReason(kIsFolderCode)},
      {"map", map, Rel("missing.bin"), "cannot open \"" + Rel("missing.bin") + "\": " + SystemReason(kNoSuchFileCode)},
      {"map", map, Rel("folder"), "\"" + Rel("folder") + "\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.path);
    EXPECT_EQ(Refusal([&] { c.open(c.path); }), c.said);
  }
}

// A regular output is written under a hidden temporary name beside it and
// takes its name only at Commit; Discard (or the destructor) leaves the
// folder as it was.
TEST_F(FilesTest, OutputTakesItsNameOnlyWhenCommitted) {
  const std::string out = Rel("out.txt");
  {
    std::unique_ptr<OutputFile> f = OutputFile::Create(out, false, "filetest");
    EXPECT_EQ(f->Name(), out);
    const std::string temp = f->TemporaryName();
    EXPECT_TRUE(std::regex_match(fs::path(temp).filename().string(), std::regex(R"(\.out\.txt\.filetest-\d+-[0-9a-f]+)")))
        << temp;
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(out).parent_path());
    f->Write("first ", 6);
    f->Write("and second", 10);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(Entries().size(), 1u);
    f->Commit();
    EXPECT_TRUE(f->TemporaryName().empty());
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_EQ(Get(out), "first and second");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.txt"});

  // Replaced: the old text stays until the commit, and a discarded one
  // leaves it as it was.
  {
    std::unique_ptr<OutputFile> f = OutputFile::Create(out, true, "filetest");
    f->Write("new", 3);
    EXPECT_EQ(Get(out), "first and second");
    f->Discard();
  }
  EXPECT_EQ(Get(out), "first and second");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.txt"});
  {
    std::unique_ptr<OutputFile> f = OutputFile::Create(out, true, "filetest");
    f->Write("new", 3);
  }  // destroyed uncommitted
  EXPECT_EQ(Get(out), "first and second");
  {
    std::unique_ptr<OutputFile> f = OutputFile::Create(out, true, "filetest");
    f->Write("new", 3);
    f->Commit();
  }
  EXPECT_EQ(Get(out), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.txt"});
}

// An existing file is refused without overwrite, and a log a logger still
// writes (held by LogFile) with it, both leaving the file as it was.
TEST_F(FilesTest, OutputRefusesAnExistingFileAndALogBeingWritten) {
  const std::string plain = Rel("plain.txt");
  Put(plain, "kept");
  const std::string log = Rel("held Raw.bin");
  std::unique_ptr<LogFile> held = LogFile::CreateNew(log);
  ASSERT_NE(held, nullptr);
  held->Write("logged", 6);
  const struct {
    std::string path;
    bool overwrite;
    std::string said;
  } cases[] = {
      {plain, false, "\"" + plain + "\" exists; use --force to overwrite it"},
      {log, false, "\"" + log + "\" exists; use --force to overwrite it"},
      {log, true, "cannot create \"" + log + "\": the file is being written by another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Refusal([&] { OutputFile::Create(c.path, c.overwrite, "filetest"); }), c.said);
  }
  held.reset();
  EXPECT_EQ(Get(plain), "kept");
  EXPECT_EQ(Get(log), "logged");
  EXPECT_EQ(Entries().size(), 2u) << "a temporary file was left behind";
}

// The map follows a log that a logger still writes (held open, readers
// allowed) as it grows, and lets go of everything at MapTo(0).
TEST_F(FilesTest, MapFollowsAGrowingLog) {
  const std::string log = Rel("grows Raw.bin");
  std::unique_ptr<LogFile> writer = LogFile::CreateNew(log);
  ASSERT_NE(writer, nullptr);
  const std::string bytes = Bytes(3 * 8192);
  writer->Write(bytes.data(), 8192);
  MappedFile map(log);
  EXPECT_EQ(map.Data(), nullptr);
  EXPECT_EQ(map.CurrentSize(), 8192u);
  map.MapTo(8192);
  ASSERT_NE(map.Data(), nullptr);
  EXPECT_EQ(map.Mapped(), 8192u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.Data()), 8192), bytes.substr(0, 8192));
  writer->Write(bytes.data() + 8192, 2 * 8192);
  EXPECT_EQ(map.CurrentSize(), bytes.size());
  map.MapTo(bytes.size() - 100);  // a part, as a viewer maps whole buffers
  ASSERT_NE(map.Data(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.Data()), bytes.size() - 100),
            bytes.substr(0, bytes.size() - 100));
  map.MapTo(0);
  EXPECT_EQ(map.Data(), nullptr);
  EXPECT_EQ(map.Mapped(), 0u);
  writer.reset();
  // A plain file, grown by another writer after the map was made.
  const std::string plain = Rel("plain.bin");
  Put(plain, bytes.substr(0, 100));
  MappedFile second(plain);
  second.MapTo(100);
  Append(plain, bytes.substr(100, 50));
  EXPECT_EQ(second.CurrentSize(), 150u);
  second.MapTo(150);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.Data()), 150), bytes.substr(0, 150));
}

}  // namespace
}  // namespace platform
