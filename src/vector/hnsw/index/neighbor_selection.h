// The neighbour-selection heuristic, shared by insertion, reverse-link pruning and the parallel
// builder. `node_distance(x, y)` is the comparison distance between nodes x and y, x's vector
// first.
//
// With at most m candidates all are taken in their given order. Otherwise candidates are taken
// in ascending order; a candidate is discarded when it is strictly nearer to an already selected
// node than to the base (a NaN distance never discards); when m are selected the rest are
// discarded; finally the discarded ones, nearest first, fill the selection up to m. So more than
// m candidates always yield exactly m ids: diverse neighbours first, then the nearest of the rest.
//
// A distance object may also offer distances(x, ys, out), filling out[i] with (x, ys[i]) for
// several ys at once (faster where the kernels take several rows together). Candidates are
// then compared with the selected nodes in blocks of kDistanceBlock, so a candidate may be
// compared with a few more selected nodes than the rule needs, which changes no result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "distance/kernels.h"
#include "vector/hnsw/candidate.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

inline constexpr size_t kDistanceBlock = 4;

// out[i] = node_distance(x, ys[i]) for every i, through the block form when there is one.
template <class NodeDistance>
void node_distances(const NodeDistance& node_distance, uint32_t x, std::span<const uint32_t> ys,
                    float* out) {
  if constexpr (requires { node_distance.distances(x, ys, out); }) {
    node_distance.distances(x, ys, out);
  } else {
    for (size_t i = 0; i < ys.size(); ++i) out[i] = node_distance(x, ys[i]);
  }
}

// The position in `selected` of the first node strictly nearer to candidate c than c is to the
// base, if there is one.
template <class NodeDistance>
std::optional<size_t> first_dominator(const Candidate& c, std::span<const uint32_t> selected,
                                      const NodeDistance& node_distance) {
  float block[kDistanceBlock];
  for (size_t start = 0; start < selected.size(); start += kDistanceBlock) {
    const std::span<const uint32_t> ids =
        selected.subspan(start, std::min(kDistanceBlock, selected.size() - start));
    node_distances(node_distance, c.node_id, ids, block);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (c.distance > block[i]) return start + i;
    }
  }
  return std::nullopt;
}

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
        selected.size() < m && !first_dominator(c, selected, node_distance).has_value();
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
  std::vector<float> distances(ids.size());
  node_distances(node_distance, base, ids, distances.data());
  std::vector<Candidate> candidates;
  candidates.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) candidates.push_back({distances[i], ids[i]});
  std::sort(candidates.begin(), candidates.end());
  return select_neighbors_heuristic_with_distances(std::span<const Candidate>(candidates), m,
                                                   node_distance);
}

// Comparison distance between two vectors of a StridedVectors view, for distance type D.
template <class D>
struct NodeDistance {
  StridedVectors vectors;
  float operator()(uint32_t x, uint32_t y) const {
    if (vectors.norms_squared) {
      return D::distance_known_norms(vectors.at(x), std::sqrt(vectors.norms_squared[x]),
                                     vectors.at(y), vectors.norms_squared[y], vectors.dimensions);
    }
    return D::distance(vectors.at(x), vectors.at(y), vectors.dimensions);
  }

  // Rows go through the gathered kernels (several rows in parallel lanes, the same numbers):
  // L2 always, the dot-product metrics when they need no norm they do not have.
  void distances(uint32_t x, std::span<const uint32_t> ys, float* out) const {
    if constexpr (D::kFromDot && D::kReadsNorms) {
      if (!vectors.norms_squared) {
        for (size_t i = 0; i < ys.size(); ++i) out[i] = (*this)(x, ys[i]);
        return;
      }
    }
    gathered(x, ys, out);
  }

 private:
  void gathered(uint32_t x, std::span<const uint32_t> ys, float* out) const {
    constexpr size_t kRows = 16;
    const float* rows[kRows];
    const float* norms = vectors.norms_squared;
    const float x_norm = norms ? std::sqrt(norms[x]) : 0.0f;
    for (size_t start = 0; start < ys.size(); start += kRows) {
      const size_t count = std::min(kRows, ys.size() - start);
      for (size_t i = 0; i < count; ++i) rows[i] = vectors.at(ys[start + i]);
      float* block = out + start;
      if constexpr (D::kFromDot) {
        dot_product_gather(vectors.at(x), rows, count, vectors.dimensions, block);
        for (size_t i = 0; i < count; ++i) {
          block[i] = D::from_dot(block[i], x_norm, norms ? norms[ys[start + i]] : 0.0f);
        }
      } else {
        // (x - y)^2 and (y - x)^2 are the same numbers, so the order of the pair is kept.
        l2_distance_squared_gather(vectors.at(x), rows, count, vectors.dimensions, block);
      }
    }
  }
};

}  // namespace vesk
