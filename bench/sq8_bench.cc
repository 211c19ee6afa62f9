// Throughput of the SQ8 distance estimate against the f32 squared Euclidean distance kernel, for
// vectors that stay in L1 and for vectors streamed from memory; and of every supported variant
// of the exact code dot product inside the estimate.
//
// Counters: items_per_second is distances per second; bytes_per_second is bytes of stored
// vectors read per second (4 per component for f32, 1 per code plus the 8 bytes of norm and
// code sum for SQ8). The query stays cached in every case. Compare the sq8 and f32 rows of one
// length for the speed-up of quantized distances.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compression/scalar_params.h"
#include "compression/sq8_dot_variants.h"
#include "distance/kernel_variants.h"
#include "distance/kernels.h"
#include "random_floats.h"

namespace vesk {
namespace {

constexpr size_t kLengths[] = {128, 384, 768};
constexpr size_t kStreamBytes = size_t{1} << 30;  // per buffer, well beyond the last-level cache

// Large buffers are filled with a cheap pattern; only their size matters.
const std::vector<float>& float_stream() {
  static const std::vector<float> buffer = [] {
    std::vector<float> v(kStreamBytes / sizeof(float));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 2001) * 0.001f - 1.0f;
    return v;
  }();
  return buffer;
}

const std::vector<uint8_t>& code_stream() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> v(kStreamBytes);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return v;
  }();
  return buffer;
}

ScalarParams params_for(size_t n) {
  return *ScalarParams::train_with_percentiles(random_floats(256 * n, 3), n);
}

// Computes distance(i) for consecutive stored vectors i, wrapping around after `vectors`.
template <class Distance>
void run_streaming(benchmark::State& state, size_t vectors, Distance distance) {
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(distance(next));
    if (++next == vectors) next = 0;
  }
}

void count(benchmark::State& state, size_t bytes_per_vector) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes_per_vector);
}

void f32_cached(benchmark::State& state, size_t n) {
  const std::vector<float> a = random_floats(n, 1);
  const std::vector<float> b = random_floats(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(l2_distance_squared(a.data(), b.data(), n));
  count(state, sizeof(float) * n);
}

void f32_streaming(benchmark::State& state, size_t n) {
  const std::vector<float> query = random_floats(n, 1);
  const std::vector<float>& stored = float_stream();
  run_streaming(state, stored.size() / n, [&](size_t i) {
    return l2_distance_squared(query.data(), stored.data() + i * n, n);
  });
  count(state, sizeof(float) * n);
}

constexpr size_t kAuxiliaryBytes = sizeof(float) + sizeof(int32_t);

void sq8_cached(benchmark::State& state, size_t n) {
  const ScalarParams params = params_for(n);
  const QueryPrep prep = params.prepare_query(random_floats(n, 1));
  const QuantizedVector v = params.quantize(random_floats(n, 2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(params.distance_sq8(prep, v.data, v.norm_sq, v.sum));
  }
  count(state, n + kAuxiliaryBytes);
}

void sq8_streaming(benchmark::State& state, size_t n) {
  const ScalarParams params = params_for(n);
  const QueryPrep prep = params.prepare_query(random_floats(n, 1));
  const std::vector<uint8_t>& codes = code_stream();
  const size_t vectors = codes.size() / n;
  // Per-vector norms and sums as the graph keeps them, in lists beside the codes.
  const std::vector<float> norms(vectors, 40.0f);
  const std::vector<int32_t> sums(vectors, static_cast<int32_t>(127 * n));
  run_streaming(state, vectors, [&](size_t i) {
    return params.distance_sq8(prep, {codes.data() + i * n, n}, norms[i], sums[i]);
  });
  count(state, n + kAuxiliaryBytes);
}

void dot_cached(benchmark::State& state, SQ8DotKernel dot, size_t n) {
  const std::vector<uint8_t> a(code_stream().begin(), code_stream().begin() + n);
  const std::vector<uint8_t> b(code_stream().begin() + n, code_stream().begin() + 2 * n);
  for (auto _ : state) benchmark::DoNotOptimize(dot(a.data(), b.data(), n));
  count(state, n);
}

void dot_streaming(benchmark::State& state, SQ8DotKernel dot, size_t n) {
  const std::vector<uint8_t> query(n, 200);
  const std::vector<uint8_t>& codes = code_stream();
  run_streaming(state, codes.size() / n,
                [&](size_t i) { return dot(query.data(), codes.data() + i * n, n); });
  count(state, n);
}

void register_benchmarks() {
  for (size_t n : kLengths) {
    benchmark::RegisterBenchmark(str_cat("cached/f32_l2sq/", n).c_str(), f32_cached, n);
    benchmark::RegisterBenchmark(str_cat("cached/sq8_distance/", n).c_str(), sq8_cached, n);
    benchmark::RegisterBenchmark(str_cat("streaming/f32_l2sq/", n).c_str(), f32_streaming, n);
    benchmark::RegisterBenchmark(str_cat("streaming/sq8_distance/", n).c_str(), sq8_streaming,
                                 n);
    for (const SQ8DotVariant& variant : sq8_dot_variants()) {
      if (!variant.supported) continue;
      benchmark::RegisterBenchmark(str_cat("cached/sq8_dot/", variant.name, "/", n).c_str(),
                                   dot_cached, variant.dot, n);
      benchmark::RegisterBenchmark(str_cat("streaming/sq8_dot/", variant.name, "/", n).c_str(),
                                   dot_streaming, variant.dot, n);
    }
  }
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("f32 kernel variant: %s, SQ8 dot variant: %s\n",
              std::string(vesk::selected_kernel_variant().name).c_str(),
              std::string(vesk::selected_sq8_dot_variant().name).c_str());
  vesk::register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
