// Candidate: a node id with its comparison distance, as produced and consumed by layer search
// and neighbour selection.
//
// Distances are ranked in the total order of float_order.h (NaN after every number). Candidates
// order by distance first and node id second, so heaps and sorts built on them are
// deterministic.
#pragma once

#include <cstdint>

#include "common/float_order.h"

namespace vesk {

struct Candidate {
  float distance;
  uint32_t node_id;
};

inline bool operator<(const Candidate& x, const Candidate& y) {
  // Distinct numbers decide by the float comparison, the common case in the walks' heaps; only
  // equal floats (and so -0 against +0) and NaN need the total order's keys.
  if (x.distance < y.distance) return true;
  if (y.distance < x.distance) return false;
  const int32_t kx = total_order_key(x.distance), ky = total_order_key(y.distance);
  return kx != ky ? kx < ky : x.node_id < y.node_id;
}

inline bool operator>(const Candidate& x, const Candidate& y) { return y < x; }

}  // namespace vesk
