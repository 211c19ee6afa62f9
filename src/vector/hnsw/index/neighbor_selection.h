// The neighbour-selection heuristic, shared by insertion, reverse-link pruning and the parallel
// builder. `node_distance(x, y)` is the comparison distance between nodes x and y, x's vector
// first.
//
// With at most m candidates all are taken in their given order. Otherwise candidates are taken
// in ascending order; a candidate is discarded when it is strictly nearer to an already selected
// node than to the base (a NaN distance never discards); when m are selected the rest are
// discarded; finally the discarded ones, nearest first, fill the selection up to m. So more than
// m candidates always yield exactly m ids: diverse neighbours first, then the nearest of the rest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/hnsw/candidate.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

// `candidates` must be in ascending order of distance to the base.
template <class NodeDistance>
std::vector<uint32_t> select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, size_t m, const NodeDistance& node_distance) {
  std::vector<uint32_t> selected;
  selected.reserve(std::min(candidates.size(), m));
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) selected.push_back(c.node_id);
    return selected;
  }
  std::vector<uint32_t> discarded;
  for (const Candidate& c : candidates) {
    const bool diverse =
        selected.size() < m &&
        std::none_of(selected.begin(), selected.end(), [&](uint32_t s) {
          return c.distance > node_distance(c.node_id, s);
        });
    if (diverse) {
      selected.push_back(c.node_id);
    } else {
      discarded.push_back(c.node_id);
    }
  }
  for (size_t i = 0; i < discarded.size() && selected.size() < m; ++i) {
    selected.push_back(discarded[i]);
  }
  return selected;
}

// Orders `ids` by their distance from `base` (NaN last) and applies the heuristic.
template <class NodeDistance>
std::vector<uint32_t> select_neighbors_heuristic(uint32_t base, std::span<const uint32_t> ids,
                                                 size_t m, const NodeDistance& node_distance) {
  std::vector<Candidate> candidates;
  candidates.reserve(ids.size());
  for (uint32_t id : ids) candidates.push_back({node_distance(base, id), id});
  std::sort(candidates.begin(), candidates.end());
  return select_neighbors_heuristic_with_distances(std::span<const Candidate>(candidates), m,
                                                   node_distance);
}

// Comparison distance between two vectors of a StridedVectors view, for distance type D.
template <class D>
struct NodeDistance {
  StridedVectors vectors;
  float operator()(uint32_t x, uint32_t y) const {
    return D::distance(vectors.at(x), vectors.at(y), vectors.dimensions);
  }
};

}  // namespace vesk
