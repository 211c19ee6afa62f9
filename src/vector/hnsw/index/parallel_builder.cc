/*
 * Builds a new graph, or extends an existing f32 one, by inserting nodes concurrently. build runs
 * in a fixed order: store_vectors writes the records and sets up the f32 view that every distance
 * reads; take_existing_lists copies the old graph into the concurrent neighbour store and marks it
 * ready; insert_all links the new nodes; into_index writes every list back into node storage.
 * Inserting threads share entry_point_, ready_bitmap_, needs_pruning_ and the per-list locks of
 * neighbors_. Lists that grow past their normal size are pruned once all inserts finish.
 */
#include "vector/hnsw/index/parallel_builder.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vector/hnsw/index/layer_search.h"
#include "vector/hnsw/index/level_sampler.h"
#include "distance/metric_dispatch.h"
#include "vector/hnsw/index/neighbor_selection.h"
#include "vector/hnsw/index/query_distance.h"
#include "vector/hnsw/index/vector_checks.h"

namespace vesk {

namespace {

// Concatenates the rows into one contiguous buffer. The view built on it in store_vectors reads
// `dimensions` floats per row, so every row must hold exactly that many.
std::vector<float> pack(std::span<const std::span<const float>> vectors, size_t dimensions) {
  std::vector<float> packed;
  packed.reserve(vectors.size() * dimensions);
  for (const auto& v : vectors) packed.insert(packed.end(), v.begin(), v.end());
  return packed;
}

// Keeps the first error reported by any pool task.
class FirstError {
 public:
  // Pool tasks call this concurrently, hence the mutex. Only the first error survives; later ones
  // are dropped.
  void record(HNSWError error) {
    std::lock_guard guard(mutex_);
    if (!error_) error_ = std::move(error);
  }
  // Called only after parallel_for has returned, when no task can still record.
  std::optional<HNSWError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<HNSWError> error_;
};

// The collector policy of the builder's layer searches (layer_search.h): gathers the unvisited
// nodes of a list straight from the concurrent storage, without copying the list. With the
// ready check on, a node not yet fully inserted is marked visited but never evaluated.
class BuildCollector {
 public:
  BuildCollector(const NeighborStorage& neighbors, const AtomicBitVec& ready, bool ready_check,
                 size_t node_count)
      : neighbors_(neighbors), ready_(ready), ready_check_(ready_check), node_count_(node_count) {}

  size_t node_count() const { return node_count_; }

  // Only level-0 lists have a prefetch; upper layers get none.
  void prefetch_neighbors(uint32_t c, size_t layer) const {
    if (layer == 0) neighbors_.prefetch_level0(c);
  }

  // The entry is marked visited even when it is not admitted, so the same search never tests it
  // again.
  void gather_entry(uint32_t e, size_t, VisitedList& visited, std::vector<uint32_t>& out) const {
    check_node_in_bounds(e, node_count_);
    if (!visited.test_and_mark(e) && admit(e)) out.push_back(e);
  }

  void gather_neighbors(uint32_t c, size_t layer, VisitedList& visited,
                        std::vector<uint32_t>& out) const {
    // A first pass requests the stamps, so that the second one does not wait on each of them.
    neighbors_.find_if(c, layer, [&](uint32_t n) {
      // is_node screens out ids at or beyond node_count, which are neither prefetched nor
      // gathered.
      if (is_node(n, node_count_)) visited.prefetch(n);
      return false;
    });
    // The predicate always returns false, so find_if goes over the whole list.
    neighbors_.find_if(c, layer, [&](uint32_t n) {
      // test_and_mark runs before admit, so an unready node is still marked and is not re-tested
      // when another list names it.
      if (is_node(n, node_count_) && !visited.test_and_mark(n) && admit(n)) out.push_back(n);
      return false;
    });
  }

 private:
  // With the check off, every node is admitted. That holds in the sequential phase, where each
  // earlier node is already complete.
  bool admit(uint32_t n) const { return !ready_check_ || ready_.get(n); }

  const NeighborStorage& neighbors_;
  const AtomicBitVec& ready_;
  bool ready_check_;
  size_t node_count_;
};

// The distance policy of the builder's layer searches: exact distances on f32 vectors, with a
// prefetch of a neighbour's first cache lines only; the hardware streams the rest.
template <class D>
class BuildDistance {
 public:
  BuildDistance(std::span<const float> query, StridedVectors vectors)
      : exact_(query, vectors), vectors_(vectors) {}
  float operator()(uint32_t n) const { return exact_(n); }
  void batch(std::span<const uint32_t> nodes, float* out) const { exact_.batch(nodes, out); }
  // Fetches only kPrefetchLines lines of a neighbour's vector ahead of its use.
  void prefetch(uint32_t n) const { vectors_.prefetch(n, kPrefetchLines); }

 private:
  static constexpr size_t kPrefetchLines = 2;
  QueryDistance<D> exact_;
  StridedVectors vectors_;
};

}  // namespace

// Only the spans are gathered here; they view the caller's vectors, which must stay alive for the
// whole build.
HNSWResult<HNSWIndex> HNSWIndex::build_parallel(size_t dimensions, const HNSWParams& params,
                                                Metric distance_fn, bool use_quantization,
                                                std::span<const std::vector<float>> vectors) {
  const std::vector<std::span<const float>> rows(vectors.begin(), vectors.end());
  return build_parallel_from_rows(dimensions, params, distance_fn, use_quantization, rows);
}

// Parameter errors from create come first. Every vector is then checked before any is stored, so
// one bad row fails the call with nothing built.
HNSWResult<HNSWIndex> HNSWIndex::build_parallel_from_rows(
    size_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization,
    std::span<const std::span<const float>> vectors) {
  auto empty = create(dimensions, params, distance_fn, use_quantization);
  if (!empty) return std::unexpected(empty.error());
  for (const auto& v : vectors) {
    if (auto checked = check_vector(v, dimensions); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return ParallelBuilder(std::move(*empty), vectors).build();
}

// Each vector is checked before the index changes.
HNSWResult<void> HNSWIndex::insert_parallel(std::span<const std::span<const float>> vectors) {
  for (const auto& v : vectors) {
    if (auto checked = check_vector(v, dimensions()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  // One failing insert returns its error, but the vectors inserted before it stay in the index.
  if (storage_.is_sq8()) {
    for (const auto& v : vectors) {
      if (auto inserted = insert(v); !inserted) return std::unexpected(inserted.error());
    }
    return {};
  }
  // The build fails only when storage cannot grow, which leaves no usable graph either way.
  auto extended = ParallelBuilder(std::move(*this), vectors).build();
  if (!extended) return std::unexpected(extended.error());
  *this = std::move(*extended);
  return {};
}

// all_levels reads first_new_ and rng_state_. neighbors_, ready_bitmap_ and needs_pruning_ are
// sized from levels_. Lists get slack capacity of kLevel0SlackFactor·m at level 0 and
// kUpperSlackFactor·m above it, so appends can pass the normal size before pruning.
ParallelBuilder::ParallelBuilder(HNSWIndex index, std::span<const std::span<const float>> vectors)
    : index_(std::move(index)),
      input_(vectors),
      first_new_(static_cast<uint32_t>(index_.len())),
      rng_state_(index_.rng_state()),
      levels_(all_levels(vectors.size())),
      neighbors_(levels_, kLevel0SlackFactor * index_.params().m,
                 kUpperSlackFactor * index_.params().m),
      ready_bitmap_(levels_.size()),
      needs_pruning_(levels_.size()) {
  // With no existing entry point, the first node inserted claims it in insert_node.
  if (index_.entry_point_) entry_point_ = *index_.entry_point_;
  // The kept decisions describe lists this build is about to change.
  index_.level0_selections_.clear();
}

// The levels of the nodes the index has, then those drawn for the new ones in node order.
std::vector<uint8_t> ParallelBuilder::all_levels(size_t new_count) {
  // Levels are drawn one at a time in node order from the index's generator state. The same state
  // and inputs therefore give the same levels.
  const HNSWParams& params = index_.params();
  std::vector<uint8_t> levels(first_new_ + new_count);
  for (uint32_t node = 0; node < first_new_; ++node) levels[node] = index_.storage_.level(node);
  for (uint8_t& level : std::span(levels).subspan(first_new_)) {
    uint64_t state = rng_state_.load();
    uint64_t next = advance_level_generator(state);
    while (!rng_state_.compare_exchange_weak(state, next)) next = advance_level_generator(state);
    level = level_from_state(next, params.ml, params.max_level);
  }
  return levels;
}

// Order matters: insertion reads vectors through vector_view_, which store_vectors sets, and
// searches need the old lists copied in first. with_distance_type turns the runtime metric into
// the type D for insert_all.
HNSWResult<HNSWIndex> ParallelBuilder::build() {
  if (auto stored = store_vectors(); !stored) return std::unexpected(stored.error());
  take_existing_lists();
  auto inserted = with_distance_type(index_.distance_fn(),
                                     [&](auto d) { return insert_all<decltype(d)>(); });
  if (!inserted) return std::unexpected(inserted.error());
  return into_index();
}

// Fills the new node records (vector, slot, level) in node order, as repeated inserts would, and
// points the build's distances at the f32 vectors.
HNSWResult<void> ParallelBuilder::store_vectors() {
  NodeStorage& storage = index_.storage_;
  const size_t dimensions = index_.dimensions();
  storage.reserve(levels_.size());
  // Each new node's slot equals its id.
  for (uint32_t node = first_new_; node < levels_.size(); ++node) {
    storage.allocate_node();
    if (auto stored = storage.set_vector(node, input_[node - first_new_]); !stored) {
      return std::unexpected(HNSWError::Storage{stored.error(), ErrorCode::Internal});
    }
    storage.set_slot(node, node);
    storage.set_level(node, levels_[node]);
  }
  // SQ8 storage holds codes, not floats, so packed_ keeps an f32 copy with a stride of
  // dimensions·sizeof(float) for the build's distances.
  if (storage.is_sq8()) {
    // Only a new graph is built over SQ8 storage (insert_parallel inserts one by one there).
    packed_ = pack(input_, dimensions);
    vector_view_ = {reinterpret_cast<const std::byte*>(packed_.data()),
                    dimensions * sizeof(float), dimensions, levels_.size()};
  } else if (const auto exact = storage.exact_vectors()) {
    vector_view_ = *exact;
  }
  // The input spans are not used after this; vectors are read only through vector_view_.
  input_ = {};
  if (index_.keeps_norms()) {
    // The index's own norms are kept, so its nodes' distances stay as they were.
    norms_squared_ = std::move(index_.norms_squared_);
    // Existing nodes keep their stored norms, and only ids from its size up are computed. Example:
    // 100 stored norms, first_new_ 100 and 50 new nodes computes norms for ids 100 to 149.
    norms_squared_.resize(std::min<size_t>(norms_squared_.size(), first_new_));
    norms_squared_.reserve(levels_.size());
    for (size_t node = norms_squared_.size(); node < levels_.size(); ++node) {
      norms_squared_.push_back(norm_squared(vector_view_.at(node), dimensions));
    }
    vector_view_.norms_squared = norms_squared_.data();
  }
  return {};
}

// Copies the lists of the nodes the index already has, which are complete and searchable.
void ParallelBuilder::take_existing_lists() {
  // A node at level L has lists for layers 0 through L. Existing nodes are marked ready, so
  // parallel searches admit them at once.
  for (uint32_t node = 0; node < first_new_; ++node) {
    for (size_t layer = 0; layer <= levels_[node]; ++layer) {
      neighbors_.write(node, layer, index_.storage_.neighbors_at_level(node, layer));
    }
    ready_bitmap_.set(node);
  }
}

template <class D>
HNSWResult<void> ParallelBuilder::insert_all() {
  const size_t count = levels_.size();
  // With an empty index, nodes below kSequentialNodes go one at a time and the rest go to the
  // pool. When first_new_ is already at least kSequentialNodes, sequential equals first_new_ and
  // every new node is inserted in parallel.
  const size_t sequential = std::max<size_t>(first_new_, std::min(count, kSequentialNodes));
  for (uint32_t node = first_new_; node < sequential; ++node) {
    if (auto done = insert_node<D>(node, false); !done) return done;
  }
  if (count > sequential) {
    FirstError first_error;
    tbb::parallel_for(tbb::blocked_range<size_t>(sequential, count),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t node = range.begin(); node != range.end(); ++node) {
                          auto done = insert_node<D>(static_cast<uint32_t>(node), true);
                          // Returning ends only this range's loop; other ranges keep inserting,
                          // and only the first error is kept.
                          if (!done) return first_error.record(done.error());
                        }
                      });
    if (auto error = first_error.take()) return std::unexpected(std::move(*error));
  }
  // Appends may leave lists past their normal size; those lists were marked and are pruned only
  // after every insert is done.
  prune_all_overflows<D>();
  return {};
}

template <class D>
HNSWResult<void> ParallelBuilder::insert_node(uint32_t node, bool ready_check) {
  uint32_t none = kNoEntryPoint;
  // The node that finds no entry point takes it and has nothing to link to. Every other node
  // searches the graph.
  if (!entry_point_.compare_exchange_strong(none, node)) {
    if (auto linked = insert_into_graph<D>(node, ready_check); !linked) return linked;
  }
  // ready is set only after the node's lists are written, so searches with the ready check admit
  // it only when complete.
  ready_bitmap_.set(node);
  update_entry_point(node);
  return {};
}

void ParallelBuilder::update_entry_point(uint32_t node) {
  uint32_t entry = entry_point_.load();
  // Raises the entry point only to a strictly higher level. On CAS failure entry is reloaded and
  // compared again. Among equal levels, the earlier holder stays.
  while (levels_[entry] < levels_[node] && !entry_point_.compare_exchange_weak(entry, node)) {
  }
}

template <class D>
HNSWResult<void> ParallelBuilder::insert_into_graph(uint32_t node, bool ready_check) {
  // The entry point is read once, so a raise by another thread during this insert is not seen.
  const uint32_t entry = entry_point_.load();
  if (entry == kNoEntryPoint) return std::unexpected(HNSWError::EmptyIndex{});
  const uint8_t level = levels_[node];
  const HNSWParams& params = index_.params();

  QueryBuffersLease buffers;
  const BuildDistance<D> distance({vector_view_.at(node), vector_view_.dimensions}, vector_view_);
  BuildCollector collector(neighbors_, ready_bitmap_, ready_check, levels_.size());

  auto& current = buffers->layer_entries;
  // current starts as the single entry point; descend_layers updates it over the layers above
  // `level`.
  current.assign(1, entry);
  descend_layers(distance, collector, levels_[entry], level, current, *buffers);
  // Visits layer `level` down to 0 inclusive. For example, level 2 visits 2, 1, 0.
  for (size_t layer = level + 1; layer-- > 0;) {
    search_layer_into(distance, collector, current, params.ef_construction, layer, *buffers);
    const std::span<const Candidate> found = buffers->results;
    // The heuristic requires `found` in ascending distance to the node.
    const std::vector<uint32_t> selected = select_neighbors_heuristic_with_distances(
        found, params.m_for_level(layer), NodeDistance<D>{vector_view_});
    connect_with_locks<D>(node, selected, layer);
    // The nodes found here become the entry points for the next lower layer.
    assign_node_ids(found, current);
  }
  return {};
}

template <class D>
void ParallelBuilder::connect_with_locks(uint32_t node, std::span<const uint32_t> selected,
                                         size_t layer) {
  {
    // The node's own list is replaced under its lock before any back-link is added.
    std::lock_guard guard(neighbors_.lock(node, layer));
    neighbors_.write(node, layer, selected);
  }
  const size_t normal_size = index_.params().m_for_level(layer);
  std::vector<uint32_t> links;
  for (uint32_t neighbor : selected) {
    // An unlocked check skips neighbours that already link back.
    if (neighbors_.contains(neighbor, layer, node)) continue;
    std::lock_guard guard(neighbors_.lock(neighbor, layer));
    if (!neighbors_.has_layer(neighbor, layer)) continue;
    // append returns the new length, or nothing when the list is at capacity. A length over the
    // normal size marks the neighbour for the final pruning pass.
    if (const auto count = neighbors_.append(neighbor, layer, node)) {
      if (*count > normal_size) needs_pruning_.set(neighbor);
      continue;
    }
    // The list is at capacity: prune it now, still under its lock, so no concurrent append is
    // lost between reading and replacing it.
    neighbors_.read(neighbor, layer, links);
    links.push_back(node);
    const auto pruned =
        select_neighbors_heuristic(neighbor, links, normal_size, NodeDistance<D>{vector_view_});
    neighbors_.write(neighbor, layer, pruned);
  }
}

template <class D>
void ParallelBuilder::prune_all_overflows() {
  // The marked nodes are collected after the parallel phase. Each is pruned on every layer it has,
  // and lists at or under their normal size are left untouched.
  const std::vector<uint32_t> marked = needs_pruning_.set_bits();
  tbb::parallel_for(size_t{0}, marked.size(), [&](size_t i) {
    const uint32_t node = marked[i];
    std::vector<uint32_t> links;
    for (size_t layer = 0; layer <= levels_[node]; ++layer) {
      std::lock_guard guard(neighbors_.lock(node, layer));
      neighbors_.read(node, layer, links);
      const size_t normal_size = index_.params().m_for_level(layer);
      if (links.size() <= normal_size) continue;
      const auto pruned =
          select_neighbors_heuristic(node, links, normal_size, NodeDistance<D>{vector_view_});
      neighbors_.write(node, layer, pruned);
    }
  });
}

// Copies every node's final lists into storage. The entry point is stored only if some node
// claimed one. The generator state is saved so later inserts continue the sequence. The norms are
// moved back into the index.
HNSWResult<HNSWIndex> ParallelBuilder::into_index() {
  NodeStorage& storage = index_.storage_;
  std::vector<uint32_t> links;
  for (uint32_t node = 0; node < levels_.size(); ++node) {
    for (size_t layer = 0; layer <= levels_[node]; ++layer) {
      neighbors_.read(node, layer, links);
      storage.set_neighbors_at_level(node, layer, links);
    }
  }
  const uint32_t entry = entry_point_.load();
  if (entry != kNoEntryPoint) index_.entry_point_ = entry;
  index_.rng_state_ = rng_state_.load();
  index_.norms_squared_ = std::move(norms_squared_);
  return std::move(index_);
}

}  // namespace vesk
