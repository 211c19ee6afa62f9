// Throughput of every supported distance-kernel variant (dot product and squared Euclidean
// distance), for vectors that stay in L1 and for vectors streamed from memory.
//
// Counters:
//   flops       multiply-add work per second, counting 2 flops per element (the subtraction of
//               the squared distance is not counted);
//   peak_ratio  flops over the core's FMA peak: 2 FMA ports x 16 lanes x 2 flops x clock, with
//               the clock calibrated on a chain of dependent integer additions;
//   bytes       bytes of stored vectors read per second (streaming only; the query stays cached);
//   bw_ratio    bytes over the single-core read bandwidth measured on the same buffer.
// The ratios are plain fractions (the library prints every rate with a "/s" suffix).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "distance/kernel_variants.h"
#include "random_floats.h"

namespace vesk {
namespace {

constexpr size_t kLengths[] = {16, 128, 384, 768, 1536};
constexpr size_t kStreamBytes = size_t{1} << 30;  // well beyond the last-level cache
constexpr double kFlopsPerCycle = 2 * 16 * 2;

struct Operation {
  const char* name;
  SumKernel KernelVariant::*kernel;
};
constexpr Operation kOperations[] = {
    {"dot", &KernelVariant::dot_product},
    {"l2sq", &KernelVariant::l2_distance_squared},
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Cycles per second, from a chain of dependent one-cycle register additions (register rather
// than immediate operands, which some cores fold away at rename).
double calibrate_clock_hz() {
  // Many short attempts, the fastest counting: other processes on the core only slow it down.
  constexpr uint64_t kRounds = 5'000'000;
  constexpr int kAddsPerRound = 8;
  double best = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    uint64_t x = 0;
    uint64_t step = 1;
    benchmark::DoNotOptimize(step);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kRounds; ++i) {
      asm volatile(
          "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
          "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
          : "+r"(x)
          : "r"(step));
    }
    best = std::max(best, kRounds * kAddsPerRound / seconds_since(start));
  }
  return best;
}

double reported_clock_hz() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1)) * 1e6;
  }
  return 0;
}

const std::vector<float>& stream_buffer() {
  static const std::vector<float> buffer = random_floats(kStreamBytes / sizeof(float), 7);
  return buffer;
}

// Best single-core read bandwidth over the stream buffer, in bytes per second.
double measure_read_bandwidth() {
  const std::vector<float>& buffer = stream_buffer();
  const auto* words = reinterpret_cast<const uint64_t*>(buffer.data());
  const size_t count = kStreamBytes / sizeof(uint64_t);
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += words[i];
    benchmark::DoNotOptimize(sum);
    best = std::max(best, kStreamBytes / seconds_since(start));
  }
  return best;
}

// Best single-core memcpy bandwidth (bytes read plus bytes written) over half the buffer.
double measure_copy_bandwidth() {
  const std::vector<float>& buffer = stream_buffer();
  const size_t bytes = kStreamBytes / 2;
  std::vector<char> target(bytes, 1);
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(target.data(), buffer.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    best = std::max(best, 2 * bytes / seconds_since(start));
  }
  return best;
}

// One pair of vectors, called over and over: the data stays in L1.
void bench_cached(benchmark::State& state, SumKernel kernel, size_t n, double peak_flops) {
  const std::vector<float> a = random_floats(n, 1);
  const std::vector<float> b = random_floats(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kernel(a.data(), b.data(), n));
  const double flops = 2.0 * n * state.iterations();
  state.counters["flops"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  state.counters["peak_ratio"] = benchmark::Counter(flops / peak_flops, benchmark::Counter::kIsRate);
}

// A cached query against consecutive distinct stored vectors of a buffer larger than the cache.
void bench_streaming(benchmark::State& state, SumKernel kernel, size_t n, double peak_flops,
                     double read_bandwidth) {
  const std::vector<float> query = random_floats(n, 1);
  const std::vector<float>& stored = stream_buffer();
  const size_t vectors = stored.size() / n;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(query.data(), stored.data() + next * n, n));
    if (++next == vectors) next = 0;
  }
  const double flops = 2.0 * n * state.iterations();
  const double bytes = sizeof(float) * n * state.iterations();
  state.counters["flops"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
  state.counters["peak_ratio"] = benchmark::Counter(flops / peak_flops, benchmark::Counter::kIsRate);
  state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["bw_ratio"] =
      benchmark::Counter(bytes / read_bandwidth, benchmark::Counter::kIsRate);
}

void register_benchmarks(double peak_flops, double read_bandwidth) {
  for (const KernelVariant& variant : kernel_variants()) {
    if (!variant.supported) continue;
    for (const Operation& op : kOperations) {
      const SumKernel kernel = variant.*op.kernel;
      for (size_t n : kLengths) {
        const std::string suffix = std::string(op.name) + "/" + std::string(variant.name) +
                                   "/" + std::to_string(n);
        benchmark::RegisterBenchmark(("cached/" + suffix).c_str(), bench_cached, kernel, n,
                                     peak_flops);
        benchmark::RegisterBenchmark(("streaming/" + suffix).c_str(), bench_streaming, kernel, n,
                                     peak_flops, read_bandwidth);
      }
    }
  }
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const double clock_hz = vesk::calibrate_clock_hz();
  const double peak_flops = vesk::kFlopsPerCycle * clock_hz;
  const double read_bandwidth = vesk::measure_read_bandwidth();
  const double copy_bandwidth = vesk::measure_copy_bandwidth();
  std::printf("clock: calibrated %.2f GHz, /proc/cpuinfo %.2f GHz\n", clock_hz / 1e9,
              vesk::reported_clock_hz() / 1e9);
  std::printf("FMA peak (2 ports x 16 lanes x 2 flops): %.1f GFLOP/s\n", peak_flops / 1e9);
  std::printf("single-core bandwidth: read %.1f GB/s, memcpy (read + write) %.1f GB/s\n",
              read_bandwidth / 1e9, copy_bandwidth / 1e9);
  std::printf("selected variant: %s\n", std::string(vesk::selected_kernel_variant().name).c_str());
  vesk::register_benchmarks(peak_flops, read_bandwidth);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
