// Hit: one search answer on its way from a graph or a scan up to the store - the store slot of a
// record and its reported distance (Euclidean for L2, 1 - cosine similarity, negated inner
// product; smaller is closer for every metric).
//
// Every layer hands on lists of Hits ranked by distance in the total order (float_order.h);
// identifiers and metadata are attached only when the store turns them into SearchResults.
#pragma once

#include <cstdint>

#include "common/float_order.h"

namespace vesk {

struct Hit {
  uint32_t slot;
  float distance;

  bool operator==(const Hit&) const = default;
};

// Ranks by distance alone: stable sorts keep the given order among equal distances.
inline bool nearer(const Hit& a, const Hit& b) { return total_order_less(a.distance, b.distance); }

// Ranks by distance, then by slot: a strict order for selections that must not depend on the
// input's order.
inline bool nearer_then_lower_slot(const Hit& a, const Hit& b) {
  const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.slot < b.slot;
}

}  // namespace vesk
