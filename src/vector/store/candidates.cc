/*
 * Computes reported distances through per-metric kernels selected by with_distance_type, and
 * produces Hit lists by a full scan, a scan limited to given slots, or exact rescoring. The query
 * norm is computed once per query and passed to every distance call. keep_k_smallest and
 * rescore_results order and cut the hits, and slots_to_search_results turns them into ids with
 * metadata.
 */
#include "vector/store/candidates.h"

#include <algorithm>
#include <cmath>

#include "distance/kernels.h"
#include "distance/metric_dispatch.h"

namespace vesk {

float query_norm_of(std::span<const float> query) {
  // This norm is computed once per query, so kernels that use it need not recompute it for every
  // vector.
  return std::sqrt(norm_squared(query.data(), query.size()));
}

float compute_distance(Metric metric, std::span<const float> query, std::span<const float> vector,
                       float query_norm) {
  // The generic lambda is instantiated once per distance type, so the metric switch happens once
  // per call rather than inside the kernel.
  return with_distance_type(metric, [&]<class Distance>(Distance) {
    return Distance::reported(
        Distance::distance_precomputed(query.data(), query_norm, vector.data(), vector.size()));
  });
}

void keep_k_smallest(std::vector<Hit>& candidates, size_t k) {
  // 4k without overflow: a huge k never selects.
  if (k <= SIZE_MAX / 4 && candidates.size() > 4 * k) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(k),
                     candidates.end(), nearer_then_lower_slot);
    candidates.resize(k);
  }
  std::sort(candidates.begin(), candidates.end(), nearer_then_lower_slot);
  // This cut covers the path that skipped selection: lists of at most 4k, or an oversized k.
  if (candidates.size() > k) candidates.resize(k);
}

std::vector<Hit> brute_force_search(const RecordStore& records,
                                             std::span<const float> query, size_t k, Metric metric) {
  return brute_force_scan(records, query, k, metric,
                          [](uint32_t, const Record&) { return true; });
}

std::vector<Hit> brute_force_slots(const RecordStore& records,
                                            std::span<const float> query, size_t k, Metric metric,
                                            const Roaring& slots) {
  std::vector<Hit> candidates;
  // An empty store yields no hits before the query norm is even computed.
  if (records.is_empty()) return candidates;
  const float query_norm = query_norm_of(query);
  // The cardinality is an upper bound: dead slots are skipped in the loop.
  candidates.reserve(slots.cardinality());
  for (const uint32_t slot : slots) {
    // get_by_slot returns null for tombstoned or unknown slots, and those slots are left out of
    // the candidates.
    if (const Record* record = records.get_by_slot(slot)) {
      candidates.push_back({slot, compute_distance(metric, query, record->vector, query_norm)});
    }
  }
  keep_k_smallest(candidates, k);
  return candidates;
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const Hit> candidates) {
  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (const Hit& c : candidates) {
    const Record* record = records.get_by_slot(c.slot);
    // A slot that died since it was selected is dropped, so the result may hold fewer entries than
    // candidates.
    if (!record) continue;
    // Missing metadata becomes an empty object, as in the store's accessors.
    results.emplace_back(record->id, c.distance,
                         record->metadata ? *record->metadata : JsonValue::empty_object());
  }
  return results;
}

std::vector<Hit> rescore_results(const RecordStore& records,
                                          std::span<const Hit> candidates,
                                          std::span<const float> query, size_t k, Metric metric) {
  const float query_norm = query_norm_of(query);
  std::vector<Hit> rescored;
  rescored.reserve(candidates.size());
  for (const Hit& c : candidates) {
    const Record* record = records.get_by_slot(c.slot);
    if (!record) continue;
    // Distances are recomputed from the stored full-precision vectors; the candidate's previous
    // distance is discarded.
    rescored.push_back({c.slot, compute_distance(metric, query, record->vector, query_norm)});
  }
  // Stable in candidate order for equal distances.
  std::stable_sort(rescored.begin(), rescored.end(), nearer);
  // The cut happens after sorting, so the k kept are the exact nearest among the surviving
  // candidates.
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

}  // namespace vesk
