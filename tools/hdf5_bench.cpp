// hdf5_bench [--samples N] [--dir DIR] [--repeat R] [--only K,K,...]
//
// The measurement behind HDF5's chunk size and compression (tools/README.md):
// a Raw log of N samples over 8 channels (default 100 M) in DIR (default
// the current folder), of two kinds — the simulated board's smooth wave, and
// the wave with 8 bits of noise as a real input has — converted as
// logconvert converts it (the input read a buffer at a time, Hdf5Output,
// the output synced and renamed into place by OutputFile) at several chunk
// sizes and with shuffle + gzip at several levels, R times each in turn; and
// beside them the same samples written as the Raw log's 32-bit words through
// the same output. Prints the rate in million samples per second (the
// median and the range of the R runs, the sync included) and the file's
// size. --only runs the settings of those rows (0 the Raw words, 1 to 8 as
// printed) alone.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/stream_file.h"
#include "tools/hdf5_output.h"

namespace {

constexpr uint32_t kChannels = 8;
constexpr uint32_t kBufferSize = 0x7800;

// A Raw log of samples words: channel k a sine of its own, noise_bits of
// uniform noise added.
void MakeLog(const std::string& path, uint64_t samples, int noise_bits) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(1);
  std::vector<uint32_t> block(kBufferSize / 4);
  for (uint64_t at = 0; at < samples;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), samples - at));
    for (size_t i = 0; i < n; ++i, ++at) {
      const uint32_t ch = static_cast<uint32_t>(at % kChannels);
      const double t = static_cast<double>(at / kChannels) / 12500.0;
      double counts = 3000.0 * (ch + 1) * std::sin(2 * M_PI * 10.0 * (ch + 1) * t);
      if (noise_bits > 0) counts += static_cast<double>(rng() % (1u << noise_bits)) - (1u << (noise_bits - 1));
      block[i] = ch << 20 | 1u << 16 | (static_cast<uint32_t>(static_cast<int32_t>(std::lround(counts))) & 0xFFFF);
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
  }
}

// The input read as Convert reads it, each buffer handed to feed.
void ReadBuffers(const std::string& path, const std::function<void(const unsigned char*, size_t)>& feed) {
  platform::InputFile input(path);
  std::vector<unsigned char> buffer(kBufferSize);
  for (size_t n; (n = input.ReadFull(buffer.data(), buffer.size())) > 0;) feed(buffer.data(), n);
}

struct Config {
  std::string name;
  uint32_t chunk_bytes;  // 0: the Raw words
  bool compress;
  unsigned level;
};

double RunOnce(const Config& c, const std::string& input, const std::string& output, uint64_t& bytes) {
  std::filesystem::remove(output);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<platform::OutputFile> out = platform::OutputFile::Create(output, false, "hdf5_bench");
  if (c.chunk_bytes == 0) {
    ReadBuffers(input, [&](const unsigned char* data, size_t n) { out->Write(data, n); });
  } else {
    tools::Hdf5Settings s;
    s.channels = kChannels;
    s.full_scale_volts = 5;
    s.range_index = 1;
    s.rate_hz = 100000;
    s.chunk_bytes = c.chunk_bytes;
    s.compress = c.compress;
    s.deflate_level = c.level;
    std::unique_ptr<tools::Hdf5Output> h5 = tools::Hdf5Output::Create(*out, s);
    ReadBuffers(input, [&](const unsigned char* data, size_t n) { h5->Feed(data, n); });
    h5->Finish();
  }
  out->Commit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bytes = std::filesystem::file_size(output);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t samples = 100'000'000;
  std::string dir = ".";
  int repeat = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--samples") {
      samples = std::strtoull(argv[i + 1], nullptr, 0);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--repeat") {
      repeat = std::atoi(argv[i + 1]);
    } else if (a == "--only") {
      only = "," + std::string(argv[i + 1]) + ",";
    } else {
      std::fprintf(stderr, "usage: hdf5_bench [--samples N] [--dir DIR] [--repeat R] [--only K,K,...]\n");
      return 2;
    }
  }
  samples -= samples % kChannels;
  std::vector<Config> configs = {
      {"Raw words (32-bit)", 0, false, 0},   {"HDF5, 64 KiB chunks", 64u << 10, false, 0},
      {"HDF5, 256 KiB chunks", 256u << 10, false, 0}, {"HDF5, 1 MiB chunks", 1u << 20, false, 0},
      {"HDF5, 4 MiB chunks", 4u << 20, false, 0},   {"HDF5, 16 MiB chunks", 16u << 20, false, 0},
      {"HDF5, 1 MiB, shuffle+gzip 1", 1u << 20, true, 1}, {"HDF5, 1 MiB, shuffle+gzip 4", 1u << 20, true, 4},
      {"HDF5, 1 MiB, shuffle+gzip 6", 1u << 20, true, 6},
  };
  if (!only.empty()) {
    std::vector<Config> chosen;
    for (size_t k = 0; k < configs.size(); ++k) {
      if (only.find("," + std::to_string(k) + ",") != std::string::npos) chosen.push_back(configs[k]);
    }
    configs = chosen;
  }
  try {
    for (const int noise : {0, 8}) {
      const std::string input = dir + "/hdf5_bench Raw.bin";
      const std::string output = dir + "/hdf5_bench.out";
      MakeLog(input, samples, noise);
      std::printf("%llu samples, 8 channels, %s\n", static_cast<unsigned long long>(samples),
                  noise ? "wave + 8 bits of noise" : "smooth wave");
      std::vector<std::vector<double>> rates(configs.size());
      std::vector<uint64_t> sizes(configs.size());
      for (int r = 0; r < repeat; ++r) {
        for (size_t k = 0; k < configs.size(); ++k) {
          rates[k].push_back(samples / RunOnce(configs[k], input, output, sizes[k]) / 1e6);
        }
      }
      for (size_t k = 0; k < configs.size(); ++k) {
        std::vector<double> v = rates[k];
        std::sort(v.begin(), v.end());
        std::printf("  %-30s %6.0f M samples/s (%.0f to %.0f)  %8.1f MB\n", configs[k].name.c_str(),
                    v[v.size() / 2], v.front(), v.back(), sizes[k] / 1e6);
      }
      std::filesystem::remove(input);
      std::filesystem::remove(output);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hdf5_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
