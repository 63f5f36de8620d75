// logger_soak: a long "Raw" run through the real run control (Go, Stop), the
// acquisition worker and the log writer, against the simulated board's
// counter pattern at a high paced rate. While the run goes on it reads the
// growing log file, checks every word against the conversion it must be, and
// samples the process's resident memory; afterwards it checks that the file
// holds every conversion exactly once and in order, that the board lost no
// word to FIFO overflow, and that the resident memory did not grow after the
// warm-up. Prints a summary and exits 0 when every check held, 1 when one
// failed, 2 on a usage error.
//
// Verified parts of the log file are given back to the file system (holes
// punched behind the check), so a run of hours needs no disk space to match;
// --keep leaves the whole file in place.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/run_control.h"
#include "acquisition/run_settings.h"
#include "acquisition/test_window.h"
#include "acquisition/window_rules.h"
#include "logging/log_format.h"
#include "logging/log_settings.h"
#include "zenvar/zenvar_sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The board's FIFO as configured for the run (the simulator's default).
constexpr uint64_t kFifoWords = 65536;
// Transfers the worker keeps outstanding; at Stop at most these are cut off.
constexpr uint64_t kOutstanding = 4;

struct Options {
  double seconds = 600;
  std::string rate = "2000000";  // conversions per second, as typed in the window
  int channels = 8;
  int range_item = 1;
  double rss_warmup_seconds = 5;
  // Growth of the resident size over the warm-up's highest sample that still
  // passes; negative: the resident size is reported, not checked.
  long rss_tolerance_kib = 2048;
  std::string dir = ".";
  bool keep = false;
  // For checking the checks: simulator settings added after the soak's own
  // (a fault to inject), and memory the soak takes and touches every second
  // after the warm-up (a leak to find).
  std::string sim;
  long grow_kib_per_second = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: logger_soak [--help] [--seconds S] [--rate HZ] [--channels 1-8] [--range 0-6]\n"
               "                   [--rss-warmup S] [--rss-tolerance-kib K] [--dir DIR] [--keep]\n"
               "                   [--sim SETTINGS] [--grow-kib-per-second K]\n"
               "defaults: 600 s, 2000000 conversions/s, 8 channels, range 1, warm-up 5 s,\n"
               "tolerance 2048 KiB (negative: not checked), DIR the current directory.\n"
               "--sim adds ZENVAR_SIM settings after pattern=counter;fifo_words=65536 and\n"
               "--grow-kib-per-second takes memory after the warm-up: both inject a fault\n"
               "that the checks must report.\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    try {
      if (a == "--keep") {
        o->keep = true;
      } else if (!has_value) {
        return false;
      } else if (a == "--seconds") {
        o->seconds = std::stod(argv[++i]);
      } else if (a == "--rate") {
        o->rate = argv[++i];
      } else if (a == "--channels") {
        o->channels = std::stoi(argv[++i]);
      } else if (a == "--range") {
        o->range_item = std::stoi(argv[++i]);
      } else if (a == "--rss-warmup") {
        o->rss_warmup_seconds = std::stod(argv[++i]);
      } else if (a == "--rss-tolerance-kib") {
        o->rss_tolerance_kib = std::stol(argv[++i]);
      } else if (a == "--dir") {
        o->dir = argv[++i];
      } else if (a == "--sim") {
        o->sim = argv[++i];
      } else if (a == "--grow-kib-per-second") {
        o->grow_kib_per_second = std::stol(argv[++i]);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return o->seconds > 0 && o->grow_kib_per_second >= 0 && o->channels >= 1 && o->channels <= 8 && o->range_item >= 0 &&
         o->range_item <= 6 && o->rss_warmup_seconds >= 0;
}

// VmRSS of this process in KiB; -1 when it cannot be read.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Checks a stream of counter-pattern words: conversion c of the run carries
// zenvar_sim::CounterWord(c, channels, range code), that is channel
// c % channels (bits 20-22), the range code (bits 16-19) and the low 16
// bits of c. An invalid word (bit 31) is the board's mark of a FIFO
// overflow: its low 31 bits count the conversions lost in its place.
class CounterCheck {
 public:
  CounterCheck(uint32_t channels, uint32_t range_code) : channels_(channels), range_(range_code) {}

  void Feed(const uint32_t* words, size_t n) {
    for (size_t i = 0; i < n; ++i, ++words_) {
      const uint32_t got = words[i];
      if (got & 0x80000000u) {
        const uint64_t lost = got & 0x7FFFFFFFu;
        if (gaps_++ == 0) {
          Note("FIFO overflow gap at word " + std::to_string(words_) + ": " +
               std::to_string(lost) + " conversions lost after conversion " +
               std::to_string(next_));
        }
        lost_ += lost;
        next_ += lost;
        continue;
      }
      const uint32_t want = zenvar_sim::CounterWord(next_, channels_, range_);
      if (got != want && wrong_++ == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "word %llu is 0x%08X, conversion %llu must be 0x%08X",
                      static_cast<unsigned long long>(words_), got,
                      static_cast<unsigned long long>(next_), want);
        Note(text);
      }
      ++next_;
    }
  }

  uint64_t words() const { return words_; }
  uint64_t gaps() const { return gaps_; }
  uint64_t lost() const { return lost_; }
  uint64_t wrong() const { return wrong_; }
  const std::string& first_problem() const { return first_problem_; }

 private:
  void Note(const std::string& text) {
    if (first_problem_.empty()) first_problem_ = text;
  }
  const uint32_t channels_;
  const uint32_t range_;
  uint64_t words_ = 0;  // words seen
  uint64_t next_ = 0;   // the conversion the next word must carry
  uint64_t gaps_ = 0;
  uint64_t lost_ = 0;
  uint64_t wrong_ = 0;
  std::string first_problem_;
};

// Reads a growing file from the start, whole words only, into a check, and
// punches holes behind what it has read (unless keep). Plain readers take no
// lock, so this runs while the log writer appends.
class FileFollower {
 public:
  FileFollower(const fs::path& path, bool keep) : keep_(keep) {
    fd_ = open(path.c_str(), keep ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CLOEXEC);
    if (fd_ < 0) error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
  }
  ~FileFollower() {
    if (fd_ >= 0) close(fd_);
  }
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Feeds every whole word appended since the last call.
  void Poll(CounterCheck& check) {
    if (fd_ < 0) return;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return;
    const uint64_t end = static_cast<uint64_t>(st.st_size) & ~uint64_t{3};
    while (offset_ < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - offset_, sizeof buffer_));
      const ssize_t got = pread(fd_, buffer_, want, static_cast<off_t>(offset_));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        if (error_.empty()) error_ = std::string("read failed: ") + std::strerror(errno);
        return;
      }
      const size_t whole = static_cast<size_t>(got) & ~size_t{3};
      check.Feed(buffer_, whole / 4);
      offset_ += whole;
    }
    PunchBehind();
  }

  uint64_t size_on_disk_kib() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) / 2;
  }
  bool punching() const { return !keep_ && punch_ok_; }
  const std::string& error() const { return error_; }

 private:
  void PunchBehind() {
    if (keep_ || !punch_ok_) return;
    const uint64_t upto = offset_ & ~uint64_t{(1 << 20) - 1};  // whole MiB
    if (upto <= punched_) return;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                  static_cast<off_t>(upto - punched_)) != 0) {
      punch_ok_ = false;  // this file system keeps the file whole
      return;
    }
    punched_ = upto;
  }

  const bool keep_;
  int fd_ = -1;
  uint64_t offset_ = 0;   // bytes read so far
  uint64_t punched_ = 0;  // bytes given back so far
  bool punch_ok_ = true;
  std::string error_;
  uint32_t buffer_[1 << 16];
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The one Raw log file of dir, or an empty path.
fs::path FindRawLog(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const std::string_view ending = logging::FileNameEnding(logging::kFormatRaw);
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      return e.path();
    }
  }
  return {};
}

int Soak(const Options& o) {
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& why) { failures.push_back(why); };

  std::string error;
  const std::string settings = "pattern=counter;fifo_words=" + std::to_string(kFifoWords) + ";" + o.sim;
  if (!zenvar_sim::Configure(settings, &error)) {
    std::fprintf(stderr, "logger_soak: %s\n", error.c_str());
    return 1;
  }

  // A folder of its own for the run's log file, removed afterwards.
  const fs::path dir = fs::absolute(fs::path(o.dir) / ("soak." + std::to_string(getpid())));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) {
    std::fprintf(stderr, "logger_soak: cannot create %s\n", dir.c_str());
    return 1;
  }
  const fs::path old_dir = fs::current_path();
  fs::current_path(dir);

  std::printf("soak: Raw, %d channels, range %d, paced at %s conversions/s, for %g s, in %s\n",
              o.channels, o.range_item, o.rate.c_str(), o.seconds, dir.c_str());
  if (!o.sim.empty()) std::printf("soak: simulator settings added: %s\n", o.sim.c_str());
  if (o.grow_kib_per_second > 0) {
    std::printf("soak: taking %ld KiB more every second after the warm-up\n", o.grow_kib_per_second);
  }
  std::fflush(stdout);

  // The window as run control sees it: Raw, the chosen channels and rate.
  // ProcessMessages applies the backlog halt as the main window does; of the
  // depths it keeps only the deepest, so the soak's own memory does not grow
  // with the run.
  acquisition_testing::TestWindow w;
  w.range_item = o.range_item;
  w.channel_text = std::to_string(o.channels);
  w.rate_text = o.rate;
  w.log_format_item = logging::kFormatRaw;
  CounterCheck check(static_cast<uint32_t>(o.channels), static_cast<uint32_t>(o.range_item));
  long rss_first = -1, rss_last = -1, rss_max = -1, rss_warmup_max = -1;
  double rss_peak_at = 0;  // seconds into the run of the highest sample after the warm-up
  long rss_after_max = -1;

  try {
    acquisition::GoButtonClick(w);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "logger_soak: Go was rejected: %s\n", e.what());
    fs::current_path(old_dir);
    fs::remove_all(dir, ec);
    return 1;
  }
  const auto start = Clock::now();
  const uint32_t buffer_bytes = logging::DMADataSize.load();
  if (!acquisition::DataThread) fail("Go started no worker");

  std::unique_ptr<FileFollower> follower;
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto next_sample = start;
  std::vector<std::vector<char>> grown;  // --grow-kib-per-second
  bool ended_by_itself = false;
  while (acquisition::DataThread && seconds_since_start() < o.seconds) {
    w.ProcessMessages();
    if (!acquisition::DataThread || w.halts > 0) break;
    if (acquisition::DataThread->WaitDone(0)) {
      ended_by_itself = true;
      break;
    }
    if (!follower) {
      const fs::path log = FindRawLog(dir);
      if (!log.empty()) follower = std::make_unique<FileFollower>(log, o.keep);
    }
    if (follower) follower->Poll(check);
    const auto now = Clock::now();
    if (now >= next_sample) {
      next_sample += std::chrono::seconds(1);
      const long rss = ResidentKib();
      const double at = seconds_since_start();
      if (rss_first < 0) rss_first = rss;
      rss_last = rss;
      rss_max = std::max(rss_max, rss);
      if (at <= o.rss_warmup_seconds) {
        rss_warmup_max = std::max(rss_warmup_max, rss);
      } else {
        if (rss > rss_after_max) {
          rss_after_max = rss;
          rss_peak_at = at;
        }
        if (o.grow_kib_per_second > 0) grown.emplace_back(o.grow_kib_per_second * 1024, 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double run_seconds = seconds_since_start();
  if (ended_by_itself) fail("the run ended by itself after " + std::to_string(run_seconds) + " s");
  if (w.halts > 0) fail("the backlog halt stopped the run after " + std::to_string(run_seconds) + " s");

  if (acquisition::DataThread) acquisition::StopButtonClick(w);
  w.ProcessMessages();
  if (acquisition::DataThread) fail("Stop left a worker behind");
  if (!HasLine(w.lines, "Worker thread exiting with 995.")) fail("the worker did not end as a Stop ends it");

  const fs::path log = FindRawLog(dir);
  uint64_t file_bytes = 0;
  if (log.empty()) {
    fail("no Raw log file was written");
  } else {
    if (!follower) follower = std::make_unique<FileFollower>(log, o.keep);
    follower->Poll(check);
    if (!follower->error().empty()) fail(follower->error());
    file_bytes = fs::file_size(log, ec);
  }

  const zenvar_sim::Stats stats = zenvar_sim::GetStats(0);
  const uint64_t buffer_words = buffer_bytes / 4;
  if (check.words() == 0) fail("the log file holds no word");
  if (file_bytes != check.words() * 4) fail("the log file's size is not the words checked");
  if (buffer_bytes == 0 || file_bytes % buffer_bytes != 0) fail("the log file is not whole buffers");
  if (check.gaps() > 0) {
    fail(std::to_string(check.gaps()) + " FIFO overflow gaps, " + std::to_string(check.lost()) +
         " conversions lost: the run did not keep up");
  }
  if (stats.words_dropped > 0) {
    fail("the board dropped " + std::to_string(stats.words_dropped) + " words to FIFO overflow");
  }
  if (check.wrong() > 0) fail(std::to_string(check.wrong()) + " words out of order or wrong");
  if (!check.first_problem().empty()) fail("first: " + check.first_problem());
  // Stop may cut off what its outstanding transfers and the FIFO held, and
  // nothing more: every earlier conversion must be in the file.
  const uint64_t cut_allowed = kOutstanding * buffer_words + kFifoWords;
  if (stats.conversions > check.words() + cut_allowed) {
    fail(std::to_string(stats.conversions - check.words()) +
         " conversions made are missing from the log file (Stop may cut off " +
         std::to_string(cut_allowed) + ")");
  }
  if (o.rss_tolerance_kib >= 0 && rss_warmup_max >= 0 && rss_after_max >= 0 &&
      rss_after_max > rss_warmup_max + o.rss_tolerance_kib) {
    fail("resident memory grew from " + std::to_string(rss_warmup_max) + " KiB in the warm-up to " +
         std::to_string(rss_after_max) + " KiB at " + std::to_string(static_cast<int>(rss_peak_at)) +
         " s (allowed +" + std::to_string(o.rss_tolerance_kib) + " KiB)");
  }
  if (o.rss_tolerance_kib >= 0 && o.seconds > o.rss_warmup_seconds + 2 && rss_after_max < 0) {
    fail("no resident-memory sample after the warm-up");
  }

  std::printf("soak: rate %.0f words/s achieved over %.1f s (%s conversions/s set)\n",
              run_seconds > 0 ? static_cast<double>(check.words()) / run_seconds : 0.0, run_seconds,
              o.rate.c_str());
  std::printf("soak: words %llu, bytes %llu, buffers %llu of %u bytes, in order: %s\n",
              static_cast<unsigned long long>(check.words()),
              static_cast<unsigned long long>(file_bytes),
              static_cast<unsigned long long>(buffer_bytes ? file_bytes / buffer_bytes : 0), buffer_bytes,
              check.wrong() == 0 && check.gaps() == 0 ? "yes" : "no");
  std::printf("soak: board made %llu conversions, delivered %llu words, dropped %llu; %llu gaps\n",
              static_cast<unsigned long long>(stats.conversions),
              static_cast<unsigned long long>(stats.words_delivered),
              static_cast<unsigned long long>(stats.words_dropped),
              static_cast<unsigned long long>(check.gaps()));
  std::printf("soak: writer queue at most %lld buffers\n", static_cast<long long>(w.max_depth));
  std::printf("soak: RSS first %ld KiB, last %ld KiB, max %ld KiB; warm-up (%g s) max %ld KiB, "
              "after it max %ld KiB, %s\n",
              rss_first, rss_last, rss_max, o.rss_warmup_seconds, rss_warmup_max, rss_after_max,
              o.rss_tolerance_kib >= 0
                  ? ("allowed +" + std::to_string(o.rss_tolerance_kib) + " KiB").c_str()
                  : "not checked");
  if (follower) {
    std::printf("soak: log file on disk at the end %llu KiB (%s)\n",
                static_cast<unsigned long long>(follower->size_on_disk_kib()),
                follower->punching() ? "checked parts given back" : "kept whole");
  }
  follower.reset();

  fs::current_path(old_dir);
  if (o.keep) {
    std::printf("soak: kept %s\n", log.c_str());
  } else {
    fs::remove_all(dir, ec);
  }
  for (const std::string& f : failures) std::printf("soak: FAILED: %s\n", f.c_str());
  std::printf("soak: %s\n", failures.empty() ? "PASSED" : "FAILED");
  zenvar_sim::Configure("");
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Usage();
    return 0;
  }
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  return Soak(options);
}
