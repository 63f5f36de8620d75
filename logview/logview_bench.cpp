// logview_bench [--mib N] [--runs R] [--format raw|single|all|clear] [--keep] DIR
//
// Writes a log of N MiB of sample words (default 1024; Raw unless --format
// says otherwise, so a text log is larger) with its record into DIR, made by
// the tests' own generator (sample_log.h: the designed defaults, 8 channels
// at 100000 Hz), then opens it R times (default 5) to its first picture and
// prints, for each, the wall time of the open (the summary through the
// memory map) and of the first picture (the window opened, laid out and
// painted once into an image), and the process CPU time of both. The log
// and its record are deleted at the end unless --keep. The page cache holds
// the log after it is written, so these are warm-cache figures.
// Runs under Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>

#include "logging/log_format.h"
#include "logview/log_source.h"
#include "logview/sample_log.h"
#include "logview/viewer_window.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  uint64_t mib = 1024;
  int runs = 5;
  bool keep = false;
  int32_t format = logging::kFormatRaw;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--format" && i + 1 < argc) {
      const std::string f = argv[++i];
      format = f == "single" ? logging::kFormatSingleSample
               : f == "all"  ? logging::kFormatAllChannels
               : f == "clear" ? logging::kFormatClearAll
                              : logging::kFormatRaw;
    } else if (a == "--keep") {
      keep = true;
    } else {
      dir = a;
    }
  }
  if (dir.empty() || mib == 0 || runs < 1) {
    std::fprintf(stderr, "usage: logview_bench [--mib N] [--runs R] [--format raw|single|all|clear] [--keep] DIR\n");
    return 2;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);

  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path path = fs::path(dir) / ("20261216_101500 100000 Hz @ 1" + std::string(logging::FileNameEnding(format)));
  const logging::RunDescription run = logview::DefaultRun(format);
  const uint64_t buffer_words = run.dma_data_size / 4;
  const uint64_t buffers = (mib << 20) / run.dma_data_size;
  {
    const auto t = std::chrono::steady_clock::now();
    logview::SampleLogWriter writer(path.string(), format, run, true);
    const logview::SampleShape shape{8, 1, 0};
    std::vector<uint32_t> words(buffer_words * 256);
    for (uint64_t b = 0; b < buffers; b += 256) {
      const uint64_t n = std::min<uint64_t>(256, buffers - b) * buffer_words;
      for (uint64_t i = 0; i < n; ++i) words[i] = logview::SampleWord(shape, b * buffer_words + i);
      writer.Append(words.data(), n);
    }
    writer.Finish();
    std::printf("wrote %s: %llu bytes (%llu sample words) in %.1f s\n", path.string().c_str(),
                static_cast<unsigned long long>(fs::file_size(path)),
                static_cast<unsigned long long>(buffers * buffer_words), Since(t));
  }
  std::printf("run  open_s  first_picture_s  cpu_s\n");
  for (int r = 0; r < runs; ++r) {
    const double cpu = CpuSeconds();
    const auto t = std::chrono::steady_clock::now();
    logview::OpenOptions o;
    o.path = path.string();
    { logview::LogSource probe(o); }  // the open alone
    const double open_s = Since(t);
    const auto t2 = std::chrono::steady_clock::now();
    logview::ViewerWindow window;
    window.resize(900, 560);
    if (!window.Open(o)) return 1;
    window.show();
    const QImage picture = window.grab().toImage();
    const double picture_s = Since(t2);
    std::printf("%3d  %6.3f  %15.3f  %5.3f  (%dx%d)\n", r + 1, open_s, picture_s, CpuSeconds() - cpu - 0.0,
                picture.width(), picture.height());
  }
  if (!keep) {
    fs::remove(path);
    fs::remove(path.string() + ".json");
  }
  return 0;
}
