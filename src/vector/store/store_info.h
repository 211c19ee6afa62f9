// StoreInfo: a snapshot of a store's counts, sizes and settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance/metric.h"
#include "vector/store/open_damage.h"

namespace vesk {

struct StoreInfo {
  size_t vector_count = 0;
  size_t deleted_count = 0;
  size_t dimensions = 0;
  Metric metric;
  size_t frozen_segment_count = 0;
  size_t mutable_segment_vectors = 0;
  size_t vector_bytes = 0;
  // Index memory beyond the full-precision vectors; never negative.
  size_t graph_bytes = 0;
  size_t total_memory_bytes = 0;
  uint64_t wal_entries = 0;
  bool is_persistent = false;
  size_t hnsw_m = 0;
  size_t hnsw_ef_construction = 0;
  size_t hnsw_ef_search = 0;
  bool quantization = false;
  size_t segment_capacity = 0;
  // What the open recovered around (see open_damage.h).
  std::vector<OpenDamage> open_damage;
};

}  // namespace vesk
