/*
 * Gives each thread one QueryBuffers and a flag that grants exclusive use of it, and implements
 * the generation-based reset of VisitedList.
 */
#include "vector/hnsw/query_buffers.h"

#include <algorithm>
#include <limits>

#include "vector/hnsw/internal_error.h"

namespace vesk {

namespace {

struct ThreadBuffers {
  QueryBuffers buffers;
  bool leased = false;
};

thread_local ThreadBuffers thread_buffers;

}  // namespace

void VisitedList::begin(size_t node_count) {
  // Incrementing past the maximum would reach 0, the value every new or cleared stamp holds.
  // Clearing every stamp and restarting at 1 keeps old stamps from matching the new generation.
  if (generation_ == std::numeric_limits<uint32_t>::max()) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  } else {
    ++generation_;
  }
  if (stamps_.size() < node_count) stamps_.resize(node_count, 0);
}

QueryBuffersLease::QueryBuffersLease() : buffers_(&thread_buffers.buffers) {
  if (thread_buffers.leased) fatal_internal_error("Query buffers are already in use on this thread");
  thread_buffers.leased = true;
}

QueryBuffersLease::~QueryBuffersLease() { thread_buffers.leased = false; }

}  // namespace vesk
