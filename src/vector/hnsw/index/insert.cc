// HNSWIndex::insert: level sampling, greedy descent, candidate search and linking per layer.

#include <algorithm>

#include "vector/hnsw/index/graph_node_distance.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/index/level_sampler.h"
#include "distance/metric_dispatch.h"
#include "vector/hnsw/index/neighbor_selection.h"
#include "vector/hnsw/index/query_distance.h"
#include "vector/hnsw/index/vector_checks.h"

namespace vesk {

// The vector is checked before storage or the level generator is touched, so a rejected vector
// changes nothing and uses up no level draw.
HNSWResult<uint32_t> HNSWIndex::insert(std::span<const float> vector) {
  if (auto checked = check_vector(vector, storage_.dimensions()); !checked) {
    return std::unexpected(checked.error());
  }
  const uint32_t node = storage_.allocate_node();
  rng_state_ = advance_level_generator(rng_state_);
  const uint8_t level = level_from_state(rng_state_, params_.ml, params_.max_level);
  // set_vector can train SQ8 storage's quantizer, so comparing the trained flag before and after
  // the call shows whether this insert did so.
  const bool trained_before = storage_.sq8_trained();
  if (auto stored = storage_.set_vector(node, vector); !stored) {
    return std::unexpected(HNSWError::Storage{stored.error(), ErrorCode::Internal});
  }
  // Decisions kept over f32 distances do not hold for the codes' estimates.
  if (storage_.sq8_trained() != trained_before) level0_selections_.clear();
  // Norms are appended only while they cover every earlier node. A graph loaded with 10 nodes and
  // no norms has size 0, not 10, so it keeps computing norms per distance.
  if (keeps_norms() && norms_squared_.size() == node) {
    norms_squared_.push_back(norm_squared(vector));
  }
  storage_.set_slot(node, node);
  storage_.set_level(node, level);
  if (level > 0) storage_.allocate_upper_levels(node, level);
  // The first node has nothing to link to and becomes the entry point at whatever level it drew.
  if (!entry_point_) {
    entry_point_ = node;
    return node;
  }
  // with_distance_type turns the runtime metric into a distance type D, so the linking code is
  // compiled once per metric.
  auto linked = with_distance_type(distance_fn_, [&](auto d) {
    return link_new_node<decltype(d)>(node, level, vector);
  });
  if (!linked) return std::unexpected(linked.error());
  // The comparison is strict, so a new node at the entry point's level leaves the earlier node as
  // the entry point.
  if (storage_.level(*entry_point_) < level) entry_point_ = node;
  return node;
}

template <class D>
HNSWResult<void> HNSWIndex::link_new_node(uint32_t node, uint8_t level,
                                          std::span<const float> vector) {
  const auto vectors = distance_vectors();
  if (!vectors) return std::unexpected(vectors.error());
  QueryBuffersLease buffers;
  // Links are chosen from exact distances to the new vector, even on SQ8 storage.
  const QueryDistance<D> distance(vector, *vectors, QueryPrecision::Exact);
  const GraphNodeDistance<D> node_distance(*vectors);
  auto neighbors = [this](uint32_t n, size_t layer) {
    return storage_.neighbors_at_level(n, layer);
  };
  StandardCollector<decltype(neighbors)> collector(neighbors, storage_.len());

  const uint32_t entry = *entry_point_;
  // Greedy descent with ef 1 runs from the entry's top level down to level + 1. Example: with top
  // 3 and level 1, layers 3 and 2 are searched greedily, then layers 1 and 0 with ef_construction.
  // A level at or above top skips the descent.
  const size_t top = storage_.level(entry);
  auto& current = buffers->layer_entries;
  current.assign(1, entry);
  descend_layers(distance, collector, top, level, current, *buffers);
  // Counts layer from level down to 0 without unsigned wraparound.
  for (size_t layer = level + 1; layer-- > 0;) {
    search_layer_into(distance, collector, current, params_.ef_construction, layer, *buffers);
    const std::span<const Candidate> found = buffers->results;
    const size_t max_links = params_.m_for_level(layer);
    // The layer search's distances are the node-to-node ones over f32 vectors (the same
    // kernels, the same argument order), so level 0 keeps its decisions for later prunings.
    const std::vector<uint32_t> selected =
        layer == 0 && !vectors->sq8
            ? level0_selections_.select(node, found, max_links, node_distance,
                                        selection_scratch_)
            : vesk::select_neighbors_heuristic_with_distances(found, max_links, node_distance);
    // The node's own list is written before the reverse links, which change only the neighbours'
    // lists.
    storage_.set_neighbors_at_level(node, layer, selected);
    for (uint32_t neighbor : selected) {
      add_reverse_link<D>(neighbor, node, layer, *vectors);
    }
    // This layer's candidates become the entry points for the next lower layer.
    assign_node_ids(found, current);
  }
  return {};
}

template <class D>
void HNSWIndex::add_reverse_link(uint32_t from, uint32_t to, size_t layer,
                                 StridedVectors vectors) {
  const std::span<const uint32_t> existing = storage_.neighbors_at_level(from, layer);
  // A link already present is not added a second time.
  if (std::find(existing.begin(), existing.end(), to) != existing.end()) return;
  const size_t max_links = params_.m_for_level(layer);
  std::vector<uint32_t> links;
  if (existing.size() < max_links) {
    links.assign(existing.begin(), existing.end());
    links.push_back(to);
  } else if (layer == 0) {
    // Level 0 reuses the kept decisions for from's list. A false result means the heuristic leaves
    // out `to`, and the list stays as it was.
    if (!level0_selections_.add_and_prune(from, existing, to, max_links,
                                          GraphNodeDistance<D>(vectors), selection_scratch_,
                                          links)) {
      return;
    }
  } else {
    // Upper levels rerun the heuristic from scratch over the full list plus `to`.
    links.assign(existing.begin(), existing.end());
    links.push_back(to);
    links = vesk::select_neighbors_heuristic(from, links, max_links,
                                             GraphNodeDistance<D>(vectors));
  }
  storage_.set_neighbors_at_level(from, layer, links);
}

}  // namespace vesk
