// Tests of logconvert: command line, output names, buffer sizes, the
// converted bytes against the writer's own header and renderer, overwrite
// and failure rules, and the built program itself.
#include "tools/logconvert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log_format.h"
#include "logging/render.h"
#include "platform/log_file.h"
#include "platform/test_support.h"
#include "tools/convert_io.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string WordBytes(const std::vector<uint32_t>& words) {
  std::string s;
  for (uint32_t w : words) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(w >> (8 * k)));
  }
  return s;
}

// Random sample words: a scan of 8 channels with full-range counts and a few
// invalid words, plus trailing bytes so the last buffer is partial.
std::string RandomRaw(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; s.size() + 4 <= bytes; ++i) {
    uint32_t w = (rng() & 0x7F8F0000u) | ((i % 8) << 20) | (rng() & 0xFFFFu);
    if (rng() % 100 == 0) w |= 0x80000000u;
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(w >> (8 * k)));
  }
  while (s.size() < bytes) s.push_back(static_cast<char>(rng()));
  return s;
}

// What the logger writes for these buffers: the header, then each buffer's
// text with one state, the last buffer as short as the data.
std::string Expected(int32_t format, const std::string& raw, uint32_t buffer_size) {
  std::string want(logging::Header(format));
  logging::LogRenderState state;
  std::string text;
  for (size_t off = 0; off < raw.size(); off += buffer_size) {
    const size_t n = std::min<size_t>(buffer_size, raw.size() - off);
    logging::RenderBuffer(state, text, format, raw.data() + off, static_cast<uint32_t>(n));
    want += text;
  }
  return want;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("logconvert_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// ------------------------------------------------------------ names and sizes

TEST(LogConvertNames, DefaultOutputName) {
  struct Row {
    const char* input;
    int32_t format;
    const char* output;
  };
  const Row rows[] = {
      {"/d/20240203_140509 100000 Hz @ 1 Raw.bin", logging::kFormatAllChannels,
       "/d/20240203_140509 100000 Hz @ 1 All.csv"},
      {"20240203_140509 S Raw.bin", logging::kFormatSingleSample, "20240203_140509 S Single.csv"},
      {"a Raw.bin", logging::kFormatClearAll, "a Clear All.txt"},
      {"20240203_140509  Raw.bin", logging::kFormatAllChannels, "20240203_140509  All.csv"},
      {" Raw.bin", logging::kFormatAllChannels, " All.csv"},
      {"/d/ Raw.bin", logging::kFormatSingleSample, "/d/ Single.csv"},
      {"data.bin", logging::kFormatAllChannels, "data.bin All.csv"},
      {"x raw.bin", logging::kFormatAllChannels, "x raw.bin All.csv"},
      {"xRaw.bin", logging::kFormatClearAll, "xRaw.bin Clear All.txt"},
      {"x Raw.bin.old", logging::kFormatSingleSample, "x Raw.bin.old Single.csv"},
      {"d Raw.bin/f", logging::kFormatAllChannels, "d Raw.bin/f All.csv"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DefaultOutputName(r.input, r.format), r.output) << r.input;
  }
}

TEST(LogConvertNames, BufferSize) {
  struct Row {
    const char* text;
    uint32_t size;  // 0: rejected
  };
  const Row rows[] = {
      {"30720", 30720},     {"0x7800", 30720},   {"0X7800", 30720},  {"0x7800", 0x7800},
      {"4", 4},             {"0x4", 4},          {"8", 8},           {"0xF00", 0xF00},
      {"16777216", 16777216}, {"0x1000000", 0x1000000}, {"0", 0},    {"3", 0},
      {"6", 0},             {"0x7801", 0},       {"30721", 0},       {"", 0},
      {"0x", 0},            {"abc", 0},          {"-4", 0},          {"12a", 0},
      {"0x12g", 0},         {" 4", 0},           {"4 ", 0},          {"16777220", 0},
      {"99999999999999999999999", 0},            {"0xFFFFFFFFFFFFFFFF0", 0},
  };
  for (const Row& r : rows) {
    if (r.size) {
      EXPECT_EQ(ParseBufferSize(r.text), r.size) << r.text;
    } else {
      EXPECT_THROW(ParseBufferSize(r.text), UsageError) << r.text;
    }
  }
}

TEST(LogConvertNames, FormatNames) {
  EXPECT_EQ(ParseFormatName("single"), logging::kFormatSingleSample);
  EXPECT_EQ(ParseFormatName("all"), logging::kFormatAllChannels);
  EXPECT_EQ(ParseFormatName("clear"), logging::kFormatClearAll);
  for (const char* bad : {"", "raw", "none", "Single", "ALL", "clear all", "2"}) {
    EXPECT_EQ(ParseFormatName(bad), -1) << bad;
  }
}

TEST(LogConvertArgs, Accepted) {
  struct Row {
    std::vector<std::string> args;
    int32_t format;
    uint32_t size;
    std::string input;
    std::string output;
    bool force;
  };
  const Row rows[] = {
      {{"--format", "all", "in"}, 3, 30720, "in", "", false},
      {{"--format=clear", "in"}, 4, 30720, "in", "", false},
      {{"in", "--format", "single", "--force"}, 2, 30720, "in", "", true},
      {{"--format", "all", "--buffer-size", "0xF00", "-o", "out", "in"}, 3, 0xF00, "in", "out",
       false},
      {{"--buffer-size=64", "--format", "all", "-o", "-", "in"}, 3, 64, "in", "-", false},
      {{"--format", "all", "--", "-o"}, 3, 30720, "-o", "", false},
  };
  for (const Row& r : rows) {
    const ConvertOptions o = ParseArguments(r.args);
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.format, r.format);
    EXPECT_EQ(o.buffer_size, r.size);
    EXPECT_EQ(o.input, r.input);
    EXPECT_EQ(o.output, r.output);
    EXPECT_EQ(o.force, r.force);
  }
  EXPECT_TRUE(ParseArguments({"--help"}).help);
}

TEST(LogConvertArgs, RejectedWithUsageExit) {
  struct Row {
    std::vector<std::string> args;
    const char* message_part;
  };
  const Row rows[] = {
      {{}, "no --format"},
      {{"in"}, "no --format"},
      {{"--format", "all"}, "no input"},
      {{"--format", "raw", "in"}, "unknown format \"raw\""},
      {{"--format"}, "--format needs a value"},
      {{"--format", "all", "a", "b"}, "more than one input"},
      {{"--format", "all", "--bogus", "in"}, "unknown option \"--bogus\""},
      {{"--format", "all", "--buffer-size", "2", "in"}, "below 4"},
      {{"--format", "all", "--buffer-size", "30722", "in"}, "not a multiple of 4"},
      {{"--format", "all", "--buffer-size", "x", "in"}, "not a number"},
      {{"--format", "all", "-o", "", "in"}, "-o needs a file name"},
  };
  for (const Row& r : rows) {
    std::ostringstream out, err;
    EXPECT_EQ(RunLogConvert(r.args, out, err), kExitUsage) << r.message_part;
    EXPECT_TRUE(out.str().empty());
    const std::string e = err.str();
    EXPECT_EQ(e.rfind("logconvert: ", 0), 0u) << e;
    EXPECT_NE(e.find(r.message_part), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
  }
}

TEST(LogConvertArgs, HelpGoesToStandardOutput) {
  std::ostringstream out, err;
  EXPECT_EQ(RunLogConvert({"--help"}, out, err), kExitOk);
  EXPECT_EQ(out.str(), Usage());
  EXPECT_NE(out.str().find("--format single|all|clear"), std::string::npos);
  EXPECT_TRUE(err.str().empty());
}

// ------------------------------------------------------------ conversion

using LogConvertFile = TempDir;

TEST_F(LogConvertFile, OutputEqualsHeaderAndRenderedBuffers) {
  struct Row {
    size_t raw_bytes;
    uint32_t buffer_size;
  };
  const Row rows[] = {
      {30720 * 3, 30720},       // whole buffers only
      {30720 * 2 + 10, 30720},  // partial last buffer: two words and two bytes
      {30720 + 2, 30720},       // a tail below one word renders nothing
      {1000, 30720},            // one short buffer
      {4096, 8},                // tiny buffers: rows never span buffers
      {0xF00 * 5 + 4, 0xF00},
      {0, 30720},               // empty input: the header alone
  };
  const fs::path in = dir_ / "run Raw.bin";
  for (const Row& r : rows) {
    const std::string raw = RandomRaw(r.raw_bytes, static_cast<uint32_t>(r.raw_bytes));
    WriteFile(in, raw);
    for (int32_t format :
         {logging::kFormatSingleSample, logging::kFormatAllChannels, logging::kFormatClearAll}) {
      ConvertOptions o;
      o.format = format;
      o.buffer_size = r.buffer_size;
      o.input = in.string();
      o.output = DefaultOutputName(o.input, format);
      const ConvertStats stats = Convert(o);
      const std::string got = ReadFile(o.output);
      const std::string want = Expected(format, raw, r.buffer_size);
      EXPECT_EQ(got.size(), want.size()) << o.output << " " << r.raw_bytes;
      EXPECT_TRUE(got == want) << o.output << " " << r.raw_bytes << "/" << r.buffer_size;
      EXPECT_EQ(stats.bytes_in, r.raw_bytes);
      EXPECT_EQ(stats.bytes_out, want.size());
      EXPECT_EQ(stats.buffers, (r.raw_bytes + r.buffer_size - 1) / r.buffer_size);
      fs::remove(o.output);
    }
  }
}

TEST_F(LogConvertFile, KnownTextAcrossBuffers) {
  // Buffers of two words: the scan 0,1 | 2,INVALID | 3 gives rows cut at
  // every buffer end, one row counter across the file, and the last buffer
  // of one word and three stray bytes.
  const fs::path in = dir_ / "k Raw.bin";
  WriteFile(in, WordBytes({0x00000001, 0x00100002, 0x00200003, 0x80000007, 0x00300004}) +
                    std::string("\x01\x02\x03", 3));
  ConvertOptions o;
  o.format = logging::kFormatAllChannels;
  o.buffer_size = 8;
  o.input = in.string();
  o.output = (dir_ / "k All.csv").string();
  Convert(o);
  EXPECT_EQ(ReadFile(o.output), std::string(logging::Header(logging::kFormatAllChannels)) +
                                    "0,1,2,,,,,,\r\n"
                                    "1,,,3,,,,,\r\n"
                                    "2,INVALID,7\r\n"
                                    "3,,,,4,,,,\r\n");
}

TEST_F(LogConvertFile, RefusesExistingOutputUnlessForced) {
  const fs::path in = dir_ / "r Raw.bin";
  const fs::path out = dir_ / "r Single.csv";
  const std::string raw = WordBytes({0x00001234});
  WriteFile(in, raw);
  WriteFile(out, "keep me");
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "single", in.string()}, o, e), kExitFailure);
  EXPECT_NE(e.str().find("exists"), std::string::npos) << e.str();
  EXPECT_NE(e.str().find("--force"), std::string::npos) << e.str();
  EXPECT_EQ(ReadFile(out), "keep me");  // neither emptied nor removed

  std::ostringstream o2, e2;
  EXPECT_EQ(RunLogConvert({"--format", "single", "--force", in.string()}, o2, e2), kExitOk)
      << e2.str();
  EXPECT_EQ(ReadFile(out), Expected(logging::kFormatSingleSample, raw, kDefaultBufferSize));
}

// An output that a logger holds open for writing (readers allowed) is
// refused, forced or not, and keeps its bytes: the advisory lock on POSIX,
// the system's sharing violation on Windows.
TEST_F(LogConvertFile, RefusesAnOutputALoggerIsWriting) {
  const fs::path in = dir_ / "h Raw.bin";
  const fs::path out = dir_ / "h All.csv";
  WriteFile(in, WordBytes({1, 2, 3}));
  platform::LogFile::CreateAnew(out.string());
  auto held = platform::LogFile::OpenForWriting(out.string());
  held->Write("logging\r\n", 9);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    std::vector<std::string> args = {"--format", "all", "-o", out.string(), in.string()};
    if (force) args.insert(args.begin(), "--force");
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert(args, o, e), kExitFailure);
    if (force) {
      EXPECT_EQ(e.str(), "logconvert: cannot create \"" + out.string() +
                             "\": the file is being written by another process\n");
    } else {
      EXPECT_NE(e.str().find("exists"), std::string::npos) << e.str();
    }
    EXPECT_EQ(ReadFile(out), "logging\r\n");
  }
  held.reset();
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--force", "--format", "all", "-o", out.string(), in.string()}, o, e), kExitOk) << e.str();
}

TEST_F(LogConvertFile, RefusesInputAsOutput) {
  const fs::path in = dir_ / "same Raw.bin";
  const std::string raw = WordBytes({1, 2, 3});
  WriteFile(in, raw);
  const std::string spellings[] = {in.string(), (dir_ / "." / "same Raw.bin").string()};
  for (const std::string& output : spellings) {
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert({"--format", "all", "--force", "-o", output, in.string()}, o, e),
              kExitFailure)
        << output;
    EXPECT_NE(e.str().find("same file"), std::string::npos) << e.str();
    EXPECT_EQ(ReadFile(in), raw);
  }
}

TEST_F(LogConvertFile, MissingOrUnreadableInput) {
  const fs::path missing = dir_ / "missing Raw.bin";
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "clear", missing.string()}, o, e), kExitFailure);
  EXPECT_EQ(e.str(), "logconvert: cannot open \"" + missing.string() + "\": " +
                         platform::SystemReason(platform::kNoSuchFileCode) + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "missing Clear All.txt"));

  std::ostringstream o2, e2;
  EXPECT_EQ(RunLogConvert({"--format", "clear", "-o", (dir_ / "d.txt").string(), dir_.string()},
                          o2, e2),
            kExitFailure);
  EXPECT_NE(e2.str().find(platform::SystemReason(platform::kIsFolderCode)), std::string::npos) << e2.str();
  EXPECT_FALSE(fs::exists(dir_ / "d.txt"));
}

TEST_F(LogConvertFile, UnwritableOutput) {
  const fs::path in = dir_ / "u Raw.bin";
  WriteFile(in, WordBytes({1, 2, 3}));
  const std::string out = (dir_ / "no such folder" / "u.csv").string();
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "all", "-o", out, in.string()}, o, e), kExitFailure);
  EXPECT_EQ(e.str(), "logconvert: cannot create \"" + out + "\": " +
                         platform::SystemReason(platform::kNoSuchFolderCode) + "\n");
}

TEST_F(LogConvertFile, FullDeviceFailsAndIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no always-full device to write into";
#endif
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const fs::path in = dir_ / "f Raw.bin";
  WriteFile(in, RandomRaw(30720 * 4, 7));
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "clear", "--force", "-o", "/dev/full", in.string()}, o, e),
            kExitFailure);
  EXPECT_EQ(e.str(), "logconvert: cannot write \"/dev/full\": No space left on device\n");
  // Only regular files that the converter wrote are removed.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// ------------------------------------------------------------ the program

#ifdef _WIN32
std::string ProgramPath() { return (platform::ThisProgram().parent_path() / "logconvert.exe").string(); }

// cmd.exe's quoting: none of the names here holds a double quote.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

struct ShellResult {
  int exit_code;
  std::string out;
};

// Runs a command line through cmd.exe (wrapped in one more pair of quotes,
// which cmd.exe strips); returns its exit code and standard output, bytes
// unchanged.
ShellResult Shell(const std::string& command) {
  ShellResult r{-1, {}};
  std::fflush(nullptr);
  FILE* p = _popen(("\"" + command + "\"").c_str(), "rb");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.exit_code = _pclose(p);
  return r;
}
#else
std::string ProgramPath() {
  return (platform::ThisProgram().parent_path() / "logconvert").string();
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

struct ShellResult {
  int exit_code;
  std::string out;
};

// Runs a shell command line; returns its exit code and standard output.
ShellResult Shell(const std::string& command) {
  ShellResult r{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
#endif

using LogConvertProgram = TempDir;

// Messages and help as the program prints them: text mode, so on Windows
// every line ends in CR LF. (Converted logs go out in binary mode.)
std::string AsPrinted(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

TEST_F(LogConvertProgram, HelpAndConversion) {
  const std::string bin = ProgramPath();
  ASSERT_TRUE(fs::exists(bin)) << bin;

  const ShellResult help = Shell(Quote(bin) + " --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, AsPrinted(Usage()));

  const fs::path in = dir_ / "20240203_140509 100000 Hz @ 1 Raw.bin";
  const std::string raw = RandomRaw(30720 * 2 + 100, 3);
  WriteFile(in, raw);
  const ShellResult conv = Shell(Quote(bin) + " --format all " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(conv.exit_code, 0) << conv.out;
  EXPECT_TRUE(conv.out.empty()) << conv.out;
  const fs::path out = dir_ / "20240203_140509 100000 Hz @ 1 All.csv";
  EXPECT_TRUE(ReadFile(out) == Expected(logging::kFormatAllChannels, raw, 30720));

  const ShellResult piped =
      Shell(Quote(bin) + " --format clear --buffer-size 0x400 -o - " + Quote(in.string()));
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(piped.out == Expected(logging::kFormatClearAll, raw, 0x400));

  // An existing output: one line on standard error, exit 1, file kept.
  const ShellResult again = Shell(Quote(bin) + " --format all " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, AsPrinted("logconvert: \"" + out.string() + "\" exists; use --force to overwrite it\n"));

  const ShellResult usage = Shell(Quote(bin) + " --format none " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out.rfind("logconvert: unknown format", 0), 0u) << usage.out;
}

TEST_F(LogConvertProgram, PartialOutputRemovedWhenTheFileCannotGrow) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file-size limit (ulimit -f, SIGXFSZ)";
#else
  // A file-size limit of 32 KiB (64 blocks of 512 bytes) makes the writes
  // fail part way; SIGXFSZ is ignored so the write reports the error.
  const std::string bin = ProgramPath();
  const fs::path in = dir_ / "big Raw.bin";
  WriteFile(in, RandomRaw(30720 * 4, 11));
  const fs::path out = dir_ / "big Clear All.txt";
  const ShellResult r = Shell("sh -c " + Quote("trap '' XFSZ; ulimit -f 64; exec " + Quote(bin) +
                                       " --format clear " + Quote(in.string()) + " 2>&1"));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out.rfind("logconvert: cannot write \"" + out.string() + "\": File too large", 0), 0u)
      << r.out;
  EXPECT_FALSE(fs::exists(out));
#endif
}

TEST_F(LogConvertProgram, FileSizeLimitIsReportedWithoutHelpFromTheShell) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file-size limit (ulimit -f, SIGXFSZ)";
#else
  // The same limit, with SIGXFSZ left at its default: the converter must still
  // report the failed write and remove its partial output, not be killed by
  // the signal and leave the partial file behind.
  const std::string bin = ProgramPath();
  const fs::path in = dir_ / "big Raw.bin";
  WriteFile(in, RandomRaw(30720 * 4, 11));
  const fs::path out = dir_ / "big Clear All.txt";
  const ShellResult r = Shell("sh -c " + Quote("ulimit -f 64; exec " + Quote(bin) + " --format clear " +
                                               Quote(in.string()) + " 2>&1"));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out.rfind("logconvert: cannot write \"" + out.string() + "\": File too large", 0), 0u)
      << r.out;
  EXPECT_FALSE(fs::exists(out));
#endif
}

TEST_F(LogConvertProgram, ProgressOnATerminalSurvivesAnInputThatGrows) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal for standard error; Windows consoles are not one";
#else
  // A Raw log that a running logger still writes grows while it is
  // converted: more bytes are read than the size seen at the start. The
  // progress bar (standard error on a terminal, inputs of 64 MiB and more)
  // must cope with more than 100 %.
  const std::string bin = ProgramPath();
  ASSERT_TRUE(fs::exists(bin)) << bin;
  const fs::path in = dir_ / "growing Raw.bin";
  const std::string invalid_words = WordBytes(std::vector<uint32_t>(1 << 18, 0x80000000u));  // 1 MiB
  {
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 64; ++i) f.write(invalid_words.data(), static_cast<std::streamsize>(invalid_words.size()));
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(126);
    dup2(slave, STDERR_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    execl(bin.c_str(), bin.c_str(), "--format", "clear", "--buffer-size", "0x10000", "-o", "-",
          in.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  uint64_t lines = 0;
  bool grown = false;
  std::string terminal;
  bool out_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (out_open && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    char buf[65536];
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) {
        out_open = false;
      } else {
        for (ssize_t k = 0; k < n; ++k) lines += buf[k] == '\n';
      }
      if (!grown) {
        // The header has come, so the converter has taken the input's size.
        // It blocks on the full pipe long before it reaches the end of the
        // input, so these bytes are there when it gets to them: it reads
        // 68 MiB of an input whose size was 64 MiB when it opened it.
        std::ofstream f(in, std::ios::binary | std::ios::app);
        for (int i = 0; i < 4; ++i) {
          f.write(invalid_words.data(), static_cast<std::streamsize>(invalid_words.size()));
        }
        grown = true;
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) terminal.append(buf, static_cast<size_t>(n));
    }
  }
  if (out_open) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(out_pipe[0]);
  close(master);
  EXPECT_FALSE(out_open) << "the converter did not finish within 120 s";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << "; terminal: " << terminal;
  EXPECT_EQ(WEXITSTATUS(status), 0) << terminal;
  // The header line and one line per word of all 68 MiB.
  EXPECT_EQ(lines, 1u + (68u << 20) / 4);
  EXPECT_NE(terminal.find("of 64 MiB"), std::string::npos) << terminal;
#endif
}

}  // namespace
}  // namespace tools
