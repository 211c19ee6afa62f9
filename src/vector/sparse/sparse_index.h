// SparseIndex: an inverted index of sparse vectors keyed by record slot, searched by dot
// product.
//
// `postings` maps each dimension to the (slot, weight) elements of the vectors that have it, in
// insertion order; a dimension whose list becomes empty is dropped. `vectors` keeps each slot's
// vector, to undo its postings on removal and for persistence. Every slot of a posting element
// has its vector in `vectors`, and the other way round.
//
// Scoring adds, for each query dimension in ascending order and each posting element in list
// order, the f32 product query weight x element weight to the element's slot (product rounded,
// then added: no fused multiply-add). Scores accumulate in a per-thread array indexed by slot, so
// a query costs its postings' length plus the slots it touched, never a map per query.
//
// Not synchronised: the store's lock serialises writers against readers; concurrent searches are
// safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "vector/sparse/sparse_vector.h"
#include "vector/sparse/top_k.h"

namespace vesk {

struct PostingElement {
  uint32_t id;  // slot of the record
  float weight;
};

class SparseIndex {
 public:
  using Postings = std::unordered_map<uint32_t, std::vector<PostingElement>>;
  using Vectors = std::unordered_map<uint32_t, SparseVector>;

  // Replaces the slot's vector when it has one.
  void insert(uint32_t slot, const SparseVector& v);
  // No effect for a slot without vector.
  void remove(uint32_t slot);
  std::optional<SparseVector> get(uint32_t slot) const;
  bool contains(uint32_t slot) const { return vectors_.contains(slot); }
  // Moves the vector of `old_slot` to `new_slot` (a record written anew under the same id).
  void remap_slot(uint32_t old_slot, uint32_t new_slot);

  // The k best (slot, score) by dot product, best first. Only slots sharing a dimension with the
  // query appear, whatever their score.
  std::vector<SlotScore> search(const SparseVector& query, size_t k) const;
  // The same over the slots in `allowed` only.
  std::vector<SlotScore> search_with_bitmap(const SparseVector& query, size_t k,
                                            const Roaring& allowed) const;

  // The persisted blob (sparse_index_codec.cc).
  Result<std::vector<uint8_t>> to_bytes() const;
  static Result<SparseIndex> from_bytes(std::span<const uint8_t> bytes);

  size_t len() const { return len_; }
  const Postings& postings() const { return postings_; }
  const Vectors& vectors() const { return vectors_; }

 private:
  template <class Allow>
  std::vector<SlotScore> score(const SparseVector& query, size_t k, Allow&& allow) const;
  // Whether scores of all slots fit a dense array without wasting more than a few times the
  // index's own size (a damaged or renumbered index may name slots far beyond its count).
  bool dense_scoring() const;
  void note_slot(uint32_t slot) { slot_bound_ = std::max<uint64_t>(slot_bound_, uint64_t{slot} + 1); }

  Postings postings_;
  Vectors vectors_;
  size_t len_ = 0;
  uint64_t slot_bound_ = 0;  // above every slot ever stored
};

}  // namespace vesk
