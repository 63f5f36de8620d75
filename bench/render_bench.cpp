// Speed of the text log formats against a plain copy of the same buffers.
//
// Each case renders buffers of 7680 sample words (30720 bytes, the default
// DMA buffer): an 8-channel scan with full-range counts, a gain per channel
// and about 0.1 % invalid words, with one render state carried across
// buffers as the log writer does. items_per_second counts sample words,
// bytes_per_second the text produced. Each render case also times memcpy of
// the same buffers in the same process and reports:
//   memcpy_ns       time to copy one of these 30720-byte buffers (in cache)
//   x_memcpy        time to render one buffer / memcpy_ns
//   memcpy_dram_ns  time to copy one 30720-byte buffer out of a 30 MiB set
//                   into another (main-memory bound, a long backlog)
//   x_memcpy_dram   time to render one buffer / memcpy_dram_ns
// BM_MemcpyBuffer and BM_MemcpyBufferFromMemory are those copies as
// benchmarks of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "logging/log_format.h"
#include "logging/render.h"

namespace {

constexpr size_t kWords = 7680;
constexpr size_t kBufferBytes = kWords * 4;
constexpr size_t kBuffers = 16;  // cycled so that the input is not one hot buffer

// Process CPU time in nanoseconds. The ratios use CPU time, as the reported
// rates do, so that other processes on a shared machine skew them less.
double CpuNanos() { return static_cast<double>(std::clock()) * (1e9 / CLOCKS_PER_SEC); }

std::vector<std::vector<unsigned char>> MakeBuffers() {
  std::mt19937 rng(12345);
  std::vector<std::vector<unsigned char>> buffers(kBuffers, std::vector<unsigned char>(kBufferBytes));
  size_t index = 0;
  for (auto& b : buffers) {
    for (size_t i = 0; i < kWords; ++i, ++index) {
      const uint32_t ch = static_cast<uint32_t>(index % 8);
      uint32_t w = (ch << 20) | ((ch * 3 % 16) << 16) | (rng() & 0xFFFFu);
      if (rng() % 1000 == 0) w |= 0x80000000u;
      std::memcpy(b.data() + 4 * i, &w, 4);
    }
  }
  return buffers;
}

const std::vector<std::vector<unsigned char>>& Buffers() {
  static const std::vector<std::vector<unsigned char>> buffers = MakeBuffers();
  return buffers;
}

// Nanoseconds to copy one buffer: the best of several rounds.
double MemcpyNanosPerBuffer() {
  const auto& buffers = Buffers();
  std::vector<unsigned char> dst(kBufferBytes);
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    constexpr int kCopies = 20000;
    const double t0 = CpuNanos();
    for (int i = 0; i < kCopies; ++i) {
      std::memcpy(dst.data(), buffers[i % kBuffers].data(), kBufferBytes);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    best = std::min(best, (CpuNanos() - t0) / kCopies);
  }
  return best;
}

// Source and destination sets of 1024 buffers each, far beyond the caches.
constexpr size_t kFarBuffers = 1024;

struct FarSet {
  std::vector<unsigned char> src = std::vector<unsigned char>(kFarBuffers * kBufferBytes, 1);
  std::vector<unsigned char> dst = std::vector<unsigned char>(kFarBuffers * kBufferBytes, 2);
};

FarSet& Far() {
  static FarSet set;
  return set;
}

// Nanoseconds to copy one buffer from main memory: the best of a few passes
// over the whole set.
double MemcpyDramNanosPerBuffer() {
  FarSet& f = Far();
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const double t0 = CpuNanos();
    for (size_t i = 0; i < kFarBuffers; ++i) {
      std::memcpy(f.dst.data() + i * kBufferBytes, f.src.data() + i * kBufferBytes, kBufferBytes);
      benchmark::ClobberMemory();
    }
    best = std::min(best, (CpuNanos() - t0) / kFarBuffers);
  }
  return best;
}

void BM_MemcpyBufferFromMemory(benchmark::State& state) {
  FarSet& f = Far();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % kFarBuffers;
    std::memcpy(f.dst.data() + k * kBufferBytes, f.src.data() + k * kBufferBytes, kBufferBytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}
BENCHMARK(BM_MemcpyBufferFromMemory);

void BM_MemcpyBuffer(benchmark::State& state) {
  const auto& buffers = Buffers();
  std::vector<unsigned char> dst(kBufferBytes);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), buffers[i++ % kBuffers].data(), kBufferBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}
BENCHMARK(BM_MemcpyBuffer);

void BM_RenderBuffer(benchmark::State& state) {
  const int32_t format = static_cast<int32_t>(state.range(0));
  state.SetLabel(std::string(logging::FormatName(format)));
  const auto& buffers = Buffers();
  const double memcpy_ns = MemcpyNanosPerBuffer();
  const double memcpy_dram_ns = MemcpyDramNanosPerBuffer();
  logging::LogRenderState render_state;
  std::string out;
  size_t i = 0;
  uint64_t out_bytes = 0;
  const double t0 = CpuNanos();
  for (auto _ : state) {
    logging::RenderBuffer(render_state, out, format, buffers[i++ % kBuffers].data(),
                          static_cast<uint32_t>(kBufferBytes));
    benchmark::DoNotOptimize(out.data());
    out_bytes += out.size();
  }
  const double render_ns = (CpuNanos() - t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
  state.SetBytesProcessed(static_cast<int64_t>(out_bytes));
  state.counters["memcpy_ns"] = memcpy_ns;
  state.counters["x_memcpy"] = render_ns / memcpy_ns;
  state.counters["memcpy_dram_ns"] = memcpy_dram_ns;
  state.counters["x_memcpy_dram"] = render_ns / memcpy_dram_ns;
  state.counters["out_bytes_per_word"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * kWords);
}
BENCHMARK(BM_RenderBuffer)
    ->ArgName("format")
    ->Arg(logging::kFormatSingleSample)
    ->Arg(logging::kFormatAllChannels)
    ->Arg(logging::kFormatClearAll);

}  // namespace
