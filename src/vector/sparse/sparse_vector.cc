/*
 * Builds sparse vectors either from unordered (dimension, weight) pairs, which are sorted,
 * deduplicated and checked for finite weights, or from parallel arrays taken as given.
 * validate_finite is the weight check that from_pairs runs on its result.
 */
#include "vector/sparse/sparse_vector.h"

#include <algorithm>
#include <cmath>

#include "common/str_cat.h"

namespace vesk {

Result<SparseVector> SparseVector::from_pairs(std::vector<std::pair<uint32_t, float>> pairs) {
  // The sort must be stable so that the duplicate skip below keeps the pair given first. For
  // example, (5, 1.0), (2, 0.5), (5, 3.0) becomes indices [2, 5] and values [0.5, 1.0].
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SparseVector v;
  v.indices_.reserve(pairs.size());
  v.values_.reserve(pairs.size());
  for (const auto& [index, value] : pairs) {
    if (!v.indices_.empty() && v.indices_.back() == index) continue;
    v.indices_.push_back(index);
    v.values_.push_back(value);
  }
  // This runs after deduplication, so a NaN on a dropped duplicate pair does not fail the call.
  if (auto finite = v.validate_finite(); !finite) return std::unexpected(finite.error());
  return v;
}

SparseVector SparseVector::from_parts(std::vector<uint32_t> indices, std::vector<float> values) {
  SparseVector v;
  v.indices_ = std::move(indices);
  v.values_ = std::move(values);
  return v;
}

Result<void> SparseVector::validate_finite() const {
  for (float value : values_) {
    if (!std::isfinite(value)) {
      return Fail(ErrorCode::InvalidArgument,
                  str_cat("sparse vector weights must be finite, found ", value));
    }
  }
  return {};
}

}  // namespace vesk
