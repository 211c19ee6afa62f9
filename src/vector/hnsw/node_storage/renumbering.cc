// Renumbering the nodes of a storage in place, for a node order chosen after the graph is built.
//
// Records move along the cycles of the permutation with one record of scratch, so renumbering
// needs no second copy of the records: only the id maps, the upper lists and the per-node arrays
// are rebuilt beside them.

#include <cstring>
#include <vector>

#include "vector/hnsw/internal_error.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/node_storage/permutation.h"

namespace vesk {

std::vector<uint32_t> NodeStorage::renumber(std::span<const uint32_t> old_of_new) {
  if (!can_renumber()) fatal_internal_error("Cannot renumber this storage");
  if (old_of_new.size() != len_) fatal_internal_error("Renumbering of the wrong length");
  const std::vector<uint32_t> new_of_old = inverse_permutation(old_of_new);
  const size_t size = layout_.node_size;
  std::byte* records = backing_.mutable_data();

  // Record j takes record old_of_new[j], cycle by cycle.
  std::vector<std::byte> scratch(size);
  std::vector<bool> placed(len_, false);
  for (uint32_t start = 0; start < len_; ++start) {
    if (placed[start] || old_of_new[start] == start) continue;
    std::memcpy(scratch.data(), records + size_t{start} * size, size);
    uint32_t at = start;
    for (uint32_t from = old_of_new[at]; from != start; at = from, from = old_of_new[at]) {
      std::memcpy(records + size_t{at} * size, records + size_t{from} * size, size);
      placed[at] = true;
    }
    std::memcpy(records + size_t{at} * size, scratch.data(), size);
    placed[at] = true;
  }

  for (uint32_t n = 0; n < len_; ++n) {
    const std::span<const uint32_t> ids = neighbors(n);
    auto* writable = reinterpret_cast<uint32_t*>(records + size_t{n} * size +
                                                 NodeLayout::kNeighborsOffset);
    // An id beyond the nodes (a damaged list) stays as it is: searches skip it.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (writable[i] < len_) writable[i] = new_of_old[writable[i]];
    }
  }

  decltype(upper_neighbors_) upper;
  upper.reserve(upper_neighbors_.size());
  for (auto& [old, lists] : upper_neighbors_) {
    for (auto& list : lists) {
      for (uint32_t& id : list) {
        if (id < len_) id = new_of_old[id];
      }
    }
    if (old < len_) upper.emplace(new_of_old[old], std::move(lists));
  }
  upper_neighbors_ = std::move(upper);
  norms_ = permuted(norms_, old_of_new);
  sq8_sums_ = permuted(sq8_sums_, old_of_new);
  return new_of_old;
}

}  // namespace vesk
