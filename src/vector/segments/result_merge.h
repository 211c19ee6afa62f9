// Merging the result lists of several segments into one ranking.
//
// The lists are concatenated in the order given (the mutable segment's first, then the frozen
// segments' in list order) and sorted stably by ascending distance in the total order
// (float_order.h), so hits at equal distance keep that order. Hits are not de-duplicated: the store
// keeps each live slot in at most one segment.
#pragma once

#include <cstddef>
#include <vector>

#include "vector/hit.h"

namespace vesk {

// The first k hits of all lists together, ascending by distance.
std::vector<Hit> merge_segment_results(std::vector<std::vector<Hit>> lists, size_t k);

}  // namespace vesk
