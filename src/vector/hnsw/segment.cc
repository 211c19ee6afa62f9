/*
 * Wraps an HNSWIndex as a segment whose search results carry a slot value next to each node id and
 * distance. A mutable segment keeps a slot list that grows only when an insert succeeds, and maps
 * a node to its slot through store_slot. Freezing writes that list into the index's records, then
 * hands the index to a frozen segment, whose results repeat the hit id in the slot field. Filtered
 * searches of both kinds over-fetch from the graph and drop hits that fail the predicate. Mutable
 * searches pass graph errors on, while frozen searches turn them into an empty list.
 */
#include "vector/hnsw/segment.h"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

// Filtered search by over-fetching: asks the graph for at least 10k hits and doubles the
// request until k of them pass or every node has been requested. `passes` tests a record slot.
HNSWResult<std::vector<GraphSearchResult>> post_filtered_search(
    const HNSWIndex& index, std::span<const float> query, size_t k, size_t ef,
    const std::function<bool(uint32_t)>& passes) {
  const auto validation = index.validate_search_params(query, k, ef);
  if (!validation) return std::unexpected(validation.error());
  // An empty validation outcome returns no hits without searching the graph.
  if (*validation == SearchValidation::Empty) return std::vector<GraphSearchResult>{};

  const size_t n = index.len();
  // Starts at ten times k, capped at the node count; with k = 5 and n = 1000 the requests are 50,
  // 100, 200, 400, 800, then 1000.
  size_t fetch = k >= n ? n : std::min(n, 10 * k);
  while (true) {
    // ef is raised to fetch, so the candidate list is never smaller than the number of hits
    // requested.
    auto hits = index.search(query, fetch, std::max(fetch, ef));
    if (!hits) return hits;
    std::erase_if(*hits, [&](const GraphSearchResult& hit) { return !passes(hit.id); });
    // Stops when k hits pass or the whole graph has been requested; in that last case fewer than k
    // may come back. Trimming keeps the first k in the order the search returned them.
    if (hits->size() >= k || fetch >= n) {
      if (hits->size() > k) hits->resize(k);
      return hits;
    }
    fetch = std::min(n, 2 * fetch);
  }
}

// The graph hit id fills both the id and the slot field.
std::vector<SegmentSearchResult> slot_results(std::span<const GraphSearchResult> hits) {
  std::vector<SegmentSearchResult> results;
  results.reserve(hits.size());
  for (const GraphSearchResult& hit : hits) results.push_back({hit.id, hit.distance, hit.id});
  return results;
}

}  // namespace

// Node n receives slots[n]; slots past len() are ignored, and nodes past the slot list are left
// untouched.
void write_record_slots(HNSWIndex& index, std::span<const uint32_t> slots) {
  const size_t count = std::min(slots.size(), index.len());
  for (uint32_t n = 0; n < count; ++n) index.set_slot(n, slots[n]);
}

// ---- MutableSegment ----

HNSWResult<MutableSegment> MutableSegment::with_capacity(size_t dimensions,
                                                         const HNSWParams& params,
                                                         Metric distance_fn, size_t capacity) {
  auto index = HNSWIndex::create(dimensions, params, distance_fn);
  if (!index) return std::unexpected(index.error());
  std::vector<uint32_t> slots;
  // A configured capacity is only an upper bound; reserve no more than a default segment.
  slots.reserve(std::min(capacity, kQuantizedCapacity));
  return MutableSegment(std::move(*index), std::move(slots), capacity);
}

HNSWResult<MutableSegment> MutableSegment::new_quantized(size_t dimensions,
                                                         const HNSWParams& params,
                                                         Metric distance_fn) {
  auto index = HNSWIndex::create(dimensions, params, distance_fn, /*quantized=*/true);
  if (!index) return std::unexpected(index.error());
  std::vector<uint32_t> slots;
  // A quantized segment both reserves and is bounded by kQuantizedCapacity.
  slots.reserve(kQuantizedCapacity);
  return MutableSegment(std::move(*index), std::move(slots), kQuantizedCapacity);
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<uint32_t> slots,
                                          size_t capacity) {
  return MutableSegment(std::move(index), std::move(slots), capacity);
}

HNSWResult<uint32_t> MutableSegment::insert_with_slot(std::span<const float> vector,
                                                      uint32_t slot) {
  // The slot is recorded only when the insert succeeds, so a failed insert leaves the slot list
  // unchanged.
  auto node = index_.insert(vector);
  if (node) slots_.push_back(slot);
  return node;
}

std::vector<SegmentSearchResult> MutableSegment::to_segment_results(
    std::span<const GraphSearchResult> hits) const {
  // The record slot of a mutable node is its node id.
  std::vector<SegmentSearchResult> results;
  results.reserve(hits.size());
  for (const GraphSearchResult& hit : hits) {
    results.push_back({hit.id, hit.distance, store_slot(hit.id)});
  }
  return results;
}

HNSWResult<std::vector<SegmentSearchResult>> MutableSegment::search(
    std::span<const float> query, size_t k, size_t ef) const {
  const auto hits = index_.search(query, k, ef);
  if (!hits) return std::unexpected(hits.error());
  return to_segment_results(*hits);
}

HNSWResult<std::vector<SegmentSearchResult>> MutableSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  // The predicate sees each node's store_slot value, not its node id.
  const auto hits = post_filtered_search(
      index_, query, k, ef, [&](uint32_t node) { return predicate(store_slot(node)); });
  if (!hits) return std::unexpected(hits.error());
  return to_segment_results(*hits);
}

// ---- FrozenSegment ----

FrozenSegment FrozenSegment::from_mutable(MutableSegment segment) {
  // Slots must be written while the index is still reachable through the consumed mutable segment,
  // before the index is moved out.
  write_record_slots(segment.index_, segment.slots_);
  return FrozenSegment(std::move(segment.index_), segment.id_);
}

FrozenSegment FrozenSegment::from_parts(HNSWIndex index, uint64_t id) {
  return FrozenSegment(std::move(index), id);
}

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query, size_t k,
                                                       size_t ef) const {
  const auto hits = index_.search(query, k, ef);
  // A search error comes back as an empty list, the same as a search with no hits.
  return hits ? slot_results(*hits) : std::vector<SegmentSearchResult>{};
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const SlotPredicate& predicate) const {
  // Here the predicate receives hit ids directly.
  const auto hits = post_filtered_search(index_, query, k, ef, predicate);
  return hits ? slot_results(*hits) : std::vector<SegmentSearchResult>{};
}

}  // namespace vesk
