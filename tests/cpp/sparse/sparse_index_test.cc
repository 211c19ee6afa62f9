/*
 * Checks SparseIndex search, filtered search, updates and top-k selection against simple
 * references. A merge-based dot product and a sort-based top-k act as brute force. Random data
 * compares search with them for several k, with and without a bitmap filter. Small hand-made cases
 * pin down zero and negative scores, replacement on reinsert, slot remapping, removal and the tie
 * rule at the cut-off.
 */
#include "vector/sparse/sparse_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/float_order.h"

namespace vesk {
namespace {

SparseVector sv(std::vector<std::pair<uint32_t, float>> pairs) {
  // The result is dereferenced without a check, so inputs must be accepted by from_pairs.
  return *SparseVector::from_pairs(std::move(pairs));
}

using Hits = std::vector<std::pair<uint32_t, float>>;

Hits as_pairs(const std::vector<SlotScore>& hits) {
  Hits out;
  for (const SlotScore& h : hits) out.emplace_back(h.slot, h.score);
  return out;
}

// Dot product by merging the sorted indices: the same products, added in the same (ascending
// dimension) order as the index adds them, so the scores must be bit-identical.
std::optional<float> dot(const SparseVector& q, const SparseVector& d) {
  float total = 0.0f;
  bool shared = false;
  size_t i = 0, j = 0;
  // Both index lists are ascending, so advancing the side with the smaller index finds every
  // shared dimension in one pass.
  while (i < q.size() && j < d.size()) {
    if (q.indices()[i] < d.indices()[j]) {
      ++i;
    } else if (q.indices()[i] > d.indices()[j]) {
      ++j;
    } else {
      const float product = q.values()[i++] * d.values()[j++];
      total = total + product;
      shared = true;
    }
  }
  // A document sharing no dimension yields nullopt rather than 0 and is left out, while a shared
  // dimension of weight zero still makes it a hit.
  return shared ? std::optional<float>(total) : std::nullopt;
}

// The k largest under (score, slot), best score first, ties by ascending slot.
Hits reference_top_k(const std::map<uint32_t, SparseVector>& docs, const SparseVector& q, size_t k,
                     const std::function<bool(uint32_t)>& allowed) {
  std::vector<SlotScore> all;
  for (const auto& [slot, d] : docs) {
    if (!allowed(slot)) continue;
    if (auto s = dot(q, d)) all.push_back({slot, *s});
  }
  // The first ordering is by score descending with ties by descending slot, so truncating to k
  // keeps the higher slots at a tied cut-off.
  std::ranges::sort(all, [](const SlotScore& a, const SlotScore& b) {
    if (a.score != b.score) return total_order_less(b.score, a.score);
    return a.slot > b.slot;
  });
  if (all.size() > k) all.resize(k);
  // The kept hits are reordered for output with ties by ascending slot, the order search must
  // return.
  std::ranges::sort(all, [](const SlotScore& a, const SlotScore& b) {
    if (a.score != b.score) return total_order_less(b.score, a.score);
    return a.slot < b.slot;
  });
  return as_pairs(all);
}

SparseVector random_vector(std::mt19937& rng, uint32_t vocabulary, size_t nnz) {
  std::uniform_int_distribution<uint32_t> dim(0, vocabulary - 1);
  std::normal_distribution<float> weight;
  std::vector<std::pair<uint32_t, float>> pairs;
  for (size_t i = 0; i < nnz; ++i) pairs.emplace_back(dim(rng), weight(rng));
  return sv(std::move(pairs));
}

TEST(SparseIndexTest, SearchEqualsBruteForceOnRandomData) {
  std::mt19937 rng(11);
  for (uint32_t slot_stride : {1u, 100'000'000u}) {  // dense scores, then scattered slots
    SparseIndex index;
    std::map<uint32_t, SparseVector> docs;
    for (uint32_t n = 0; n < 400; ++n) {
      // With stride 1 the slot is 2n, so every slot is even and the bitmap filter passes all of
      // them; with the large stride the product wraps in uint32_t arithmetic and scatters slots
      // over the range. A repeated slot would overwrite in both docs and index, keeping them in
      // step.
      const uint32_t slot = n * slot_stride % 4'000'000'000u + n;
      docs[slot] = random_vector(rng, 300, 20);
      index.insert(slot, docs[slot]);
    }
    Roaring even;
    for (const auto& [slot, d] : docs) {
      if (slot % 2 == 0) even.add(slot);
    }
    for (int trial = 0; trial < 20; ++trial) {
      const SparseVector q = random_vector(rng, 300, 8);
      // k = 1000 exceeds the 400 documents, so every matching document must come back.
      for (size_t k : {1, 10, 1000}) {
        EXPECT_EQ(as_pairs(index.search(q, k)),
                  reference_top_k(docs, q, k, [](uint32_t) { return true; }));
        EXPECT_EQ(as_pairs(index.search_with_bitmap(q, k, even)),
                  reference_top_k(docs, q, k, [&](uint32_t s) { return even.contains(s); }));
      }
    }
  }
}

TEST(SparseIndexTest, OnlyDocumentsSharingADimensionAreReturnedWhateverTheirScore) {
  SparseIndex index;
  index.insert(0, sv({{1, 1.0f}, {2, 0.0f}}));
  index.insert(1, sv({{2, -3.0f}}));
  index.insert(2, sv({{3, 5.0f}}));
  // Slot 0 matches through a zero weight and scores 0.0, slot 1 scores -3.0, and slot 2 shares no
  // dimension and is absent.
  EXPECT_EQ(as_pairs(index.search(sv({{2, 1.0f}}), 10)), (Hits{{0, 0.0f}, {1, -3.0f}}));
  EXPECT_TRUE(index.search(sv({{99, 1.0f}}), 10).empty());
  // A k of 0 gives no hits even when documents match.
  EXPECT_TRUE(index.search(sv({{1, 1.0f}}), 0).empty());
  EXPECT_TRUE(SparseIndex().search(sv({{1, 1.0f}}), 10).empty());
}

TEST(SparseIndexTest, ReinsertRemoveAndRemapKeepPostingsExact) {
  SparseIndex index;
  index.insert(4, sv({{1, 1.0f}, {2, 2.0f}}));
  index.insert(5, sv({{1, 3.0f}}));
  index.insert(4, sv({{2, 7.0f}, {3, 1.0f}}));  // replaces the first vector entirely
  EXPECT_EQ(index.len(), 2u);
  ASSERT_EQ(index.postings().at(1).size(), 1u);
  EXPECT_EQ(index.postings().at(1)[0].id, 5u);
  ASSERT_EQ(index.postings().at(2).size(), 1u);
  // Dimension 1 lost slot 4 on reinsert, and dimension 2 holds the new weight 7.0 rather than 2.0.
  EXPECT_EQ(index.postings().at(2)[0].weight, 7.0f);

  index.remap_slot(4, 9);
  EXPECT_FALSE(index.get(4));
  EXPECT_EQ(*index.get(9), sv({{2, 7.0f}, {3, 1.0f}}));
  // Search reports the new slot 9.
  EXPECT_EQ(as_pairs(index.search(sv({{3, 1.0f}}), 10)), (Hits{{9, 1.0f}}));

  index.remove(9);
  index.remove(9);  // absent: no effect
  EXPECT_EQ(index.len(), 1u);
  // Dimensions 2 and 3 held only slot 9, while dimension 1 keeps slot 5.
  EXPECT_FALSE(index.postings().contains(2));  // emptied lists are dropped
  EXPECT_FALSE(index.postings().contains(3));
}

TEST(SparseIndexTest, TopKKeepsTheHigherSlotsAtATiedCutOff) {
  const std::vector<SlotScore> scores = {{3, 1.0f}, {8, 2.0f}, {5, 1.0f}, {1, 1.0f}, {2, -1.0f}};
  // Slot 8 scores 2.0 and slots 1, 3 and 5 tie at 1.0 for the other two places; the tie keeps 3
  // and 5 over 1, and output lists tied slots ascending.
  EXPECT_EQ(as_pairs(top_k_from_scores(scores, 3)), (Hits{{8, 2.0f}, {3, 1.0f}, {5, 1.0f}}));
  // A k larger than the input returns every score.
  EXPECT_EQ(as_pairs(top_k_from_scores(scores, 100)).size(), 5u);
  EXPECT_TRUE(top_k_from_scores(scores, 0).empty());
}

}  // namespace
}  // namespace vesk
