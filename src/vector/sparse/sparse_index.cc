/*
 * Keeps the postings and the vectors map in step on insert, remove and remap, and ranks slots by
 * dot product. slot_bound_ only ever grows, through note_slot, and it decides how score adds up
 * results. When slots are dense enough, score uses a per-thread array reused across queries;
 * otherwise it builds a hash map for that query. Both paths feed a TopK and apply the filter to
 * each posting element before adding its product.
 */
#include "vector/sparse/sparse_index.h"

#include <algorithm>

namespace vesk {

namespace {

// Per-thread score accumulator over slots. A cell belongs to the current query when its stamp
// equals the query's generation, so nothing is cleared between queries.
struct ScoreScratch {
  struct Cell {
    float score;
    uint32_t stamp;
  };
  std::vector<Cell> cells;
  std::vector<uint32_t> touched;
  uint32_t generation = 0;

  void begin(uint64_t slots) {
    // The array only grows, so each thread keeps the largest slot bound it has scored. New cells
    // take stamp 0, which a running generation never equals, because generation is at least 1
    // after each begin.
    if (cells.size() < slots) cells.resize(slots, Cell{0.0f, 0});
    touched.clear();
    // A cell stamped 5 and left alone for 2^32 queries would otherwise match generation 5 again
    // and carry a stale score into that query.
    if (++generation == 0) {  // wrapped: old stamps could collide
      for (Cell& cell : cells) cell.stamp = 0;
      generation = 1;
    }
  }
};

thread_local ScoreScratch scratch;

// Dense scoring while the slot range is at most this many times the index's size (plus slack).
constexpr uint64_t kDenseSlotFactor = 4;
constexpr uint64_t kDenseSlotSlack = 1 << 16;

}  // namespace

void SparseIndex::insert(uint32_t slot, const SparseVector& v) {
  // Removing first drops the old postings; without it a re-inserted slot would appear twice in
  // shared lists and be scored twice.
  if (vectors_.contains(slot)) remove(slot);
  const auto indices = v.indices();
  const auto values = v.values();
  // Postings cover only the pairs that both spans hold, while the whole vector is kept in
  // vectors_.
  const size_t n = std::min(indices.size(), values.size());
  for (size_t i = 0; i < n; ++i) postings_[indices[i]].push_back({slot, values[i]});
  vectors_.insert_or_assign(slot, v);
  note_slot(slot);
  len_ = vectors_.size();
}

void SparseIndex::remove(uint32_t slot) {
  auto found = vectors_.find(slot);
  if (found == vectors_.end()) return;
  for (uint32_t dim : found->second.indices()) {
    auto list = postings_.find(dim);
    if (list == postings_.end()) continue;
    // Drops every element of this slot from the list, not only the first.
    std::erase_if(list->second, [&](const PostingElement& e) { return e.id == slot; });
    if (list->second.empty()) postings_.erase(list);
  }
  vectors_.erase(found);
  len_ = vectors_.size();
}

std::optional<SparseVector> SparseIndex::get(uint32_t slot) const {
  auto found = vectors_.find(slot);
  if (found == vectors_.end()) return std::nullopt;
  return found->second;
}

void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  auto found = vectors_.find(old_slot);
  // A slot without a vector, or a move onto itself, changes nothing.
  if (found == vectors_.end() || old_slot == new_slot) return;
  SparseVector v = std::move(found->second);
  vectors_.erase(found);
  for (uint32_t dim : v.indices()) {
    auto list = postings_.find(dim);
    if (list == postings_.end()) continue;
    // The element keeps its place in the list, so the order of scoring is unchanged.
    auto element = std::ranges::find(list->second, old_slot, &PostingElement::id);
    if (element != list->second.end()) element->id = new_slot;
  }
  vectors_.insert_or_assign(new_slot, std::move(v));
  note_slot(new_slot);
  len_ = vectors_.size();
}

bool SparseIndex::dense_scoring() const {
  // Example: 1,000 vectors score densely while slot_bound_ ≤ 4 × 1000 + 65536 = 69536; past that
  // each query builds its own map.
  return slot_bound_ <= kDenseSlotFactor * vectors_.size() + kDenseSlotSlack;
}

namespace {

// Calls add(slot, product) for every posting element of the query's dimensions whose slot is
// allowed: dimensions in the query's (ascending) order, elements in list order, products rounded
// to f32 on their own.
template <class Allow, class Add>
void for_each_product(const SparseIndex::Postings& postings, const SparseVector& query,
                      Allow&& allow, Add&& add) {
  const auto dims = query.indices();
  const auto weights = query.values();
  for (size_t i = 0; i < dims.size(); ++i) {
    auto list = postings.find(dims[i]);
    if (list == postings.end()) continue;
    const float wq = weights[i];
    for (const PostingElement& e : list->second) {
      if (allow(e.id)) add(e.id, wq * e.weight);
    }
  }
}

}  // namespace

template <class Allow>
std::vector<SlotScore> SparseIndex::score(const SparseVector& query, size_t k,
                                          Allow&& allow) const {
  // Returns before touching the per-thread scratch, so a zero-k or empty query leaves it
  // unchanged.
  if (k == 0 || vectors_.empty()) return {};
  if (dense_scoring()) {
    // Every posted slot is below slot_bound_ through note_slot, so cells[slot] stays in range;
    // thread_local keeps concurrent searches apart.
    scratch.begin(slot_bound_);
    ScoreScratch::Cell* cells = scratch.cells.data();
    const uint32_t generation = scratch.generation;
    for_each_product(postings_, query, allow, [&](uint32_t slot, float product) {
      ScoreScratch::Cell& cell = cells[slot];
      // On a slot's first product of this query its old score is reset and the slot is recorded
      // once in touched.
      if (cell.stamp != generation) {
        cell = {0.0f, generation};
        scratch.touched.push_back(slot);
      }
      cell.score = cell.score + product;
    });
    TopK top(k, scratch.touched.size());
    for (uint32_t slot : scratch.touched) top.push(slot, cells[slot].score);
    return top.take_sorted();
  }
  // Used when slots are spread far beyond the count; only slots that are both allowed and posted
  // get an entry.
  std::unordered_map<uint32_t, float> scores;
  for_each_product(postings_, query, allow, [&](uint32_t slot, float product) {
    float& total = scores[slot];
    total = total + product;
  });
  TopK top(k, scores.size());
  for (const auto& [slot, total] : scores) top.push(slot, total);
  return top.take_sorted();
}

std::vector<SlotScore> SparseIndex::search(const SparseVector& query, size_t k) const {
  return score(query, k, [](uint32_t) { return true; });
}

std::vector<SlotScore> SparseIndex::search_with_bitmap(const SparseVector& query, size_t k,
                                                       const Roaring& allowed) const {
  return score(query, k, [&](uint32_t slot) { return allowed.contains(slot); });
}

}  // namespace vesk
