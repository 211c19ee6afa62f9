// Permutations of node ids: `old_of_new[j]` names the node that takes id j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

// The inverse of `old_of_new` (new_of_old[old_of_new[j]] == j); a fatal internal error when
// it is not a permutation of 0 .. size-1.
std::vector<uint32_t> inverse_permutation(std::span<const uint32_t> old_of_new);

// values[old_of_new[j]] at j; an array of another length (an absent, empty one) is returned as
// it is.
template <class T>
std::vector<T> permuted(const std::vector<T>& values, std::span<const uint32_t> old_of_new) {
  if (values.size() != old_of_new.size()) return values;
  std::vector<T> out(values.size());
  for (size_t j = 0; j < out.size(); ++j) out[j] = values[old_of_new[j]];
  return out;
}

}  // namespace vesk
