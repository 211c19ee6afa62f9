/*
 * Computes record layouts. The level-0 ids follow a 4-byte header, then the vector at 4 or 1 bytes
 * per component, then slot and level, all rounded up to a 64-byte multiple; any size that would
 * overflow aborts the process.
 */
#include "vector/hnsw/node_storage/node_layout.h"

#include <cstdint>
#include <limits>

#include "vector/hnsw/internal_error.h"

namespace vesk {

namespace {

// A u32 store slot followed by a u8 level.
constexpr size_t kSlotAndLevelBytes = 5;

// Largest value that may still be rounded up to the record alignment without overflowing.
constexpr size_t kMaxUnrounded =
    static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - (NodeLayout::kRecordAlignment - 1);

size_t checked_add(size_t a, size_t b) {
  // Bounding each sum by kMaxUnrounded guarantees that the later round-up to 64 cannot overflow.
  if (a > kMaxUnrounded - b) fatal_internal_error("Node storage layout overflow");
  return a + b;
}

size_t checked_mul(size_t a, size_t b) {
  if (b != 0 && a > kMaxUnrounded / b) fatal_internal_error("Node storage layout overflow");
  return a * b;
}

// For example, d=128 and m=16 over f32 give vector_offset 4+128=132, metadata_offset 132+512=644,
// 649 bytes before rounding, and node_size 704.
NodeLayout make_layout(size_t dimensions, size_t m, size_t bytes_per_component) {
  // m is capped first, so 8 * m cannot overflow and fits the level-0 count.
  if (m > NodeLayout::kMaxM) {
    fatal_internal_error("Node storage layout overflow");
  }
  NodeLayout layout{};
  layout.dimensions = dimensions;
  layout.max_neighbors = 2 * m;
  layout.max_neighbors_upper = m;
  // 2*M ids of 4 bytes each.
  layout.vector_offset = NodeLayout::kNeighborsOffset + 8 * m;
  layout.metadata_offset =
      checked_add(layout.vector_offset, checked_mul(dimensions, bytes_per_component));
  const size_t unrounded = checked_add(layout.metadata_offset, kSlotAndLevelBytes);
  layout.node_size = (unrounded + NodeLayout::kRecordAlignment - 1) /
                     NodeLayout::kRecordAlignment * NodeLayout::kRecordAlignment;
  return layout;
}

}  // namespace

NodeLayout NodeLayout::full_precision(size_t dimensions, size_t m) {
  return make_layout(dimensions, m, sizeof(float));
}

NodeLayout NodeLayout::sq8(size_t dimensions, size_t m) {
  return make_layout(dimensions, m, sizeof(uint8_t));
}

}  // namespace vesk
