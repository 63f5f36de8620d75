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
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log_format.h"
#include "logging/render.h"
#include "logging/run_record.h"
#include "logging/volts.h"
#include "platform/log_file.h"
#include "platform/test_support.h"
#include "platform/time_text.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

std::string WordBytes(const std::vector<uint32_t>& words) {
  std::string s;
  for (uint32_t w : words) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(w >> (8 * k)));
  }
  return s;
}

// Random sample words: a scan of 8 channels with full-range counts and a few
// invalid words, plus trailing bytes so the last buffer is partial.
// words, then zero words up to whole buffers of the default size, as a Raw
// log holds.
std::string WholeBuffers(const std::vector<uint32_t>& words) {
  std::string s = WordBytes(words);
  s.resize((s.size() + kDefaultBufferSize - 1) / kDefaultBufferSize * kDefaultBufferSize, '\0');
  return s;
}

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

// RunLogConvert in this process: its exit status and what it wrote.
struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

// RunLogConvert on head, then options (a table row's), then the input.
Outcome ConvertWith(std::vector<std::string> head, const std::vector<std::string>& options, const fs::path& input) {
  head.insert(head.end(), options.begin(), options.end());
  head.push_back(input.string());
  std::ostringstream out, err;
  const int code = RunLogConvert(head, out, err);
  return {code, out.str(), err.str()};
}

// A fresh folder dir_ of each test's own, removed with its contents after.
class TempDir : public ::testing::Test {
 protected:
  // dir_/name, made to hold bytes.
  fs::path MakeFile(const std::string& name, const std::string& bytes) const {
    const fs::path p = dir_ / name;
    platform::WriteWhole(p, bytes);
    return p;
  }
  const platform::TempFolder folder_{"logconvert_test_"};
  const fs::path dir_ = folder_.path();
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
  // Any case.
  EXPECT_EQ(ParseFormatName("Single"), logging::kFormatSingleSample);
  EXPECT_EQ(ParseFormatName("ALL"), logging::kFormatAllChannels);
  EXPECT_EQ(ParseFormatName("Clear"), logging::kFormatClearAll);
  EXPECT_EQ(ParseFormatName("volts"), kFormatVolts);
  EXPECT_EQ(ParseFormatName("VOLTS"), kFormatVolts);
  for (const char* bad : {"", "raw", "none", "clear all", "2", "volt"}) {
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
    platform::WriteWhole(in, raw);
    for (int32_t format :
         {logging::kFormatSingleSample, logging::kFormatAllChannels, logging::kFormatClearAll}) {
      ConvertOptions o;
      o.format = format;
      o.buffer_size = r.buffer_size;
      o.input = in.string();
      o.output = DefaultOutputName(o.input, format);
      const ConvertStats stats = Convert(o);
      const std::string got = platform::ReadWhole(o.output);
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
  platform::WriteWhole(in, WordBytes({0x00000001, 0x00100002, 0x00200003, 0x80000007, 0x00300004}) +
                               std::string("\x01\x02\x03", 3));
  ConvertOptions o;
  o.format = logging::kFormatAllChannels;
  o.buffer_size = 8;
  o.input = in.string();
  o.output = (dir_ / "k All.csv").string();
  Convert(o);
  EXPECT_EQ(platform::ReadWhole(o.output), std::string(logging::Header(logging::kFormatAllChannels)) +
                                               "0,1,2,,,,,,\r\n"
                                               "1,,,3,,,,,\r\n"
                                               "2,INVALID,7\r\n"
                                               "3,,,,4,,,,\r\n");
}

TEST_F(LogConvertFile, RefusesExistingOutputUnlessForced) {
  const fs::path in = dir_ / "r Raw.bin";
  const fs::path out = dir_ / "r Single.csv";
  const std::string raw = WholeBuffers({0x00001234});
  platform::WriteWhole(in, raw);
  platform::WriteWhole(out, "keep me");
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "single", in.string()}, o, e), kExitFailure);
  EXPECT_NE(e.str().find("exists"), std::string::npos) << e.str();
  EXPECT_NE(e.str().find("--force"), std::string::npos) << e.str();
  EXPECT_EQ(platform::ReadWhole(out), "keep me");  // neither emptied nor removed

  std::ostringstream o2, e2;
  EXPECT_EQ(RunLogConvert({"--format", "single", "--force", in.string()}, o2, e2), kExitOk)
      << e2.str();
  EXPECT_EQ(platform::ReadWhole(out), Expected(logging::kFormatSingleSample, raw, kDefaultBufferSize));
}

// An output that a logger holds open for writing (readers allowed) is
// refused, forced or not, and keeps its bytes: the advisory lock on POSIX,
// the system's sharing violation on Windows.
TEST_F(LogConvertFile, RefusesAnOutputALoggerIsWriting) {
  const fs::path in = dir_ / "h Raw.bin";
  const fs::path out = dir_ / "h All.csv";
  platform::WriteWhole(in, WholeBuffers({1, 2, 3}));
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
    EXPECT_EQ(platform::ReadWhole(out), "logging\r\n");
  }
  held.reset();
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--force", "--format", "all", "-o", out.string(), in.string()}, o, e), kExitOk) << e.str();
}

TEST_F(LogConvertFile, RefusesInputAsOutput) {
  const fs::path in = dir_ / "same Raw.bin";
  const std::string raw = WordBytes({1, 2, 3});
  platform::WriteWhole(in, raw);
  const std::string spellings[] = {in.string(), (dir_ / "." / "same Raw.bin").string()};
  for (const std::string& output : spellings) {
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert({"--format", "all", "--force", "-o", output, in.string()}, o, e),
              kExitFailure)
        << output;
    EXPECT_NE(e.str().find("same file"), std::string::npos) << e.str();
    EXPECT_EQ(platform::ReadWhole(in), raw);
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
  platform::WriteWhole(in, WordBytes({1, 2, 3}));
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
  platform::WriteWhole(in, RandomRaw(30720 * 4, 7));
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "clear", "--force", "-o", "/dev/full", in.string()}, o, e),
            kExitFailure);
  EXPECT_EQ(e.str(), "logconvert: cannot write \"/dev/full\": No space left on device\n");
  // Only regular files that the converter wrote are removed.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

#ifdef _WIN32
TEST_F(LogConvertFile, DevicesAndFifosAreWrittenWithoutForce) {
  // Only an existing regular file needs --force. The null device and a named
  // pipe take the text directly: nothing is created beside the output and
  // nothing is renamed.
  const fs::path in = dir_ / "d Raw.bin";
  const std::string raw = RandomRaw(30720 * 2, 5);
  platform::WriteWhole(in, raw);
  std::random_device rd;
  const std::string pipe = "\\\\.\\pipe\\logconvert_test_" + std::to_string(rd()) + "_" + std::to_string(rd());
  struct Row {
    std::string output;
    bool force;
  };
  const Row rows[] = {{"NUL", false}, {"NUL", true}, {pipe, false}, {pipe, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.output + (r.force ? " --force" : ""));
    // The pipe listens before the converter runs; the reader takes the text
    // until the converter closes its end.
    std::string got;
    std::thread reader;
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED listen{};
    if (r.output == pipe) {
      server = CreateNamedPipeW(platform::win32::Widen(pipe).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
      ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
      event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      listen.hEvent = event;
      const bool connected = ConnectNamedPipe(server, &listen) != 0;
      const DWORD code = GetLastError();
      ASSERT_TRUE(!connected && (code == ERROR_IO_PENDING || code == ERROR_PIPE_CONNECTED)) << code;
      reader = std::thread([&, code] {
        DWORD n = 0;
        if (code == ERROR_IO_PENDING && !GetOverlappedResult(server, &listen, &n, TRUE)) return;
        char buf[65536];
        for (;;) {
          OVERLAPPED read{};
          read.hEvent = event;
          ResetEvent(event);
          if (!::ReadFile(server, buf, sizeof buf, nullptr, &read) && GetLastError() != ERROR_IO_PENDING) break;
          if (!GetOverlappedResult(server, &read, &n, TRUE) || n == 0) break;
          got.append(buf, n);
        }
      });
    }
    std::vector<std::string> args = {"--format", "single", "-o", r.output, in.string()};
    if (r.force) args.insert(args.begin(), "--force");
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert(args, o, e), kExitOk) << e.str();
    EXPECT_EQ(e.str(), "");
    if (reader.joinable()) {
      // Should the converter never have opened the pipe, the reader still
      // waits for a client: one that connects and leaves at once ends that
      // wait. (The pipe has one instance, so this fails harmlessly once the
      // converter has connected.)
      const HANDLE poke = CreateFileW(platform::win32::Widen(pipe).c_str(), GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
      if (poke != INVALID_HANDLE_VALUE) CloseHandle(poke);
      reader.join();
      CloseHandle(server);
      CloseHandle(event);
      EXPECT_TRUE(got == Expected(logging::kFormatSingleSample, raw, kDefaultBufferSize)) << got.size();
    }
    EXPECT_EQ(platform::FolderEntries(dir_), std::vector<std::string>{"d Raw.bin"});
  }
}
#else
TEST_F(LogConvertFile, DevicesAndFifosAreWrittenWithoutForce) {
  // Only an existing regular file needs --force. A device or FIFO takes the
  // text directly: nothing is created beside it and nothing is renamed.
  const fs::path in = dir_ / "d Raw.bin";
  const std::string raw = RandomRaw(30720 * 2, 5);
  platform::WriteWhole(in, raw);
  const fs::path fifo = dir_ / "reader.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string output;
    bool force;
  };
  const Row rows[] = {
      {"/dev/null", false}, {"/dev/null", true}, {fifo.string(), false}, {fifo.string(), true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.output + (r.force ? " --force" : ""));
    // The read end is open before the converter runs, so its opening never
    // blocks; the reader drains the FIFO until the converter closes it (or,
    // should it never open it, until the converter has returned).
    std::string got;
    std::thread reader;
    std::atomic<bool> returned{false};
    int read_end = -1;
    if (r.output == fifo.string()) {
      read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(read_end, 0);
      reader = std::thread([&] {
        for (;;) {
          pollfd p = {read_end, POLLIN, 0};
          poll(&p, 1, 20);
          if (p.revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            const ssize_t n = read(read_end, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n == 0) break;
          } else if (returned.load()) {
            break;
          }
        }
      });
    }
    std::vector<std::string> args = {"--format", "single", "-o", r.output, in.string()};
    if (r.force) args.insert(args.begin(), "--force");
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert(args, o, e), kExitOk) << e.str();
    returned.store(true);
    EXPECT_EQ(e.str(), "");
    if (reader.joinable()) {
      reader.join();
      close(read_end);
      EXPECT_TRUE(got == Expected(logging::kFormatSingleSample, raw, kDefaultBufferSize))
          << got.size();
      EXPECT_TRUE(fs::is_fifo(fifo));
    } else {
      EXPECT_TRUE(fs::is_character_file(r.output));
    }
    EXPECT_EQ(platform::FolderEntries(dir_), (std::vector<std::string>{"d Raw.bin", "reader.fifo"}));
  }
}
#endif

TEST_F(LogConvertFile, LinkedOutputReplacesTheFileItNames) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows that a test run does not have";
#else
  const fs::path in = dir_ / "l Raw.bin";
  const std::string raw = WholeBuffers({0x00001234, 0x00100001});
  platform::WriteWhole(in, raw);
  const fs::path real = dir_ / "real.csv";
  const fs::path link = dir_ / "link.csv";
  const fs::path dangling = dir_ / "dangling.csv";
  platform::WriteWhole(real, "old");
  fs::create_symlink(real.filename(), link);
  fs::create_symlink("nowhere.csv", dangling);
  struct Row {
    fs::path output;
    bool force;
    int exit_code;
  };
  const Row rows[] = {
      {link, false, kExitFailure},      // the name exists
      {dangling, false, kExitFailure},  // a link to nothing is a name that exists
      {link, true, kExitOk},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.output.string() + (r.force ? " --force" : ""));
    std::vector<std::string> args = {"--format", "all", "-o", r.output.string(), in.string()};
    if (r.force) args.push_back("--force");
    std::ostringstream o, e;
    EXPECT_EQ(RunLogConvert(args, o, e), r.exit_code) << e.str();
    if (r.exit_code != kExitOk) {
      EXPECT_NE(e.str().find("exists; use --force"), std::string::npos) << e.str();
    }
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(platform::ReadWhole(real), Expected(logging::kFormatAllChannels, raw, kDefaultBufferSize));
  EXPECT_EQ(platform::FolderEntries(dir_),
            (std::vector<std::string>{"dangling.csv", "l Raw.bin", "link.csv", "real.csv"}));
#endif
}

TEST_F(LogConvertFile, ReplacedOutputKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps access rights in ACLs, not in the permission bits this test sets and reads";
#else
  const fs::path in = dir_ / "p Raw.bin";
  platform::WriteWhole(in, WholeBuffers({1, 2}));
  const fs::path out = dir_ / "p.csv";
  platform::WriteWhole(out, "old");
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::ostringstream o, e;
  EXPECT_EQ(RunLogConvert({"--format", "all", "--force", "-o", out.string(), in.string()}, o, e),
            kExitOk)
      << e.str();
  EXPECT_EQ(fs::status(out).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_NE(platform::ReadWhole(out), "old");
#endif
}

// ------------------------------------------------------------ the program

// A word of a command line quoted for the shell that Shell() runs: cmd.exe's
// double quotes (none of the names here holds one), or sh's single quotes.
std::string Quote(const std::string& s) {
#ifdef _WIN32
  return "\"" + s + "\"";
#else
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
#endif
}

struct ShellResult {
  int exit_code;
  std::string out;
};

// Runs a command line through the system's shell (cmd.exe: wrapped in one
// more pair of quotes, which it strips); returns its exit code and its
// standard output, bytes unchanged.
ShellResult Shell(const std::string& command) {
  ShellResult r{-1, {}};
#ifdef _WIN32
  std::fflush(nullptr);
  FILE* p = _popen(("\"" + command + "\"").c_str(), "rb");
#else
  FILE* p = popen(command.c_str(), "r");
#endif
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
#ifdef _WIN32
  r.exit_code = _pclose(p);
#else
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return r;
}

// The built logconvert beside the test program, in bin_; a test fails at its
// start when it is not there.
class LogConvertProgram : public TempDir {
 protected:
  void SetUp() override {
#ifdef _WIN32
    bin_ = (platform::ThisProgram().parent_path() / "logconvert.exe").string();
#else
    bin_ = (platform::ThisProgram().parent_path() / "logconvert").string();
#endif
    ASSERT_TRUE(fs::exists(bin_)) << bin_;
  }
  // The program run by the shell with options (quoted as the shell needs
  // them) after its name.
  ShellResult Run(const std::string& options) const { return Shell(Quote(bin_) + " " + options); }
#ifndef _WIN32
  // The same, run by sh under a file-size limit of 32 KiB (64 blocks of 512
  // bytes), its standard error into its standard output. With ignore_xfsz sh
  // ignores SIGXFSZ first, so that the program starts with it ignored.
  ShellResult RunUnderFileSizeLimit(bool ignore_xfsz, const std::string& options) const {
    return Shell("sh -c " + Quote(std::string(ignore_xfsz ? "trap '' XFSZ; " : "") + "ulimit -f 64; exec " +
                                  Quote(bin_) + " " + options + " 2>&1"));
  }
#endif
  std::string bin_;
};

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
  const ShellResult help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, AsPrinted(Usage()));

  const std::string raw = RandomRaw(30720 * 2, 3);
  const fs::path in = MakeFile("20240203_140509 100000 Hz @ 1 Raw.bin", raw);
  const ShellResult conv = Run("--format all " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(conv.exit_code, 0) << conv.out;
  const fs::path out = dir_ / "20240203_140509 100000 Hz @ 1 All.csv";
  // The derived name is said once the output is whole.
  EXPECT_EQ(conv.out, AsPrinted("logconvert: wrote \"" + out.string() + "\"\n"));
  EXPECT_TRUE(platform::ReadWhole(out) == Expected(logging::kFormatAllChannels, raw, 30720));

  const ShellResult piped = Run("--format clear --buffer-size 0x400 -o - " + Quote(in.string()));
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(piped.out == Expected(logging::kFormatClearAll, raw, 0x400));

  // An existing output: one line on standard error, exit 1, file kept.
  const ShellResult again = Run("--format all " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, AsPrinted("logconvert: \"" + out.string() + "\" exists; use --force to overwrite it\n"));

  const ShellResult usage = Run("--format none " + Quote(in.string()) + " 2>&1");
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out.rfind("logconvert: unknown format", 0), 0u) << usage.out;
}

// A file-size limit makes the writes fail part way. Whether SIGXFSZ is
// ignored (by the shell, so the write reports the error) or left at its
// default, the converter reports the failed write and removes its partial
// output: it is not killed by the signal, leaving the partial file behind.
TEST_F(LogConvertProgram, PartialOutputRemovedWhenTheFileCannotGrow) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file-size limit (ulimit -f, SIGXFSZ)";
#else
  const fs::path in = MakeFile("big Raw.bin", RandomRaw(30720 * 4, 11));
  const fs::path out = dir_ / "big Clear All.txt";
  for (const bool ignore_xfsz : {true, false}) {
    SCOPED_TRACE(ignore_xfsz ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    const ShellResult r = RunUnderFileSizeLimit(ignore_xfsz, "--format clear " + Quote(in.string()));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.rfind("logconvert: cannot write \"" + out.string() + "\": File too large", 0), 0u)
        << r.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(platform::FolderEntries(dir_), std::vector<std::string>{"big Raw.bin"});  // no temporary file either
  }
#endif
}

TEST_F(LogConvertProgram, FailedOverwriteLeavesTheOldOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "needs writes that fail part way; Windows has no per-process file-size limit (ulimit -f)";
#else
  // --force over an existing output whose conversion fails part way: the old
  // file stays as it was, and nothing else is left beside it.
  const fs::path in = MakeFile("big Raw.bin", RandomRaw(30720 * 4, 11));
  const fs::path out = MakeFile("big Clear All.txt", "old text\r\n");
  const ShellResult r = RunUnderFileSizeLimit(false, "--format clear --force " + Quote(in.string()));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("File too large"), std::string::npos) << r.out;
  EXPECT_EQ(platform::ReadWhole(out), "old text\r\n");
  EXPECT_EQ(platform::FolderEntries(dir_), (std::vector<std::string>{"big Clear All.txt", "big Raw.bin"}));
#endif
}

TEST_F(LogConvertProgram, ClosedStandardStreams) {
#ifdef _WIN32
  GTEST_SKIP() << "cmd.exe cannot start a program with its standard streams closed (sh's >&-, <&-)";
#else
  // The program started without some of its standard streams: its own files
  // never take their places, so standard output is never mistaken for the
  // input and no message lands in an output file.
  const std::string raw = RandomRaw(30720 * 2, 9);
  const fs::path in = MakeFile("s Raw.bin", raw);
  const fs::path named = dir_ / "named.csv";
  const fs::path derived = dir_ / "s All.csv";
  const std::string want = Expected(logging::kFormatAllChannels, raw, kDefaultBufferSize);
  struct Row {
    const char* options;      // after "--format all"
    const char* redirection;  // applied after standard error goes to the pipe
    int exit_code;
    std::string message;        // standard error
    const fs::path* output;     // the file that must hold the text, or null
  };
  const Row rows[] = {
      {"-o -", ">&-", 1, "logconvert: cannot write \"standard output\": Bad file descriptor\n",
       nullptr},
      {"-o -", "<&- >&-", 1,
       "logconvert: cannot write \"standard output\": Bad file descriptor\n", nullptr},
      {"-o named.csv", ">&-", 0, "", &named},
      {"", ">&-", 0, "logconvert: wrote \"" + derived.string() + "\"\n", &derived},
      {"-o named.csv", "<&- >&-", 0, "", &named},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.options) + " " + r.redirection);
    const std::string command = "cd " + Quote(dir_.string()) + " && exec " + Quote(bin_) +
                                " --format all " + r.options + " " + Quote(in.string()) +
                                " 2>&1 " + r.redirection;
    const ShellResult result = Shell(command);
    EXPECT_EQ(result.exit_code, r.exit_code) << result.out;
    EXPECT_EQ(result.out, r.message);
    std::vector<std::string> names = {"s Raw.bin"};
    if (r.output) {
      EXPECT_TRUE(platform::ReadWhole(*r.output) == want) << r.output->string();
      names.push_back(r.output->filename().string());
      std::sort(names.begin(), names.end());
    }
    EXPECT_EQ(platform::FolderEntries(dir_), names);
    if (r.output) fs::remove(*r.output);
  }
  // Standard error closed as well: a message has nowhere to go, but the
  // output must hold the text and nothing else.
  const ShellResult quiet = Shell("exec " + Quote(bin_) + " --format all -o " +
                                  Quote(named.string()) + " " + Quote(in.string()) +
                                  " <&- >&- 2>&-");
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_TRUE(platform::ReadWhole(named) == want);
#endif
}

#ifndef _WIN32
// The built program as a child process: args after its name, its standard
// output and error onto out and err where they are not -1, no signal blocked
// and SIGINT, SIGTERM, SIGHUP (and SIGPIPE) at their defaults, whatever the
// test runner does with them. Killed at destruction unless waited for.
class ProgramChild {
 public:
  ProgramChild(const std::string& bin, const std::vector<std::string>& args, int out = -1, int err = -1) {
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    platform::DefaultSignalsForChild(&attributes);
    if (posix_spawn(&pid_, bin.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramChild() {
    if (Started() && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (Started()) kill(pid_, sig);
  }
  // Its wait status once it has ended; none when it could not be waited for.
  std::optional<int> Wait() {
    int status = 0;
    const bool ended = Started() && waitpid(pid_, &status, 0) == pid_;
    waited_ = true;
    return ended ? std::optional<int>(status) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Runs the program on a FIFO (the caller's) that the test feeds, so that the
// conversion is caught part way: the program has converted what it was given
// and waits for more.
class SlowInput {
 public:
  SlowInput(const std::string& bin, const fs::path& fifo, const std::vector<std::string>& args)
      : program_(bin, args) {
    // The write end opens once the program has opened the read end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program_.Started() && std::chrono::steady_clock::now() < deadline) {
      fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0 || errno != ENXIO) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd_ >= 0) fcntl(fd_, F_SETFL, 0);
  }
  ~SlowInput() { CloseInput(); }  // before the program is killed
  bool Started() const { return fd_ >= 0; }
  void Feed(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void CloseInput() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ProgramChild& program() { return program_; }

 private:
  ProgramChild program_;
  int fd_ = -1;
};

// Waits up to 20 s for a file in dir, other than the given names, to hold
// exactly size bytes; returns its name or "".
std::string AwaitOtherFile(const fs::path& dir, const std::vector<std::string>& known, size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : platform::FolderEntries(dir)) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::error_code ec;
      if (fs::file_size(dir / name, ec) == size && !ec) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}
#endif

TEST_F(LogConvertProgram, InterruptLeavesNoPartialOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a FIFO fed part way and a signal sent to the program (posix_spawn, mkfifo, kill)";
#else
  // Part way through, the text so far is in a temporary file beside the
  // output and the output's name still shows the old file (or nothing). An
  // interrupt removes the temporary file and ends the program by the signal;
  // a conversion that finishes renames the whole text into place.
  const fs::path fifo = dir_ / "slow Raw.bin";
  const fs::path out = dir_ / "slow All.csv";
  const std::string first = RandomRaw(64, 1);  // 8 buffers of 8 bytes
  const std::string rest = RandomRaw(64, 2);
  struct Row {
    int sig;  // 0: the input ends and the conversion finishes
    bool existing;
  };
  const Row rows[] = {{SIGTERM, false}, {SIGTERM, true}, {SIGINT, false},
                      {SIGINT, true},   {SIGHUP, true},  {0, false},
                      {0, true}};
  const std::string old_text = "old text\r\n";
  for (const Row& r : rows) {
    SCOPED_TRACE("signal " + std::to_string(r.sig) + (r.existing ? ", over an existing output" : ""));
    fs::remove(out);
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (r.existing) platform::WriteWhole(out, old_text);
    std::vector<std::string> args = {"--format", "all", "--buffer-size", "8"};
    if (r.existing) args.push_back("--force");
    args.push_back(fifo.string());
    SlowInput run(bin_, fifo, args);
    ASSERT_TRUE(run.Started());
    run.Feed(first);
    std::vector<std::string> known = {fifo.filename().string(), out.filename().string()};
    const std::string temp =
        AwaitOtherFile(dir_, known, Expected(logging::kFormatAllChannels, first, 8).size());
    ASSERT_NE(temp, "") << "no partial text beside the output";
    EXPECT_EQ(fs::exists(out), r.existing);
    if (r.existing) {
      EXPECT_EQ(platform::ReadWhole(out), old_text);
    }
    if (r.sig != 0) {
      run.program().Signal(r.sig);
      const std::optional<int> status = run.program().Wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == r.sig) << "status " << *status;
      EXPECT_EQ(fs::exists(out), r.existing);
      if (r.existing) {
        EXPECT_EQ(platform::ReadWhole(out), old_text);
      }
    } else {
      run.Feed(rest);
      run.CloseInput();
      const std::optional<int> status = run.program().Wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
      EXPECT_TRUE(platform::ReadWhole(out) == Expected(logging::kFormatAllChannels, first + rest, 8));
    }
    std::vector<std::string> names = {fifo.filename().string()};
    if (r.existing || r.sig == 0) names.push_back(out.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(platform::FolderEntries(dir_), names);
  }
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
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  int out_pipe[2];
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  ProgramChild child(bin_, {"--format", "clear", "--buffer-size", "0x10000", "-o", "-", in.string()}, out_pipe[1],
                     slave);
  close(out_pipe[1]);
  close(slave);
  ASSERT_TRUE(child.Started());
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
  if (out_open) child.Signal(SIGKILL);
  const std::optional<int> status = child.Wait();
  close(out_pipe[0]);
  close(master);
  ASSERT_TRUE(status);
  EXPECT_FALSE(out_open) << "the converter did not finish within 120 s";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0)
                                  << "; terminal: " << terminal;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << terminal;
  // The header line and one line per word of all 68 MiB.
  EXPECT_EQ(lines, 1u + (68u << 20) / 4);
  EXPECT_NE(terminal.find("of 64 MiB"), std::string::npos) << terminal;
#endif
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// ------------------------------------------------------------ what a Raw log needs

// Where the buffer size is likely not the run's (the default guess, or
// digits that fit when read as hex), an input that ends inside a buffer is
// refused with the hint; elsewhere it is converted (see the cut logs below).
TEST_F(LogConvertFile, InputOfPartBuffersIsRefusedWithTheLikelySize) {
  struct Row {
    const char* what;
    size_t bytes;
    std::vector<std::string> options;
    bool record;  // a record beside the input, 0x7800-byte buffers
    int exit_code;
    std::string message;  // a part of standard error
    bool refused;
  };
  const Row rows[] = {
      {"the window's hex read as decimal", 0x7800 * 3, {"--buffer-size", "7800"}, false, kExitFailure,
       "holds 92160 bytes, not a whole number of 7800-byte buffers, as a Raw log does (7800 was read as decimal; "
       "0x7800 fits: the window shows DMADataSize in hex)",
       true},
      {"the window's hex read as decimal, over the record", 0x7800 * 3, {"--buffer-size", "7800"}, true,
       kExitFailure,
       "holds 92160 bytes, not a whole number of 7800-byte buffers, as a Raw log does (7800 was read as decimal; "
       "0x7800 fits: the window shows DMADataSize in hex)",
       true},
      {"no size given and the default does not fit", 1000, {}, false, kExitFailure,
       "holds 1000 bytes, not a whole number of 30720-byte buffers, as a Raw log does (give the run's DMADataSize "
       "with --buffer-size, in hex as 0x...)",
       true},
      {"a given size that fits nothing: a cut log", 100, {"--buffer-size", "0x40"}, false, kExitOk,
       "logconvert: warning: \"" + (dir_ / "p Raw.bin").string() +
           "\" was cut: its last 36 bytes are not a whole 64-byte buffer; they are converted as a shorter last "
           "buffer\n",
       false},
      {"whole buffers", 0x7800 * 3, {"--buffer-size", "0x7800"}, false, kExitOk, "", false},
      {"an empty log", 0, {}, false, kExitOk,
       "logconvert: warning: \"" + (dir_ / "p Raw.bin").string() + "\" holds no buffer: it is empty\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path in = dir_ / "p Raw.bin";
    const std::string raw = RandomRaw(r.bytes, 1);
    platform::WriteWhole(in, raw);
    fs::remove(in.string() + ".json");
    if (r.record) {
      platform::WriteWhole(in.string() + ".json",
                           R"({"dma_data_size": 30720, "channels": 8, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 8000})");
    }
    const Outcome result = ConvertWith({"--format", "all", "--force", "-o", (dir_ / "p.csv").string()}, r.options, in);
    EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
    if (r.refused) {
      EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(dir_ / "p.csv"));
    } else {
      EXPECT_EQ(result.err, r.message);
      const uint32_t size = r.options.empty() ? kDefaultBufferSize : ParseBufferSize(r.options[1]);
      EXPECT_TRUE(platform::ReadWhole(dir_ / "p.csv") == Expected(logging::kFormatAllChannels, raw, size));
    }
    fs::remove(dir_ / "p.csv");
  }
}

// The conversion of the whole buffers, then the tail's whole words rendered
// as a shorter last buffer with the same render state.
std::string CutExpected(int32_t format, const std::string& raw, uint32_t buffer_size) {
  const size_t whole = raw.size() / buffer_size * buffer_size;
  std::string want(logging::Header(format));
  logging::LogRenderState state;
  std::string text;
  for (size_t off = 0; off < whole; off += buffer_size) {
    logging::RenderBuffer(state, text, format, raw.data() + off, buffer_size);
    want += text;
  }
  const std::string tail_words = raw.substr(whole, (raw.size() - whole) / 4 * 4);
  logging::RenderBuffer(state, text, format, tail_words.data(), static_cast<uint32_t>(tail_words.size()));
  return want + text;
}

// Volts of the words: scans are kept whole across buffer ends, so a
// shorter last buffer only adds its words.
std::string VoltsOf(const std::string& raw, uint32_t channels, double full_scale, double rate_hz) {
  const double per_channel = rate_hz / channels;
  std::string text = logging::VoltsHeader(channels);
  logging::ScanAssembler scans({channels, full_scale, per_channel});
  const auto emit = [&](const logging::Scan& scan) { logging::AppendVoltsRow(scan, per_channel, text); };
  scans.Feed(raw.data(), raw.size() / 4 * 4, emit);
  scans.Finish(emit);
  return text;
}

// A log that ends in part of a buffer (a kill, a full disk, a file-size
// limit), with a buffer size that is to be trusted: the record's, or one
// given that has no likelier reading. Every whole buffer is converted, the
// tail's whole words as a shorter last buffer, one warning says so, exit 0.
TEST_F(LogConvertFile, ACutLogIsConvertedWithItsTailAsAShorterLastBuffer) {
  struct Row {
    const char* what;
    uint32_t buffer_size;  // the run's
    size_t buffers;        // whole ones
    size_t tail;           // bytes after them
    bool record;           // beside the input, with the run's buffer size
    std::vector<std::string> options;
    const char* format;
    std::string tail_words;  // the warning's end
    std::string other_warning = {};
  };
  const std::string shorter = "they are converted as a shorter last buffer";
  const Row rows[] = {
      {"the record's size, 30720-byte buffers", 30720, 5, 24576, true, {}, "all", shorter},
      {"the record's size, two stray bytes", 0x400, 7, 10, true, {}, "single",
       "their 2 whole words are converted as a shorter last buffer, the 2 bytes after them left out"},
      {"the record's size, one word and three bytes", 0x400, 2, 7, true, {}, "all",
       "their 1 whole word is converted as a shorter last buffer, the 3 bytes after it left out"},
      {"the record's size, no whole word", 0x400, 3, 2, true, {}, "clear",
       "they hold no whole word and are left out"},
      {"the record's size, less than one buffer", 0x400, 0, 404, true, {}, "all", shorter},
      {"the record's size, volts", 0x400, 4, 600, true, {}, "volts", shorter},
      {"a hex size given", 0x400, 6, 100, false, {"--buffer-size", "0x400"}, "all", shorter},
      {"a decimal size whose hex reading fits nothing", 1024, 6, 100, false, {"--buffer-size", "1024"}, "clear",
       shorter},
      {"a size given over the record's", 0x200, 9, 8, true, {"--buffer-size", "0x200"}, "all", shorter,
       "logconvert: warning: --buffer-size 0x200 differs from the run's record (1024); using 0x200\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path in = dir_ / "20240203_140509 100000 Hz @ 1 Raw.bin";
    const std::string raw = RandomRaw(r.buffers * r.buffer_size + r.tail, static_cast<uint32_t>(r.tail));
    platform::WriteWhole(in, raw);
    fs::remove(in.string() + ".json");
    if (r.record) {
      const uint32_t recorded = r.other_warning.empty() ? r.buffer_size : 1024;
      platform::WriteWhole(in.string() + ".json",
                           "{\"dma_data_size\": " + std::to_string(recorded) +
                               ", \"channels\": 3, \"range\": {\"index\": 2, \"full_scale_volts\": 2.5},"
                               " \"rate_hz\": 30000, \"log_format\": {\"code\": 1, \"name\": \"Raw\"}}");
    }
    const fs::path out = dir_ / "cut.out";
    const Outcome result = ConvertWith({"--format", r.format, "-o", out.string()}, r.options, in);
    EXPECT_EQ(result.exit_code, kExitOk) << result.err;
    EXPECT_EQ(result.err, r.other_warning + "logconvert: warning: \"" + in.string() + "\" was cut: its last " +
                             std::to_string(r.tail) + " bytes are not a whole " + std::to_string(r.buffer_size) +
                             "-byte buffer; " + r.tail_words + "\n");
    const std::string want = std::string(r.format) == "volts"
                                 ? VoltsOf(raw, 3, 2.5, 30000)
                                 : CutExpected(ParseFormatName(r.format), raw, r.buffer_size);
    const std::string got = platform::ReadWhole(out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    fs::remove(out);
  }
}

// A text log is not a Raw log whatever its size: refused as what it is,
// before any buffer size is looked at, and nothing is written.
TEST_F(LogConvertFile, ATextLogIsRefusedAsOneWhateverItsSize) {
  // Lines after the header, as the logger renders them.
  const auto text_log = [](int32_t format, size_t bytes, bool lf) {
    logging::LogRenderState state;
    std::string text;
    const std::string raw = RandomRaw(32768, 9);
    logging::RenderBuffer(state, text, format, raw.data(), static_cast<uint32_t>(raw.size()));
    std::string log = std::string(logging::Header(format)) + text;
    if (lf) log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    log.resize(bytes);
    return log;
  };
  struct Row {
    const char* what;
    int32_t format;
    size_t bytes;
    bool lf;  // line ends converted to LF by some tool
    std::vector<std::string> options;
    bool record;
  };
  const Row rows[] = {
      {"whole buffers of the size given", logging::kFormatSingleSample, 4096, false, {"--buffer-size", "0x400"}, false},
      {"whole buffers of the default size", logging::kFormatAllChannels, 30720, false, {}, false},
      {"its own record beside it", logging::kFormatClearAll, 5000, false, {}, true},
      {"a part buffer of the default size", logging::kFormatAllChannels, 1001, false, {}, false},
      {"LF line ends", logging::kFormatSingleSample, 4000, true, {"--buffer-size", "4"}, false},
      {"the header alone", logging::kFormatClearAll, 50, false, {"--buffer-size", "0x4"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path in = dir_ / ("t" + std::string(logging::FileNameEnding(r.format)));
    platform::WriteWhole(in, text_log(r.format, r.bytes, r.lf));
    if (r.record) {
      logging::RunDescription run;
      run.channels = 8;
      run.range_index = 1;
      run.rate_hz = 100000;
      run.dma_data_size = 0x7800;
      run.log_format = r.format;
      logging::RunRecord record(run);
      ASSERT_EQ(record.LogCreated(in.string()), "");
    }
    const fs::path out = dir_ / "t.out";
    const Outcome result = ConvertWith({"--format", "all", "-o", out.string()}, r.options, in);
    EXPECT_EQ(result.exit_code, kExitFailure);
    EXPECT_EQ(result.err, "logconvert: \"" + in.string() + "\" is a text log (" +
                             std::string(logging::FormatName(r.format)) +
                             "), not a Raw log: its first line is that format's header\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(platform::FolderEntries(dir_).size(), r.record ? 2u : 1u) << "nothing left beside the input";
    fs::remove(in);
    fs::remove(in.string() + ".json");
  }
}

// A record that is there but cannot be used is refused with one line naming
// the field (or why it cannot be read), exit 1, nothing written.
TEST_F(LogConvertFile, ABadRecordIsRefusedNamingTheField) {
  const nlohmann::json good = nlohmann::json::parse(
      R"({"record_version": 1, "complete": true, "log_format": {"code": 1, "name": "Raw"},)"
      R"( "range": {"index": 1, "full_scale_volts": 5.0}, "channels": 8, "rate_hz": 8000, "dma_data_size": 1024})");
  struct Row {
    std::string pointer;  // the field changed ("" for the good record)
    nlohmann::json value;  // null with remove: the field taken out
    bool remove;
    std::string why;
  };
  const std::string buffer = "; it must be a multiple of 4 from 4 to 16777216 (bytes per buffer)";
  const std::string count = "; it must be a whole number from 1 to 8";
  const std::string code = "; it must be a range code from 0 to 6";
  const std::string volts = "; it must be a number of volts above 0";
  const std::string rate = "; it must be a number of conversions per second above 0";
  const Row rows[] = {
      {"/dma_data_size", 0, false, "\"dma_data_size\" is 0" + buffer},
      {"/dma_data_size", 6, false, "\"dma_data_size\" is 6" + buffer},
      {"/dma_data_size", 16777220, false, "\"dma_data_size\" is 16777220" + buffer},
      {"/dma_data_size", -1024, false, "\"dma_data_size\" is -1024" + buffer},
      {"/dma_data_size", 1024.0, false, "\"dma_data_size\" is 1024.0" + buffer},
      {"/dma_data_size", "1024", false, "\"dma_data_size\" is \"1024\"" + buffer},
      {"/dma_data_size", nullptr, true, "\"dma_data_size\" is missing" + buffer},
      {"/dma_data_size", nlohmann::json::parse("18446744073709551615"), false,
       "\"dma_data_size\" is 18446744073709551615" + buffer},
      {"/channels", 0, false, "\"channels\" is 0" + count},
      {"/channels", -1, false, "\"channels\" is -1" + count},
      {"/channels", 9, false, "\"channels\" is 9" + count},
      {"/channels", true, false, "\"channels\" is true" + count},
      {"/channels", "8", false, "\"channels\" is \"8\"" + count},
      {"/channels", nullptr, true, "\"channels\" is missing" + count},
      {"/range", 1, false, "\"range\" is 1; it must be an object with \"index\" and \"full_scale_volts\""},
      {"/range", nullptr, true, "\"range\" is missing; it must be an object with \"index\" and \"full_scale_volts\""},
      {"/range/index", 7, false, "\"range.index\" is 7" + code},
      {"/range/index", -1, false, "\"range.index\" is -1" + code},
      {"/range/index", nullptr, true, "\"range.index\" is missing" + code},
      {"/range/full_scale_volts", 0, false, "\"range.full_scale_volts\" is 0" + volts},
      {"/range/full_scale_volts", "5", false, "\"range.full_scale_volts\" is \"5\"" + volts},
      {"/range/full_scale_volts", nullptr, true, "\"range.full_scale_volts\" is missing" + volts},
      {"/rate_hz", 0, false, "\"rate_hz\" is 0" + rate},
      {"/rate_hz", -8000.5, false, "\"rate_hz\" is -8000.5" + rate},
      {"/rate_hz", "8000", false, "\"rate_hz\" is \"8000\"" + rate},
      {"/rate_hz", nullptr, true, "\"rate_hz\" is missing" + rate},
      {"/log_format", "Raw", false, "\"log_format\" is \"Raw\"; it must be an object with \"code\""},
      {"/log_format/code", 5, false, "\"log_format.code\" is 5; it must be a format code from 1 to 4"},
      {"/log_format/code", nullptr, true, "\"log_format.code\" is missing; it must be a format code from 1 to 4"},
      {"/complete", "yes", false, "\"complete\" is \"yes\"; it must be true or false"},
      {"/channels", std::string(100, 'x'), false,
       "\"channels\" is \"" + std::string(39, 'x') + "...; it must be a whole number from 1 to 8"},
  };
  const fs::path in = dir_ / "b Raw.bin";
  platform::WriteWhole(in, RandomRaw(1024 * 3, 5));
  const fs::path out = dir_ / "b.out";
  const auto run = [&](const std::string& format) {
    std::ostringstream cout, err;
    const int code = RunLogConvert({"--format", format, "-o", out.string(), in.string()}, cout, err);
    return std::make_pair(code, err.str());
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pointer + " " + r.value.dump());
    nlohmann::json j = good;
    const nlohmann::json::json_pointer at(r.pointer);
    if (r.remove) {
      j[at.parent_pointer()].erase(at.back());
    } else {
      j[at] = r.value;
    }
    platform::WriteWhole(in.string() + ".json", j.dump(2));
    for (const std::string format : {"all", "volts"}) {
      const auto [code, err] = run(format);
      EXPECT_EQ(code, kExitFailure) << format;
      EXPECT_EQ(err, "logconvert: cannot use the run's record \"" + in.string() + ".json\": " + r.why + "\n");
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // Not JSON, or not an object.
  for (const std::string text : {"{\"dma_data_size\": 1024", "[1024, 8]", "", "1024"}) {
    platform::WriteWhole(in.string() + ".json", text);
    const auto [code, err] = run("all");
    EXPECT_EQ(code, kExitFailure) << text;
    EXPECT_EQ(err, "logconvert: cannot use the run's record \"" + in.string() + ".json\": not JSON\n");
  }
  // A folder where the record should be.
  fs::remove(in.string() + ".json");
  fs::create_directory(in.string() + ".json");
  {
    const auto [code, err] = run("all");
    EXPECT_EQ(code, kExitFailure);
    EXPECT_EQ(err, "logconvert: cannot use the run's record \"" + in.string() + ".json\": it is a folder, not a file\n");
    EXPECT_FALSE(fs::exists(out));
  }
  fs::remove(in.string() + ".json");
  // The good record, and one whose full scale is null (read as its range
  // code's), are used.
  for (const nlohmann::json& fs_value : {nlohmann::json(5.0), nlohmann::json(nullptr)}) {
    nlohmann::json j = good;
    j["range"]["full_scale_volts"] = fs_value;
    platform::WriteWhole(in.string() + ".json", j.dump());
    const auto [code, err] = run("volts");
    EXPECT_EQ(code, kExitOk) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(platform::ReadWhole(out) == VoltsOf(platform::ReadWhole(in), 8, 5.0, 8000));
    fs::remove(out);
  }
}

TEST_F(LogConvertFile, TheRecordGivesTheBufferSizeAndVoltsTheirLayout) {
  const fs::path in = dir_ / "r Raw.bin";
  const std::string raw = RandomRaw(0x100 * 5, 4);
  platform::WriteWhole(in, raw);
  platform::WriteWhole(in.string() + ".json",
                       R"({"dma_data_size": 256, "channels": 8, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 8000})");
  struct Row {
    std::vector<std::string> options;
    int exit_code;
    std::string err;
  };
  const Row rows[] = {
      {{"--format", "all"}, kExitOk, ""},
      {{"--format", "all", "--buffer-size", "0x100"}, kExitOk, ""},
      {{"--format", "all", "--buffer-size", "0x80"}, kExitOk,
       "logconvert: warning: --buffer-size 0x80 differs from the run's record (256); using 0x80\n"},
      {{"--format", "volts"}, kExitOk, ""},
      {{"--format", "volts", "--channels", "4", "--range", "0"}, kExitOk,
       "logconvert: warning: --channels 4 differs from the run's record (8); using 4\n"
       "logconvert: warning: --range 0 differs from the run's record (1); using 0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.options));
    const Outcome result = ConvertWith(r.options, {"--force", "-o", (dir_ / "r.out").string()}, in);
    EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
    EXPECT_EQ(result.err, r.err);
    const std::string got = platform::ReadWhole(dir_ / "r.out");
    if (r.options[1] == "all") {
      const uint32_t size = r.options.size() > 2 && r.options[3] == "0x80" ? 0x80 : 0x100;
      EXPECT_TRUE(got == Expected(logging::kFormatAllChannels, raw, size));
    } else {
      const uint32_t channels = r.options.size() > 2 ? 4 : 8;
      EXPECT_EQ(got.substr(0, got.find('\n') + 1), logging::VoltsHeader(channels));
    }
  }
}

TEST_F(LogConvertFile, VoltsWithoutARecordNeedTheLayout) {
  const fs::path in = dir_ / "v Raw.bin";
  platform::WriteWhole(in, RandomRaw(0x7800, 2));
  struct Row {
    std::vector<std::string> options;
    int exit_code;
    std::string err;
  };
  const Row rows[] = {
      {{}, kExitUsage,
       "logconvert: volts need the run's channels, range and rate: there is no record beside the input, so give "
       "--channels --range --rate (see logconvert --help)\n"},
      {{"--channels", "8", "--range", "1"}, kExitUsage,
       "logconvert: volts need the run's channels, range and rate: there is no record beside the input, so give "
       "--rate (see logconvert --help)\n"},
      {{"--channels", "9"}, kExitUsage, "logconvert: invalid channel count \"9\" (1 to 8) (see logconvert --help)\n"},
      {{"--range", "7"}, kExitUsage, "logconvert: invalid range code \"7\" (0 to 6) (see logconvert --help)\n"},
      {{"--rate", "0"}, kExitUsage,
       "logconvert: invalid rate \"0\" (conversions per second above 0) (see logconvert --help)\n"},
      {{"--channels", "8", "--range", "1", "--rate", "100000"}, kExitOk, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.options));
    const Outcome result =
        ConvertWith({"--format", "Volts", "--force", "-o", (dir_ / "v.csv").string()}, r.options, in);
    EXPECT_EQ(result.exit_code, r.exit_code);
    EXPECT_EQ(result.err, r.err);
  }
}

TEST_F(LogConvertProgram, VersionHelpAndStandardInput) {
  const ShellResult version = Run("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, AsPrinted(std::string("logconvert ") + logging::ProgramVersion() + "\n"));
  const ShellResult help = Run("-h");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("-h, --help"), std::string::npos);

  // "-" reads standard input and writes standard output, streamed.
  const std::string raw = RandomRaw(0x7800 * 2, 6);
  const fs::path in = MakeFile("s Raw.bin", raw);
#ifdef _WIN32
  // cmd.exe's type and pipes are not byte-exact under every console, so
  // standard input is the file itself.
  const ShellResult piped = Run("--format clear - < " + Quote(in.string()));
#else
  const ShellResult piped = Shell("cat " + Quote(in.string()) + " | " + Quote(bin_) + " --format clear -");
#endif
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(piped.out == Expected(logging::kFormatClearAll, raw, 0x7800));
  // An input that ends inside a buffer is refused at its end.
#ifdef _WIN32
  const fs::path part_in = MakeFile("part Raw.bin", raw.substr(0, 1000));
  const ShellResult part = Run("--format all - < " + Quote(part_in.string()) + " 2>&1 >NUL");
#else
  const ShellResult part = Shell("head -c 1000 " + Quote(in.string()) + " | " + Quote(bin_) +
                                 " --format all - 2>&1 >/dev/null");
#endif
  EXPECT_EQ(part.exit_code, 1);
  EXPECT_NE(part.out.find("\"standard input\" holds 1000 bytes, not a whole number"), std::string::npos) << part.out;
}

// The program on a cut log, through a pipe with --buffer-size and from a
// file with its record; and a text log through a pipe, refused as one with
// nothing on standard output.
TEST_F(LogConvertProgram, ACutLogIsConvertedAndATextLogRefusedFromAPipeAndAFile) {
  const std::string raw = RandomRaw(0x400 * 4 + 100, 12);
  const fs::path in = MakeFile("c Raw.bin", raw);
  const fs::path err = dir_ / "err.txt";
  const auto through_pipe = [&](const fs::path& file, const std::string& options) {
#ifdef _WIN32
    return Run(options + " - < " + Quote(file.string()) + " 2>" + Quote(err.string()));
#else
    return Shell("cat " + Quote(file.string()) + " | " + Quote(bin_) + " " + options + " - 2>" + Quote(err.string()));
#endif
  };
  const std::string cut = " was cut: its last 100 bytes are not a whole 1024-byte buffer; they are converted as a "
                          "shorter last buffer\n";
  const ShellResult piped = through_pipe(in, "--format all --buffer-size 0x400");
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(piped.out == CutExpected(logging::kFormatAllChannels, raw, 0x400));
  EXPECT_EQ(platform::ReadWhole(err), AsPrinted("logconvert: warning: \"standard input\"" + cut));

  platform::WriteWhole(in.string() + ".json",
                       R"({"dma_data_size": 1024, "channels": 8, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 8000})");
  const ShellResult file = Run("--format clear " + Quote(in.string()) + " 2>&1");
  const fs::path out = dir_ / "c Clear All.txt";
  EXPECT_EQ(file.exit_code, 0) << file.out;
  EXPECT_EQ(file.out, AsPrinted("logconvert: warning: \"" + in.string() + "\"" + cut + "logconvert: wrote \"" +
                                out.string() + "\"\n"));
  EXPECT_TRUE(platform::ReadWhole(out) == CutExpected(logging::kFormatClearAll, raw, 0x400));

  const fs::path text = dir_ / "t All.csv";
  platform::WriteWhole(text, std::string(logging::Header(logging::kFormatAllChannels)) + "1,100,200\r\n");
  const ShellResult refused = through_pipe(text, "--format single");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(platform::ReadWhole(err),
            AsPrinted("logconvert: \"standard input\" is a text log (All Channels), not a Raw log: "
                      "its first line is that format's header\n"));
}


// ------------------------------------------------------------ selections

// The lines of a text, without their LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The cells of a CSV line; an empty last cell counts.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  size_t at = 0;
  for (;;) {
    const size_t comma = line.find(',', at);
    cells.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return cells;
    at = comma + 1;
  }
}

// The volts CSV of a selection, taken from the whole log's: the lines of
// scans first to end - 1, with the time and the cells of columns.
std::string SelectedVolts(const std::string& whole, const std::vector<uint32_t>& columns, uint64_t first,
                          uint64_t end) {
  const std::vector<std::string> lines = Lines(whole);
  std::string text = "time_s";
  for (uint32_t ch : columns) text += ",ch" + std::to_string(ch) + "_V";
  text += '\n';
  for (uint64_t scan = first; scan < end && scan + 1 < lines.size(); ++scan) {
    const std::vector<std::string> cells = Cells(lines[scan + 1]);
    text += cells[0];
    for (uint32_t ch : columns) text += "," + cells[1 + ch];
    text += '\n';
  }
  return text;
}

// The log: 4 channels at 4000 conversions/s, 1000 scans per second; 250
// scans (0 to 249, the last at 0.249 s) over buffers of 0x100 bytes (64
// words, 16 scans), with an invalid word in scan 7 and the record beside it.
class LogConvertSelection : public TempDir {
 protected:
  void SetUp() override {
    std::vector<uint32_t> words;
    for (uint32_t scan = 0; scan < kScans; ++scan) {
      for (uint32_t ch = 0; ch < 4; ++ch) {
        words.push_back(scan == 7 && ch == 2 ? 0x80000000u : ch << 20 | ((scan * 37 + ch * 1000) & 0xFFFF));
      }
    }
    raw_ = WordBytes(words);
    raw_.resize((raw_.size() + 0xFF) / 0x100 * 0x100, '\0');  // the last buffer's rest: scans of channel 0 alone
    in_ = dir_ / "s Raw.bin";
    platform::WriteWhole(in_, raw_);
    platform::WriteWhole(in_.string() + ".json",
                         R"({"dma_data_size": 256, "channels": 4, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 4000})");
  }
  static constexpr uint32_t kScans = 250;
  std::string raw_;
  fs::path in_;
};

TEST_F(LogConvertSelection, TheVoltsCsvHoldsTheChosenChannelsAndScans) {
  // Zeros fill the last buffer: each zero word is a scan of channel 0 alone.
  const std::string whole = VoltsOf(raw_, 4, 5.0, 4000);
  const uint64_t scans = Lines(whole).size() - 1;
  ASSERT_EQ(scans, kScans + (raw_.size() / 4 - kScans * 4));
  const std::string held = "logconvert: warning: \"" + in_.string() + "\" holds " + std::to_string(scans) +
                           " scans (0 to " + std::to_string(scans - 1) + ", the last at " +
                           platform::FloatToStrGeneral((scans - 1) / 1000.0, {'.'}) + " s): ";
  struct Row {
    std::vector<std::string> options;
    std::vector<uint32_t> columns;
    uint64_t first, end;
    std::string err;
  };
  const Row rows[] = {
      {{"--only-channels", "0,3"}, {0, 3}, 0, scans, ""},
      {{"--only-channels=3,1,2"}, {3, 1, 2}, 0, scans, ""},
      {{"--only-channels", "2"}, {2}, 0, scans, ""},
      {{"--only-channels", "0,1,2,3"}, {0, 1, 2, 3}, 0, scans, ""},
      {{"--from", "0", "--to", "1"}, {0, 1, 2, 3}, 0, 1, ""},
      {{"--from", std::to_string(scans - 1)}, {0, 1, 2, 3}, scans - 1, scans, ""},
      {{"--from", "5", "--to", "9", "--only-channels", "2"}, {2}, 5, 9, ""},
      {{"--from", "15", "--to", "17"}, {0, 1, 2, 3}, 15, 17, ""},  // across a buffer's end
      {{"--from", "0.01s", "--to", "0.0205s"}, {0, 1, 2, 3}, 10, 21, ""},
      {{"--from", "0.007s", "--to", "0.008s"}, {0, 1, 2, 3}, 7, 8, ""},
      {{"--from", "1e-2s", "--to", "12"}, {0, 1, 2, 3}, 10, 12, ""},
      {{"--to", "0.1s"}, {0, 1, 2, 3}, 0, 100, ""},
      {{"--from", "200", "--to", "10s"}, {0, 1, 2, 3}, 200, scans,
       held + "--to 10s (scan 10000) is past its end, so the output ends with its last scan\n"},
      {{"--from", std::to_string(scans)}, {0, 1, 2, 3}, scans, scans,
       held + "--from " + std::to_string(scans) + " (scan " + std::to_string(scans) +
           ") is past its end, so the output holds no scan\n"},
      {{"--from", "5s", "--only-channels", "1"}, {1}, 5000, 5000,
       held + "--from 5s (scan 5000) is past its end, so the output holds no scan\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.options));
    const Outcome result =
        ConvertWith({"--format", "volts", "--force", "-o", (dir_ / "s.csv").string()}, r.options, in_);
    EXPECT_EQ(result.exit_code, kExitOk) << result.err;
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(platform::ReadWhole(dir_ / "s.csv"), SelectedVolts(whole, r.columns, r.first, r.end));
  }
}

TEST_F(LogConvertSelection, TheConversionStopsReadingOnceTheRangeIsWritten) {
  ConvertOptions o;
  o.format = kFormatVolts;
  o.input = in_.string();
  o.output = (dir_ / "early.csv").string();
  o.buffer_size = 0x100;
  o.channels = 4;
  o.full_scale_volts = 5;
  o.rate_hz = 4000;
  o.first_scan = 3;
  o.end_scan = 20;  // in the second buffer (scans 16 to 31)
  const ConvertStats stats = Convert(o);
  EXPECT_EQ(stats.bytes_in, 0x200u);
  EXPECT_FALSE(stats.read_to_end);
  EXPECT_EQ(platform::ReadWhole(o.output), SelectedVolts(VoltsOf(raw_, 4, 5.0, 4000), {0, 1, 2, 3}, 3, 20));
}

TEST_F(LogConvertSelection, BadSelectionsAreUsageErrorsThatWriteNothing) {
  struct Row {
    std::vector<std::string> options;
    std::string message;
  };
  const Row rows[] = {
      {{"--only-channels", "4"},
       "--only-channels names channel 4, which the run did not have: its channels are 0 to 3"},
      {{"--only-channels", "1,7"},
       "--only-channels names channel 7, which the run did not have: its channels are 0 to 3"},
      {{"--only-channels", "8"}, "invalid --only-channels \"8\": \"8\" is no channel (channels 0 to 7, comma-separated, each once, as 0,3,5)"},
      {{"--only-channels", "0,,1"}, "invalid --only-channels \"0,,1\": an empty item"},
      {{"--only-channels", "0,1,"}, "invalid --only-channels \"0,1,\": an empty item"},
      {{"--only-channels", ""}, "invalid --only-channels \"\": an empty item"},
      {{"--only-channels", "1,1"}, "invalid --only-channels \"1,1\": channel 1 is named twice"},
      {{"--only-channels", "-1"}, "invalid --only-channels \"-1\": \"-1\" is no channel"},
      {{"--only-channels", "0 1"}, "invalid --only-channels \"0 1\": \"0 1\" is no channel"},
      {{"--from", "1.5"}, "invalid --from \"1.5\" (seconds from the run's start with an s, as 1.5s, or a whole scan "
                          "index, as 1500)"},
      {{"--from", "-1"}, "invalid --from \"-1\""},
      {{"--from", "-1s"}, "invalid --from \"-1s\""},
      {{"--to", "s"}, "invalid --to \"s\""},
      {{"--to", "1.5x"}, "invalid --to \"1.5x\""},
      {{"--to", "nans"}, "invalid --to \"nans\""},
      {{"--to", "1 s"}, "invalid --to \"1 s\""},
      {{"--to", "99999999999999999999"}, "invalid --to \"99999999999999999999\""},
      {{"--from", ""}, "invalid --from \"\""},
      {{"--from", "10", "--to", "10"},
       "--from 10 --to 10 holds no scan: --to is the end of the range, the first scan not written, and must come "
       "after --from"},
      {{"--from", "2s", "--to", "1s"}, "--from 2s --to 1s holds no scan"},
      {{"--from", "0.1s", "--to", "100"}, "--from 0.1s --to 100 holds no scan: it starts at scan 100 and ends before scan 100"},
      {{"--to", "0"}, "--to 0 holds no scan: it starts at scan 0 and ends before scan 0"},
      {{"--to", "0s"}, "--to 0s holds no scan: it starts at scan 0 and ends before scan 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.options));
    for (const char* format : {"volts", "hdf5"}) {
      if (std::string(format) == "hdf5" && r.message.find("run did not") == std::string::npos) continue;
      const Outcome result = ConvertWith({"--format", format, "-o", (dir_ / "bad.out").string()}, r.options, in_);
      if (std::string(format) == "hdf5" && result.exit_code == kExitUsage &&
          result.err.find("no HDF5") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(result.exit_code, kExitUsage) << format;
      const std::string& e = result.err;
      EXPECT_EQ(e.rfind("logconvert: " + r.message, 0), 0u) << e;
      EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
      EXPECT_FALSE(fs::exists(dir_ / "bad.out"));
    }
  }
  // The text formats are the logger's files, whole.
  for (const char* format : {"single", "all", "clear"}) {
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--only-channels", "0"}, {"--from", "1"}, {"--to", "1s"}}) {
      const Outcome result = ConvertWith({"--format", format, "-o", (dir_ / "bad.out").string()}, options, in_);
      EXPECT_EQ(result.exit_code, kExitUsage) << format;
      EXPECT_EQ(result.err.rfind("logconvert: --only-channels, --from and --to are for --format volts and hdf5: ", 0),
                0u)
          << result.err;
      EXPECT_NE(result.err.find("is converted whole, as the logger writes it"), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(dir_ / "bad.out"));
    }
  }
}

TEST(LogConvertSelectionBounds, SecondsAreTheFirstScanNotBeforeThem) {
  struct Row {
    const char* text;
    double rate_per_channel_hz;
    uint64_t scan;
  };
  const Row rows[] = {
      {"0s", 1000, 0},        {"0", 1000, 0},           {"1500", 3, 1500},       {"1.5s", 1000, 1500},
      {"1.5001s", 1000, 1501}, {"0.1s", 33333.333333333336, 3333 + 1}, {"0.3s", 10, 3},  // 0.3 * 10 is 3.0000000000000004
      {"0.7s", 10, 7},          // 6.999999999999999
      {"2.99512s", 12500, 37439},  {"1e300s", 1000, UINT64_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ScanAtOrAfter(ParseScanBound("--from", r.text), r.rate_per_channel_hz), r.scan);
  }
}

TEST_F(LogConvertSelection, ASpreadsheetsRowsAreWarnedOfPastTheirEnd) {
  // 1048576 lines in all, the header's included, then one more. A run of one
  // channel: Single Sample has a line per word, All Channels a row per word
  // (its channel repeats), volts a scan per word.
  const auto raw_of = [&](uint64_t words) {
    std::vector<uint32_t> w(words);
    for (uint64_t i = 0; i < words; ++i) w[i] = static_cast<uint32_t>(i & 0x7FFF);
    return WordBytes(w);
  };
  struct Row {
    const char* format;
    uint64_t words;
    uint64_t lines;
    const char* part;
  };
  const uint64_t rows_max = kSpreadsheetRows - 1;  // data lines beside the header
  const char* const to_volts = "convert a part of it to volts (--format volts --from ... --to ...)";
  const Row rows[] = {
      {"single", rows_max, kSpreadsheetRows, nullptr},
      {"single", rows_max + 1, kSpreadsheetRows + 1, to_volts},
      {"all", rows_max, kSpreadsheetRows, nullptr},
      {"all", rows_max + 2, kSpreadsheetRows + 2, to_volts},
      {"volts", rows_max, kSpreadsheetRows, nullptr},
      {"volts", rows_max + 1, kSpreadsheetRows + 1, "convert a part of it with --from and --to"},
      {"clear", rows_max + 1, kSpreadsheetRows + 1, nullptr},  // a text file, not a CSV
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.words));
    const fs::path in = dir_ / "long Raw.bin";
    const std::string bytes = raw_of(r.words);
    platform::WriteWhole(in, bytes);
    // Whole buffers of 0x8000 bytes but the last (its size the record's).
    platform::WriteWhole(in.string() + ".json",
                         R"({"dma_data_size": 32768, "channels": 1, "range": {"index": 1, "full_scale_volts": 5.0}, "rate_hz": 8000})");
    const fs::path out_path = dir_ / "long.out";
    std::ostringstream out, err;
    ASSERT_EQ(RunLogConvert({"--format", r.format, "--force", "-o", out_path.string(), in.string()}, out, err), kExitOk);
    std::string e = err.str();
    // A cut last buffer says so first.
    if (bytes.size() % 0x8000 != 0) {
      ASSERT_NE(e.find(" was cut: "), std::string::npos) << e;
      e = e.substr(e.find('\n') + 1);
    }
    const std::string text = platform::ReadWhole(out_path);
    EXPECT_EQ(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')), r.lines);
    if (r.part == nullptr) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_EQ(e, "logconvert: warning: \"" + out_path.string() + "\" has " + std::to_string(r.lines) +
                       " lines, more than the 1048576 rows of a spreadsheet (LibreOffice Calc, Excel), which shows its "
                       "first 1048576 lines and leaves out the rest: for a spreadsheet, " + r.part +
                       "; for the whole log, use --format hdf5\n");
    }
  }
}

}  // namespace
}  // namespace tools
