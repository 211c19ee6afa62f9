// TopDocuments: the best k scored documents seen so far, by score descending and, among equal scores,
// by order key ascending (the order in which the documents were first numbered).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

struct ScoredDocument {
  double score;
  uint64_t order;  // unique among live documents
  uint32_t segment;
  uint32_t doc;
};

// Whether `a` comes before `b` in the results.
inline bool ranks_before(const ScoredDocument& a, const ScoredDocument& b) {
  return a.score > b.score || (a.score == b.score && a.order < b.order);
}

class TopDocuments {
 public:
  explicit TopDocuments(size_t k) : k_(k) {}

  bool full() const { return heap_.size() >= k_; }
  // The score a document must at least reach to enter, once full.
  double threshold() const { return heap_.front().score; }
  void offer(const ScoredDocument& candidate);
  // The kept documents, best first.
  std::vector<ScoredDocument> take_sorted();

 private:
  size_t k_;
  std::vector<ScoredDocument> heap_;  // the worst kept document on top
};

}  // namespace vesk
