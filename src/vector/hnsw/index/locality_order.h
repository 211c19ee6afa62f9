// A node order that keeps graph neighbours near each other in memory.
//
// A search reads the records of a node's neighbours one after another. Numbered in insertion
// order, those records lie anywhere in the segment; numbered breadth-first over the level-0
// lists from the entry point, a node's neighbours mostly take ids close to its own and to one
// another's, so their records share pages (and the hardware prefetchers' streams) with the
// records read just before. Nodes the walk does not reach keep their relative order after it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vector/hnsw/node_storage/node_storage.h"

namespace vesk {

// The breadth-first order as `old_of_new`: the node that takes id j is old_of_new[j]. Without
// an entry point, the identity.
std::vector<uint32_t> locality_order(const NodeStorage& storage,
                                     std::optional<uint32_t> entry_point);

}  // namespace vesk
