// Helpers of the segment tests: seeded data, small graph parameters and an exact reference
// search.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <vector>

#include "distance/kernels.h"
#include "distance/metric.h"
#include "vector/segments/segment.h"
#include "vector/segments/segment_config.h"

namespace vesk::testing {

constexpr size_t kDimensions = 8;

inline std::vector<std::vector<float>> random_vectors(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(kDimensions));
  for (auto& v : vectors) {
    for (float& x : v) x = value(rng);
  }
  return vectors;
}

// Small graphs keep the tests fast; searches with ef >= the node count are exact.
inline HNSWParams small_params() {
  HNSWParams params;
  params.m = 8;
  params.ef_construction = 64;
  return params;
}

inline SegmentConfig small_config(Metric metric, size_t capacity) {
  return SegmentConfig::create(kDimensions)
      .with_params(small_params())
      .with_distance(metric)
      .with_capacity(capacity);
}

struct Hit {
  uint32_t slot;
  float distance;
  bool operator==(const Hit&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Hit& hit) {
  return out << "{slot " << hit.slot << ", " << hit.distance << "}";
}

inline std::vector<Hit> hits_of(std::span<const vesk::Hit> results) {
  std::vector<Hit> hits;
  for (const auto& r : results) hits.push_back({r.slot, r.distance});
  return hits;
}

// The k nearest of `vectors` (vector i standing for slot slots[i]) that pass `keep`, with the
// reported distances computed as graph search computes them.
template <class Keep>
std::vector<Hit> brute_force(const std::vector<std::vector<float>>& vectors,
                             const std::vector<uint32_t>& slots, std::span<const float> query,
                             size_t k, Metric metric, Keep keep) {
  const float query_norm = std::sqrt(norm_squared(query));
  std::vector<Hit> all;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!keep(slots[i])) continue;
    const float d = metric.distance_for_comparison_precomputed(query, query_norm, vectors[i]);
    all.push_back({slots[i], metric.comparison_to_actual(d)});
  }
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.slot < b.slot;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

inline std::vector<Hit> brute_force(const std::vector<std::vector<float>>& vectors,
                                    const std::vector<uint32_t>& slots,
                                    std::span<const float> query, size_t k, Metric metric) {
  return brute_force(vectors, slots, query, k, metric, [](uint32_t) { return true; });
}

// Slots 1000, 1003, 1006, ...: distinct from node ids, so a missing mapping shows.
inline std::vector<uint32_t> spread_slots(size_t count) {
  std::vector<uint32_t> slots(count);
  for (size_t i = 0; i < count; ++i) slots[i] = static_cast<uint32_t>(1000 + 3 * i);
  return slots;
}

// A fresh directory, removed with everything in it when the fixture goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk_seg_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::testing
