// logger_pipeline: the whole pipeline (the real window, run control, worker,
// queue, writer and simulated board) measured per format and per place,
// beside references measured in the same run: the renderer alone on the
// board's own words, and a plain write() of the same bytes to the same place.
//
// For each place (a folder on the disk and one on a memory file system) and
// each format it prints:
//   - held: the highest paced rate (conversions/s, 8 channels) that ran the
//     hold time with the queue never deeper than kHeldDepth buffers, no
//     backlog halt and no word lost on the board, found on a ladder of
//     fractions of the format's reference rate (the lesser of the renderer's
//     and the plain write's rate; for Raw, the write's);
//   - unpaced: sample words per second from Go until the last word is in the
//     log, for a board that makes a fixed number of words as fast as the host
//     can (1 MiB transfers, fewer than 256 buffers in all so that the backlog
//     halt cannot cut the run short);
//   - CPU seconds per million words of each thread of that unpaced run, the
//     deepest queue, the peak resident memory and the buffers queued at the
//     deepest point, and the time the Stop click took with what was queued.
// Beside the window's unpaced run, logger-cli's of the same settings, its
// rate from the end of its JSON lines (the worker's start to its end).
// Then the designed default run with the window idle: the process's CPU time
// as a share of one core.
#include <fcntl.h>
#include <malloc.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "acquisition/run_control.h"
#include "app/main_form.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "logging/render.h"
#include "platform/test_support.h"
#include "zenvar/zenvar_sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A paced run holds when its queue never gets deeper than this.
constexpr uint64_t kHeldDepth = 64;
// Unpaced runs: 1 MiB transfers (the board's DMA size readback times 8),
// at most this many buffers, and at most this much log text.
constexpr uint32_t kUnpacedDmaSize = 0x20000;
constexpr uint64_t kUnpacedBufferWords = kUnpacedDmaSize * 8 / 4;
constexpr uint64_t kUnpacedMaxBuffers = 240;
constexpr double kUnpacedMaxBytes = 1024.0 * 1024 * 1024;
// The designed default buffer: 0xF00 read back, times 8.
constexpr uint32_t kDefaultBufferBytes = 0xF00 * 8;
constexpr int kChannels = 8;
const double kLadder[] = {1.0, 0.8, 0.65, 0.5, 0.4, 0.3, 0.2, 0.1, 0.05};
const int kFormats[] = {logging::kFormatRaw, logging::kFormatSingleSample, logging::kFormatAllChannels,
                        logging::kFormatClearAll};

struct Options {
  double hold_seconds = 20;
  double idle_seconds = 10;
  std::string disk_dir = "build/benchrun";
  std::string memory_dir = "/dev/shm";
  std::vector<int> formats{std::begin(kFormats), std::end(kFormats)};
  // Peer mode: one unpaced All Channels run of exactly this many values
  // (8 channels), its rate printed alone; 0: the full benchmark.
  uint64_t peer_values = 0;
  bool verbose = false;  // each ladder step on stderr
  // Peer mode: also log the same words to Raw and keep that log (and its
  // record) in the disk folder, named on standard output.
  bool keep_raw = false;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// CPU seconds of every thread of this process seen so far, by thread id,
// with its name; threads that have ended keep their last sample.
class ThreadCpu {
 public:
  void Sample() {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      const std::string stat = ReadLine(task.path() / "schedstat");
      if (stat.empty()) continue;
      Entry& e = seen_[task.path().filename().string()];
      e.seconds = std::strtoull(stat.c_str(), nullptr, 10) / 1e9;
      // The latest name: a new thread carries its creator's until it names
      // itself.
      const std::string name = ReadLine(task.path() / "comm");
      if (!name.empty()) e.name = name;
    }
  }
  // Seconds by name, less the given earlier snapshot.
  std::map<std::string, double> Since(const ThreadCpu& before) const {
    std::map<std::string, double> by_name;
    const std::string main_id = std::to_string(getpid());
    for (const auto& [id, e] : seen_) {
      const auto it = before.seen_.find(id);
      const double base = it != before.seen_.end() ? it->second.seconds : 0.0;
      by_name[id == main_id ? "main" : e.name] += e.seconds - base;
    }
    return by_name;
  }

 private:
  struct Entry {
    std::string name;
    double seconds = 0;
  };
  std::map<std::string, Entry> seen_;
};

long ProcStatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Lets the peak resident size start again from the current one.
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string FileSystemOf(const fs::path& dir) {
  struct statfs s{};
  if (statfs(dir.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994UL: return "tmpfs";
    case 0xEF53UL: return "ext4";
    case 0x9123683EUL: return "btrfs";
    case 0x58465342UL: return "xfs";
    case 0x794C7630UL: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "fs 0x%lx", static_cast<unsigned long>(s.f_type));
      return text;
    }
  }
}

std::string Rate(double v) {
  char text[32];
  if (v >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f M", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f k", v / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", v);
  }
  return text;
}

// The real window, driven through its own controls.
class Bench {
 public:
  Bench() { Fresh(); }

  // A new window at its designed defaults (the old one goes first: one
  // window receives the notices at a time).
  void Fresh() {
    form_.reset();
    form_ = std::make_unique<app::TMainForm>();
    form_->show();
  }

  struct Run {
    bool halted = false;
    bool held = false;
    uint64_t words = 0;
    uint64_t deepest = 0;
    uint64_t dropped = 0;
    uint32_t fifo_max = 0;      // the board's FIFO high-water mark, words
    uint32_t engine_late_us = 0;  // the board's engine thread, latest wake past its plan
    double seconds = 0;     // Go until the last word was written (unpaced) or the hold ended
    double stop_ms = 0;     // the Stop click
    uint64_t stop_queued = 0;
    long peak_kib = 0;
    std::map<std::string, double> cpu;  // by thread, seconds
    double process_cpu = 0;
    std::string log_name;
  };

  // One run in folder dir: format, rate text; unpaced runs end after
  // unpaced_words, paced ones after hold seconds or once the queue passes
  // kHeldDepth. tick_ms: how often the main thread looks.
  Run Once(const fs::path& dir, int format, const std::string& rate, uint64_t unpaced_words, double hold,
           int tick_ms = 5, bool defaults = false) {
    std::string sim = "pattern=wave";
    if (unpaced_words != 0) {
      char extra[96];
      std::snprintf(extra, sizeof extra, ";unpaced=1;unpaced_words=%llu;dma_size=0x%X",
                    static_cast<unsigned long long>(unpaced_words), kUnpacedDmaSize);
      sim += extra;
    }
    zenvar_sim::Configure(sim);
    fs::current_path(dir);
    if (!defaults) {
      Child<QLineEdit>("ChEdit")->setText(QString::number(kChannels));
      Child<QLineEdit>("HzEdit")->setText(QString::fromStdString(rate));
      Child<QGroupBox>("LogFormatRadios")->findChildren<QRadioButton*>()[format]->setChecked(true);
    }
    Run r;
    ThreadCpu before;
    before.Sample();
    ThreadCpu during = before;
    const double cpu0 = ProcessCpuSeconds();
    // What the benchmark itself freed goes back to the system first, so that
    // the peak is the run's (plus the reference words the benchmark keeps).
    malloc_trim(0);
    ResetPeakResident();
    const Clock::time_point go = Clock::now();
    Child<QPushButton>("GoButton")->click();
    Clock::time_point done = go;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(tick_ms);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      during.Sample();
      const auto summary = acquisition::RunSummaryNow();
      if (acquisition::DataThread) {
        r.deepest = std::max<uint64_t>(r.deepest, acquisition::DataThread->Progress().deepest.load());
      }
      done = Clock::now();
      if (!Child<QPushButton>("StopButton")->isEnabled()) {
        r.halted = true;  // the backlog halt, or the run ended by itself
        loop.quit();
      } else if (unpaced_words != 0 ? (summary && summary->sample_words >= unpaced_words) || Seconds(done - go) > 300
                                    : (Seconds(done - go) >= hold || r.deepest > kHeldDepth)) {
        loop.quit();
      }
    });
    tick.start();
    loop.exec();
    tick.stop();
    r.seconds = Seconds(done - go);
    if (acquisition::DataThread) {
      r.stop_queued = acquisition::DataThread->Progress().queued.load();
      const zenvar_sim::Stats stats = zenvar_sim::GetStats(0);
      r.dropped = stats.words_dropped;
      r.fifo_max = stats.fifo_max_words;
      r.engine_late_us = stats.engine_late_max_us;
    }
    if (Child<QPushButton>("StopButton")->isEnabled()) {
      const Clock::time_point s = Clock::now();
      Child<QPushButton>("StopButton")->click();
      r.stop_ms = Seconds(Clock::now() - s) * 1e3;
    }
    during.Sample();
    r.process_cpu = ProcessCpuSeconds() - cpu0;
    r.cpu = during.Since(before);
    r.peak_kib = ProcStatusKib("VmHWM:");
    if (const auto summary = acquisition::RunSummaryNow()) {
      r.words = summary->sample_words;
      r.log_name = summary->log_file;
    }
    r.held = !r.halted && r.deepest <= kHeldDepth && r.dropped == 0;
    return r;
  }

  // Removes a run's log and record.
  static void Remove(const fs::path& dir, const std::string& name) {
    if (name.empty()) return;
    std::error_code ec;
    fs::remove(dir / name, ec);
    fs::remove(dir / (name + ".json"), ec);
  }

  template <typename T>
  T* Child(const char* name) {
    T* child = form_->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr) {
      std::fprintf(stderr, "logger_pipeline: the window has no %s\n", name);
      std::exit(2);
    }
    return child;
  }

  std::unique_ptr<app::TMainForm> form_;
};

// logger-cli (beside this program) in dir: one unpaced run of words sample
// words in format on the same simulated settings as Bench::Once's; its
// sample words per second from its JSON end line, 0 when it failed.
double CliUnpaced(const fs::path& dir, int format, uint64_t words) {
  const fs::path cli = fs::read_symlink("/proc/self/exe").parent_path() / "logger-cli";
  char command[1024];
  std::snprintf(command, sizeof command,
                "cd '%s' && ZENVAR_SIM='pattern=wave;unpaced=1;unpaced_words=%llu;dma_size=0x%X' '%s' run --format %d "
                "--channels %d --rate 1000000 --samples %llu --force --quiet --json 2>/dev/null",
                dir.c_str(), static_cast<unsigned long long>(words), kUnpacedDmaSize, cli.c_str(), format, kChannels,
                static_cast<unsigned long long>(words));
  FILE* out = popen(command, "r");
  if (out == nullptr) return 0;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  const int status = pclose(out);
  double rate = 0;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!j.is_object() || j.value("event", "") != "end") continue;
    const double seconds = j.value("elapsed_s", 0.0);
    if (j.value("sample_words", uint64_t{0}) >= words && seconds > 0) rate = j.value("sample_words", 0.0) / seconds;
    if (j["log_file"].is_string()) {
      std::error_code ec;
      fs::remove(dir / j["log_file"].get<std::string>(), ec);
      fs::remove(dir / (j["log_file"].get<std::string>() + ".json"), ec);
    }
  }
  return status == 0 ? rate : 0;
}

// The board's own words: a Raw log of an unpaced run, read back.
std::vector<unsigned char> BoardWords(Bench& bench, const fs::path& dir, uint64_t words) {
  const Bench::Run r = bench.Once(dir, logging::kFormatRaw, "1000000", words, 0);
  std::vector<unsigned char> bytes;
  std::ifstream in(dir / r.log_name, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  Bench::Remove(dir, r.log_name);
  bytes.resize(bytes.size() / kDefaultBufferBytes * kDefaultBufferBytes);
  return bytes;
}

struct Reference {
  double render_words_per_s = 0;  // CPU time of the rendering thread
  double bytes_per_word = 4;
  double write_words_per_s = 0;   // wall time, write() of the same bytes
};

// The renderer alone over words in default-size buffers, then a plain
// write() of its output (or of the words, for Raw), one write per buffer as
// the log writer does, to a new file in dir.
Reference Measure(int format, const std::vector<unsigned char>& words, const fs::path& dir) {
  Reference ref;
  const size_t buffers = words.size() / kDefaultBufferBytes;
  std::vector<std::string> texts;
  if (format == logging::kFormatRaw) {
    for (size_t b = 0; b < buffers; ++b) {
      texts.emplace_back(reinterpret_cast<const char*>(words.data()) + b * kDefaultBufferBytes, kDefaultBufferBytes);
    }
  } else {
    logging::LogRenderState state;
    std::string out;
    double total_words = 0, total_bytes = 0;
    const double t0 = ThreadCpuSeconds();
    double spent = 0;
    while (spent < 0.5) {
      for (size_t b = 0; b < buffers; ++b) {
        logging::RenderBuffer(state, out, format, words.data() + b * kDefaultBufferBytes, kDefaultBufferBytes);
        total_bytes += out.size();
        if (texts.size() < buffers) texts.push_back(out);
      }
      total_words += static_cast<double>(buffers) * kDefaultBufferBytes / 4;
      spent = ThreadCpuSeconds() - t0;
    }
    ref.render_words_per_s = total_words / spent;
    ref.bytes_per_word = total_bytes / total_words;
  }
  const fs::path file = dir / "logger-pipeline-write.tmp";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ref;
  double bytes = 0;
  const Clock::time_point t0 = Clock::now();
  while (bytes < 256.0 * 1024 * 1024 || Seconds(Clock::now() - t0) < 0.5) {
    for (const std::string& t : texts) {
      size_t at = 0;
      while (at < t.size()) {
        const ssize_t n = ::write(fd, t.data() + at, t.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      bytes += static_cast<double>(t.size());
    }
  }
  ::close(fd);
  const double seconds = Seconds(Clock::now() - t0);
  fs::remove(file);
  ref.write_words_per_s = bytes / ref.bytes_per_word / seconds;
  return ref;
}

void PrintCpu(const Bench::Run& r) {
  const double per = r.words / 1e6;
  double named = 0;
  for (const char* name : {"TDataThread", "TLogThread", "zenvar engine", "main"}) {
    const auto it = r.cpu.find(name);
    const double s = it != r.cpu.end() ? it->second : 0.0;
    named += s;
    std::printf(" %6.4f", per > 0 ? s / per : 0.0);
  }
  std::printf(" %6.4f", per > 0 ? std::max(0.0, r.process_cpu - named) / per : 0.0);
}

void Place(Bench& bench, const Options& o, const fs::path& dir, const std::vector<unsigned char>& words) {
  std::printf("\n%s (%s)\n", dir.c_str(), FileSystemOf(dir).c_str());
  std::printf("%-13s | %9s %9s %9s | %9s %5s | %9s %9s | %-41s | %7s | %-15s | %s | %s\n", "format", "render/s",
              "write/s", "ref/s", "held/s", "x ref", "unpaced/s", "cli/s", " CPU s per M words: worker writer board main other",
              "deepest", "peak MiB (queue)", "Stop ms (queued)", "the rung above held");
  for (int format : o.formats) {
    const Reference ref = Measure(format, words, dir);
    const double reference = format == logging::kFormatRaw
                                 ? ref.write_words_per_s
                                 : std::min(ref.render_words_per_s, ref.write_words_per_s);
    // Unpaced: as many 1 MiB buffers as stay below the halt and the text budget.
    const uint64_t buffers = std::max<uint64_t>(
        4, std::min<uint64_t>(kUnpacedMaxBuffers,
                              static_cast<uint64_t>(kUnpacedMaxBytes / (ref.bytes_per_word * kUnpacedBufferWords))));
    const Bench::Run unpaced = bench.Once(dir, format, "1000000", buffers * kUnpacedBufferWords, 0, 1);
    Bench::Remove(dir, unpaced.log_name);
    const double cli_unpaced = CliUnpaced(dir, format, buffers * kUnpacedBufferWords);
    // The ladder, from the reference down; the first rate that holds.
    double held = 0, held_fraction = 0;
    double stop_ms = 0;
    uint64_t stop_queued = 0;
    std::string above;  // why the rung above the held one failed
    for (double fraction : kLadder) {
      const double rate = std::floor(reference * fraction / 1000) * 1000;
      if (rate < 1000) break;
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", rate);
      const Bench::Run r = bench.Once(dir, format, text, 0, o.hold_seconds, 20);
      Bench::Remove(dir, r.log_name);
      if (o.verbose) {
        std::fprintf(stderr,
                     "  %s at %s/s: %s after %.1f s, deepest %llu, %llu words lost on the board (FIFO max %u, "
                     "engine late %.2f ms)%s\n",
                     std::string(logging::FormatName(format)).c_str(), Rate(rate).c_str(), r.held ? "held" : "failed",
                     r.seconds, static_cast<unsigned long long>(r.deepest), static_cast<unsigned long long>(r.dropped),
                     r.fifo_max, r.engine_late_us / 1e3, r.halted ? ", halted" : "");
      }
      if (r.held) {
        held = rate;
        held_fraction = fraction;
        stop_ms = r.stop_ms;
        stop_queued = r.stop_queued;
        break;
      }
      char why[160];
      if (r.dropped != 0) {
        std::snprintf(why, sizeof why, "%s: board lost words (engine up to %.1f ms late)", Rate(rate).c_str(),
                      r.engine_late_us / 1e3);
      } else {
        std::snprintf(why, sizeof why, "%s: queue %llu deep%s", Rate(rate).c_str(),
                      static_cast<unsigned long long>(r.deepest), r.halted ? ", halted" : "");
      }
      above = why;
    }
    std::printf("%-13s | %9s %9s %9s | %9s %5.2f | %9s %9s |",
                std::string(logging::FormatName(format)).c_str(),
                format == logging::kFormatRaw ? "-" : Rate(ref.render_words_per_s).c_str(),
                Rate(ref.write_words_per_s).c_str(), Rate(reference).c_str(), Rate(held).c_str(), held_fraction,
                Rate(unpaced.words / std::max(unpaced.seconds, 1e-9)).c_str(), Rate(cli_unpaced).c_str());
    PrintCpu(unpaced);
    const double queue_mib = unpaced.deepest * (kUnpacedDmaSize * 8.0) / (1024 * 1024);
    std::printf(" | %7llu | %5.1f (%5.1f) | %6.1f (%llu) | %s%s\n", static_cast<unsigned long long>(unpaced.deepest),
                unpaced.peak_kib / 1024.0, queue_mib, stop_ms, static_cast<unsigned long long>(stop_queued),
                above.c_str(), unpaced.halted ? "  [unpaced run halted]" : "");
    std::fflush(stdout);
  }
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose" || a == "--keep-raw") {
      (a == "--verbose" ? o->verbose : o->keep_raw) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--hold") {
      o->hold_seconds = std::atof(v.c_str());
    } else if (a == "--idle") {
      o->idle_seconds = std::atof(v.c_str());
    } else if (a == "--disk") {
      o->disk_dir = v;
    } else if (a == "--memory") {
      o->memory_dir = v;
    } else if (a == "--formats") {
      o->formats.clear();
      for (char c : v) {
        if (c >= '1' && c <= '4') o->formats.push_back(c - '0');
      }
    } else if (a == "--peer-values") {
      o->peer_values = std::strtoull(v.c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  return o->hold_seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: logger_pipeline [--hold S] [--idle S] [--disk DIR] [--memory DIR] [--formats 1234]\n"
                 "                       [--peer-values N [--keep-raw]] [--verbose]\n"
                 "defaults: hold 20 s, idle 10 s, disk build/benchrun, memory /dev/shm, formats 1234\n"
                 "(1 Raw, 2 Single Sample, 3 All Channels, 4 Clear All; 0 none). --peer-values N: one unpaced\n"
                 "All Channels run of N values (8 channels), prints \"values/s <rate>\" only;\n"
                 "--keep-raw also logs them to Raw and prints \"raw <path>\". --verbose: each paced step.\n");
    return 2;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const fs::path cwd = fs::current_path();
  const auto absolute = [&](const std::string& d) {
    const fs::path p = fs::path(d).is_absolute() ? fs::path(d) : cwd / d;
    fs::create_directories(p);
    return fs::canonical(p);
  };
  const fs::path disk = absolute(o.disk_dir);
  // The memory place: a new folder of this run's own under --memory, removed
  // with its contents after its runs (or when main returns).
  std::optional<platform::TempFolder> memory_folder;
  if (!o.memory_dir.empty() && fs::is_directory(o.memory_dir)) {
    memory_folder.emplace("logger-pipeline-", absolute(o.memory_dir));
  }
  QApplication app(argc, argv);
  Bench bench;

  if (o.peer_values % kUnpacedBufferWords != 0) {
    std::fprintf(stderr, "logger_pipeline: --peer-values must be a multiple of %llu (whole 1 MiB buffers)\n",
                 static_cast<unsigned long long>(kUnpacedBufferWords));
    return 2;
  }
  if (o.peer_values != 0) {
    const Bench::Run r = bench.Once(disk, logging::kFormatAllChannels, "1000000", o.peer_values, 0, 1);
    Bench::Remove(disk, r.log_name);
    if (r.halted || r.words != o.peer_values) {
      std::fprintf(stderr, "logger_pipeline: the run logged %llu of %llu values%s\n",
                   static_cast<unsigned long long>(r.words), static_cast<unsigned long long>(o.peer_values),
                   r.halted ? " and halted" : "");
      return 1;
    }
    std::printf("values/s %.0f\n", r.words / r.seconds);
    if (o.keep_raw) {
      const Bench::Run raw = bench.Once(disk, logging::kFormatRaw, "1000000", o.peer_values, 0, 1);
      if (raw.halted || raw.words != o.peer_values) return 1;
      std::printf("raw %s\n", (disk / raw.log_name).c_str());
    }
    return 0;
  }

  std::printf("logger_pipeline: 8 channels, the simulated board's wave; paced runs hold %.0f s with the designed\n"
              "buffer (%u bytes); unpaced runs: 1 MiB buffers, below the backlog halt. Rates in sample words/s.\n",
              o.hold_seconds, kDefaultBufferBytes);
  // 4 MiB of the board's words: the references' input, kept for the whole run.
  const std::vector<unsigned char> words =
      o.formats.empty() ? std::vector<unsigned char>{} : BoardWords(bench, disk, 4 * kUnpacedBufferWords);
  if (!o.formats.empty()) Place(bench, o, disk, words);
  if (memory_folder && !o.formats.empty()) Place(bench, o, memory_folder->path(), words);
  memory_folder.reset();

  // The designed defaults, the window idle: the whole process's CPU time.
  if (o.idle_seconds > 0) {
    bench.Fresh();
    const Bench::Run r = bench.Once(disk, 0, "", 0, o.idle_seconds, 500, true);
    Bench::Remove(disk, r.log_name);
    std::printf("\ndesigned default run, %.0f s, window idle: %.2f %% of one core (process CPU %.3f s), "
                "peak %.1f MiB\n",
                r.seconds, 100.0 * r.process_cpu / r.seconds, r.process_cpu, r.peak_kib / 1024.0);
    std::printf("  by thread, ms:");
    for (const auto& [name, seconds] : r.cpu) std::printf(" %s %.1f", name.c_str(), seconds * 1e3);
    std::printf("\n");
  }
  return 0;
}
