// Per-thread scratch space of layer search: visited stamps, the two heaps and the batch and
// result lists. Each thread owns one QueryBuffers for its lifetime; the lists only grow, so after
// warm-up a search allocates nothing but its returned list.
//
// VisitedList resets in constant time: a node counts as visited when its stamp equals the
// current generation, and each search starts a new generation. When the generation would wrap
// to 0 every stamp is cleared and counting restarts at 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/hnsw/candidate.h"

namespace vesk {

class VisitedList {
 public:
  // Starts a new search over node ids below `node_count`: afterwards no node is visited.
  void begin(size_t node_count);
  bool is_visited(uint32_t n) const { return stamps_[n] == generation_; }
  // Marks n and returns whether it was already visited.
  bool test_and_mark(uint32_t n) {
    const bool seen = stamps_[n] == generation_;
    stamps_[n] = generation_;
    return seen;
  }
  void prefetch(uint32_t n) const { __builtin_prefetch(&stamps_[n]); }

  uint32_t generation() const { return generation_; }
  // Moves the generation counter (to exercise the wrap-around without 2^32 searches).
  void set_generation_for_test(uint32_t generation) { generation_ = generation; }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 1;
};

struct QueryBuffers {
  VisitedList visited;
  std::vector<Candidate> candidates;  // min-heap: nearest on top
  std::vector<Candidate> working;     // max-heap: furthest kept result on top
  std::vector<uint32_t> entry_points;
  std::vector<uint32_t> unvisited;    // the current batch of neighbour ids
  std::vector<float> batch_distances;  // the distances of that batch, in its order
  std::vector<Candidate> results;     // the last layer search's results, ascending
  std::vector<uint32_t> layer_entries;  // entry points handed from one layer to the next
  VisitedList failing;  // nodes a filtered search found failing its test (reset per search)

  // Starts a layer search over a graph of `node_count` nodes: nothing visited, every list but
  // layer_entries (which may hold this search's entry points) empty.
  void begin_layer_search(size_t node_count) {
    visited.begin(node_count);
    candidates.clear();
    working.clear();
    entry_points.clear();
    results.clear();
  }
};

// Exclusive use of the calling thread's QueryBuffers for the lifetime of the lease. Taking a
// second lease on the same thread while one is held is a fatal internal error.
class QueryBuffersLease {
 public:
  QueryBuffersLease();
  ~QueryBuffersLease();
  QueryBuffersLease(const QueryBuffersLease&) = delete;
  QueryBuffersLease& operator=(const QueryBuffersLease&) = delete;

  QueryBuffers& operator*() const { return *buffers_; }
  QueryBuffers* operator->() const { return buffers_; }

 private:
  QueryBuffers* buffers_;
};

}  // namespace vesk
