// Filtered search benchmarks on seeded clustered data (50,000 vectors of dimension 128, 100
// clusters; generator in tests/cpp/hnsw/clustered_data.h), with predicates that pass a
// pseudo-random 50%, 20%, 10%, 5%, 2% or 1% of the slots, unrelated to the clusters. The
// predicate is a byte lookup handed to the search as a concrete type, as cheap as the store's
// bitmap test; the selectivity handed with it is the share of matching slots.
//
// Every run reports single-thread QPS and recall@10 against brute force over the matching subset:
//   - BM_FilteredSearch/percent/ef: search_with_filter as the store calls it (the strategy is
//     chosen by the selectivity, given as the share of matching slots);
//   - BM_FilteredTraversal/percent/ef: the two-hop filtered traversal forced at every selectivity;
//   - BM_KeepingTraversal/percent/ef: the traversal that walks every node and keeps passing ones
//     (the post-filtering strategy) forced at every selectivity;
//   - BM_PostFilterBaseline/percent/fetch: a plain search for `fetch` hits (ef = fetch) whose
//     failing hits are dropped; sweeping fetch gives the baseline's recall/QPS curve, against
//     which the others are compared at equal recall;
//   - BM_ExactScanOfMatches/percent: exact distances to every matching vector, listed up front
//     as a bitmap of matches would list them (the store's exhaustive filtered path).

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "../tests/cpp/hnsw/clustered_data.h"
#include "../tests/cpp/hnsw/exact_neighbors.h"
#include "distance/metric.h"
#include "vector/hnsw/index/hnsw_index.h"

namespace vesk {
namespace {

constexpr size_t kCount = 50000;
constexpr size_t kQueries = 100;
constexpr size_t kDimensions = 128;
constexpr size_t kK = 10;

const testing::ClusteredData& data() {
  static const auto shared =
      testing::make_clustered_data(kCount, kQueries, kDimensions, 100, 0.5, 20260101);
  return shared;
}

const HNSWIndex& index() {
  static const auto built = [] {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    return std::make_unique<HNSWIndex>(
        HNSWIndex::build_parallel(kDimensions, HNSWParams{}, Metric::L2, false, data().vectors)
            .value());
  }();
  return *built;
}

// Whether a slot is marked in a byte per slot.
struct ByteLookup {
  const uint8_t* matching = nullptr;
  bool operator()(uint32_t slot) const { return slot < kCount && matching[slot] != 0; }
};

// One selectivity: which slots pass, and the exact top-10 matching slots of every query.
struct Filter {
  std::vector<uint8_t> matching;
  std::vector<std::unordered_set<uint32_t>> truth;
  ByteLookup predicate;
  float selectivity = 0.0f;
};

const Filter& filter(size_t percent) {
  static std::map<size_t, std::unique_ptr<Filter>> filters;
  auto& slot = filters[percent];
  if (slot) return *slot;
  slot = std::make_unique<Filter>();
  Filter& f = *slot;
  testing::SplitMix64 rng(percent);
  f.matching.resize(kCount);
  std::vector<std::vector<float>> subset;
  std::vector<uint32_t> subset_slots;
  for (uint32_t i = 0; i < kCount; ++i) {
    f.matching[i] = rng.next() % 100 < percent;
    if (f.matching[i]) {
      subset.push_back(data().vectors[i]);
      subset_slots.push_back(i);
    }
  }
  for (const auto& query : data().queries) {
    std::unordered_set<uint32_t> top;
    for (uint32_t i : testing::exact_top_k(Metric::L2, subset, query, kK)) {
      top.insert(subset_slots[i]);
    }
    f.truth.push_back(std::move(top));
  }
  f.predicate = ByteLookup{f.matching.data()};
  f.selectivity = static_cast<float>(percent) / 100.0f;
  return f;
}

// Runs `search(query) -> hits` over every query per iteration and reports QPS and recall@10.
template <class Search>
void run_queries(benchmark::State& state, const Filter& f, Search&& search) {
  index();  // built before the clock starts
  std::vector<std::vector<Hit>> found(kQueries);
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) found[q] = search(data().queries[q]);
  }
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    for (const auto& hit : found[q]) hits += f.truth[q].count(hit.slot);
  }
  state.counters["recall_at_10"] = static_cast<double>(hits) / (kQueries * kK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(kQueries * state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void filtered_search(benchmark::State& state, std::optional<FilterStrategy> strategy) {
  const Filter& f = filter(static_cast<size_t>(state.range(0)));
  const size_t ef = static_cast<size_t>(state.range(1));
  run_queries(state, f, [&](const std::vector<float>& query) {
    return index()
        .search_with_filter(query, kK, ef, f.predicate, f.selectivity, strategy)
        .value();
  });
}

void BM_FilteredSearch(benchmark::State& state) { filtered_search(state, std::nullopt); }
void BM_FilteredTraversal(benchmark::State& state) {
  filtered_search(state, FilterStrategy::Acorn);
}
void BM_KeepingTraversal(benchmark::State& state) {
  filtered_search(state, FilterStrategy::PostFilter);
}

void BM_PostFilterBaseline(benchmark::State& state) {
  const Filter& f = filter(static_cast<size_t>(state.range(0)));
  const size_t fetch = static_cast<size_t>(state.range(1));
  run_queries(state, f, [&](const std::vector<float>& query) {
    auto hits = index().search(query, fetch, fetch).value();
    std::erase_if(hits, [&](const Hit& hit) { return !f.predicate(hit.slot); });
    if (hits.size() > kK) hits.resize(kK);
    return hits;
  });
}

void BM_ExactScanOfMatches(benchmark::State& state) {
  const Filter& f = filter(static_cast<size_t>(state.range(0)));
  std::vector<uint32_t> matches;
  for (uint32_t i = 0; i < kCount; ++i) {
    if (f.matching[i]) matches.push_back(i);
  }
  const Metric metric = Metric::L2;
  run_queries(state, f, [&](const std::vector<float>& query) {
    std::vector<Hit> scored;
    scored.reserve(matches.size());
    for (uint32_t slot : matches) {
      scored.push_back({slot, metric.distance_for_comparison(query, data().vectors[slot])});
    }
    const size_t k = std::min(kK, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(),
                      [](const auto& a, const auto& b) { return a.distance < b.distance; });
    scored.resize(k);
    return scored;
  });
}

void selectivity_by_ef(benchmark::internal::Benchmark* b) {
  for (const int64_t percent : {50, 20, 10, 5, 2, 1}) {
    for (const int64_t ef : {10, 20, 40, 80, 160}) b->Args({percent, ef});
  }
}

// Fetch counts of 1, 2, 4 and 8 times k / selectivity.
void selectivity_by_fetch(benchmark::internal::Benchmark* b) {
  for (const int64_t percent : {50, 10, 1}) {
    for (const int64_t factor : {1, 2, 4, 8}) b->Args({percent, factor * 10 * 100 / percent});
  }
}

BENCHMARK(BM_FilteredSearch)->Apply(selectivity_by_ef)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilteredTraversal)
    ->Apply(selectivity_by_ef)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KeepingTraversal)
    ->Apply(selectivity_by_ef)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExactScanOfMatches)
    ->Arg(50)
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PostFilterBaseline)
    ->Apply(selectivity_by_fetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
