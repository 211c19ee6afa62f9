// Search candidates: Hits (slot, reported distance) from the index or from an exhaustive scan of
// the records, their ordering, exact rescoring, and their conversion into SearchResults (which
// drops dead slots). Reported distances: Euclidean for L2, 1 - cosine similarity, negated inner
// product; smaller is closer for every metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance/metric.h"
#include "vector/hit.h"
#include "vector/store/record_store.h"
#include "vector/store/search_result.h"

namespace vesk {

inline size_t compute_effective_ef(size_t ef, size_t k) { return ef > k ? ef : k; }

// The reported distance of `vector` to `query`; `query_norm` = sqrt(norm_squared(query)).
float compute_distance(Metric metric, std::span<const float> query, std::span<const float> vector,
                       float query_norm);

// Exact distances to every live record accepted by `accept(slot, record)`, the k smallest in
// ascending total order of distance (ties in slot order).
template <class Accept>
std::vector<Hit> brute_force_scan(const RecordStore& records, std::span<const float> query,
                                           size_t k, Metric metric, Accept&& accept);

std::vector<Hit> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k, Metric metric);

// brute_force_scan over the live records among `slots` only, reading no other record.
std::vector<Hit> brute_force_slots(const RecordStore& records,
                                            std::span<const float> query, size_t k, Metric metric,
                                            const Roaring& slots);

// Orders candidates ascending by distance in the total order, ties by slot, keeping the first k;
// selects before sorting when there are more than 4k.
void keep_k_smallest(std::vector<Hit>& candidates, size_t k);

// Candidates to results in candidate order, skipping tombstoned slots and slots without record.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const Hit> candidates);

// Exact re-ranking of (quantized) candidates with the records' full-precision vectors: dead
// slots are dropped, the rest re-measured, stably sorted in the total order, cut to k.
std::vector<Hit> rescore_results(const RecordStore& records,
                                          std::span<const Hit> candidates,
                                          std::span<const float> query, size_t k, Metric metric);

// --- template implementation ---

float query_norm_of(std::span<const float> query);

template <class Accept>
std::vector<Hit> brute_force_scan(const RecordStore& records, std::span<const float> query,
                                           size_t k, Metric metric, Accept&& accept) {
  std::vector<Hit> candidates;
  if (records.is_empty()) return candidates;
  const float query_norm = query_norm_of(query);
  records.for_each_live([&](uint32_t slot, const Record& record) {
    if (accept(slot, record)) {
      candidates.push_back({slot, compute_distance(metric, query, record.vector, query_norm)});
    }
  });
  keep_k_smallest(candidates, k);
  return candidates;
}

}  // namespace vesk
