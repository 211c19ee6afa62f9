// SQ8 graphs against full-precision graphs on the clustered data of clustered_bench_data.h
// (100,000 vectors of dimension 128, 100 clusters), both built with build_parallel on a two-thread pool
// as a store's bulk insert builds them:
//   - bytes per indexed vector (records, norms, code sums, upper lists);
//   - single-thread search throughput and recall@10 against exact brute force, swept over ef.
//     The quantized search answers as a quantized store does: it fetches 3k candidates on the
//     codes and rescores them with the full-precision vectors; the time includes rescoring.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "clustered_bench_data.h"
#include "distance/kernels.h"
#include "distance/metric.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk {
namespace {

using namespace bench;

constexpr size_t kOversampledK = 30;  // ceil(3.0 * k), the store's default oversampling

const HNSWIndex& graph(bool quantized) {
  static const auto build = [](bool sq8) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    return HNSWIndex::build_parallel(kDimensions, HNSWParams{}, Metric::L2, sq8, data().vectors)
        .value();
  };
  static const HNSWIndex full = build(false);
  static const HNSWIndex sq8 = build(true);
  return quantized ? sq8 : full;
}

// The k nearest of the candidates by exact distance to `query`.
std::vector<uint32_t> rescore(std::span<const float> query,
                              std::span<const Hit> candidates) {
  std::vector<std::pair<float, uint32_t>> exact;
  exact.reserve(candidates.size());
  for (const auto& hit : candidates) {
    exact.push_back({l2_distance_squared(query, data().vectors[hit.slot]), hit.slot});
  }
  const size_t keep = std::min(kK, exact.size());
  std::partial_sort(exact.begin(), exact.begin() + keep, exact.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < keep; ++i) ids.push_back(exact[i].second);
  return ids;
}

std::vector<uint32_t> answer(const HNSWIndex& index, bool quantized,
                             std::span<const float> query, size_t ef) {
  if (quantized) {
    const auto candidates = index.search(query, kOversampledK, ef).value();
    return rescore(query, candidates);
  }
  const auto hits = index.search(query, kK, ef).value();
  std::vector<uint32_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.slot);
  return ids;
}

// range(0): 1 for the SQ8 graph; range(1): ef.
void BM_Search(benchmark::State& state) {
  const bool quantized = state.range(0) == 1;
  const size_t ef = static_cast<size_t>(state.range(1));
  const HNSWIndex& index = graph(quantized);
  const auto& truth = ground_truth();
  std::vector<std::vector<uint32_t>> found(kQueries);
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) found[q] = answer(index, quantized, data().queries[q], ef);
  }
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::unordered_set<uint32_t> expected(truth[q].begin(), truth[q].end());
    for (uint32_t id : found[q]) hits += expected.count(id);
  }
  state.counters["recall_at_10"] = static_cast<double>(hits) / (kQueries * kK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(kQueries * state.iterations()),
                                             benchmark::Counter::kIsRate);
  state.counters["bytes_per_vector"] =
      static_cast<double>(index.storage().memory_usage()) / kCount;
}
BENCHMARK(BM_Search)
    ->ArgNames({"sq8", "ef"})
    ->ArgsProduct({{0, 1}, {32, 64, 100, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
