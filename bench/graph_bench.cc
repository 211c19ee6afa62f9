// Graph index benchmarks on seeded clustered data (100,000 vectors of dimension 128, 100
// clusters; the generator is documented in tests/cpp/hnsw/clustered_data.h so other benchmarks
// can reproduce the same vectors):
//   - build time: repeated insert on one thread, and build_parallel on a two-thread pool;
//   - single-thread search throughput and recall@10 against exact brute force, swept over ef;
//   - bytes per indexed vector.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <optional>
#include <unordered_set>

#include "clustered_bench_data.h"
#include "distance/metric.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk {
namespace {

using namespace bench;

std::optional<HNSWIndex>& inserted_index() {
  static std::optional<HNSWIndex> index;
  return index;
}

void BM_BuildInsertSingleThread(benchmark::State& state) {
  for (auto _ : state) {
    auto index = HNSWIndex::create(kDimensions, HNSWParams{}, Metric::L2).value();
    for (const auto& v : data().vectors) benchmark::DoNotOptimize(index.insert(v).value());
    state.counters["bytes_per_vector"] =
        static_cast<double>(index.storage().memory_usage()) / kCount;
    inserted_index() = std::move(index);
  }
  state.counters["vectors_per_s"] = benchmark::Counter(kCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildInsertSingleThread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BuildParallelTwoThreads(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  for (auto _ : state) {
    auto index =
        HNSWIndex::build_parallel(kDimensions, HNSWParams{}, Metric::L2, false, data().vectors)
            .value();
    state.counters["bytes_per_vector"] =
        static_cast<double>(index.storage().memory_usage()) / kCount;
    benchmark::DoNotOptimize(index);
  }
  state.counters["vectors_per_s"] = benchmark::Counter(kCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildParallelTwoThreads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Searches every query once per iteration on the graph built by BM_BuildInsertSingleThread.
void BM_SearchSingleThread(benchmark::State& state) {
  if (!inserted_index()) {
    state.SkipWithError("the insert build must run first");
    return;
  }
  const HNSWIndex& index = *inserted_index();
  ground_truth();
  const size_t ef = static_cast<size_t>(state.range(0));
  const auto& truth = ground_truth();
  std::vector<std::vector<Hit>> found(kQueries);
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) found[q] = index.search(data().queries[q], kK, ef).value();
  }
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::unordered_set<uint32_t> expected(truth[q].begin(), truth[q].end());
    for (const auto& hit : found[q]) hits += expected.count(hit.slot);
  }
  state.counters["recall_at_10"] = static_cast<double>(hits) / (kQueries * kK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(kQueries * state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchSingleThread)
    ->Arg(10)->Arg(16)->Arg(24)->Arg(32)->Arg(48)->Arg(64)->Arg(96)->Arg(128)->Arg(192)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
