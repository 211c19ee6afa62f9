/*
 * Builds the inverse of a node renumbering and checks along the way that the input is a true
 * permutation.
 */
#include "vector/hnsw/node_storage/permutation.h"

#include "vector/hnsw/internal_error.h"

namespace vesk {

std::vector<uint32_t> inverse_permutation(std::span<const uint32_t> old_of_new) {
  std::vector<uint32_t> new_of_old(old_of_new.size(), UINT32_MAX);
  for (uint32_t j = 0; j < old_of_new.size(); ++j) {
    const uint32_t old = old_of_new[j];
    // UINT32_MAX marks an unfilled entry, so a repeated old id finds its entry already set: {1, 1}
    // fails at j = 1.
    if (old >= old_of_new.size() || new_of_old[old] != UINT32_MAX) {
      fatal_internal_error("Renumbering is not a permutation");
    }
    new_of_old[old] = j;
  }
  return new_of_old;
}

}  // namespace vesk
