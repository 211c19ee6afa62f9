// Candidate: a node id with its comparison distance, as produced and consumed by layer search
// and neighbour selection.
//
// Distances are ordered totally: numbers by value, NaN equal to NaN and after every number.
// Candidates order by distance first and node id second, so heaps and sorts built on them are
// deterministic.
#pragma once

#include <cmath>
#include <cstdint>

namespace vesk {

// True when distance `a` orders strictly before `b` (NaN is greatest).
inline bool distance_before(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

struct Candidate {
  float distance;
  uint32_t node_id;
};

inline bool operator<(const Candidate& x, const Candidate& y) {
  if (distance_before(x.distance, y.distance)) return true;
  if (distance_before(y.distance, x.distance)) return false;
  return x.node_id < y.node_id;
}

inline bool operator>(const Candidate& x, const Candidate& y) { return y < x; }

}  // namespace vesk
