// SparseVector: (dimension, weight) pairs over an open 32-bit vocabulary, as learned sparse text
// encoders produce them.
//
// Invariants: `indices` is strictly increasing, `values` has the same length, and every weight
// is finite (zero and negative weights are allowed). from_pairs establishes them; the codec of
// the sparse index checks them again on bytes read from disk.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vesk {

class SparseVector {
 public:
  SparseVector() = default;

  // Sorts the pairs by dimension (stably) and keeps the first pair of each dimension, so the
  // pair given first wins; fails with "sparse vector weights must be finite, found {}" on a NaN
  // or infinite weight.
  static Result<SparseVector> from_pairs(std::vector<std::pair<uint32_t, float>> pairs);
  // Taken as they are, unchecked: for callers that check the invariants themselves.
  static SparseVector from_parts(std::vector<uint32_t> indices, std::vector<float> values);

  Result<void> validate_finite() const;

  std::span<const uint32_t> indices() const { return indices_; }
  std::span<const float> values() const { return values_; }
  size_t size() const { return indices_.size(); }

  friend bool operator==(const SparseVector&, const SparseVector&) = default;

 private:
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace vesk
