// NodeLayout: where each field sits inside a fixed-size node record.
//
// A record holds, from a 64-byte aligned start:
//   0                     u16 number of level-0 neighbours, then two zero bytes
//   4                     2*M u32 level-0 neighbour ids (only the first `count` are meaningful)
//   vector_offset         the vector: d f32 values, or d u8 SQ8 codes
//   metadata_offset       u32 store slot, then u8 level (the node's highest level)
//   metadata_offset + 5   zero padding up to node_size, a multiple of 64
// All integers are little-endian. Records hold no pointers, so the same bytes can be written to
// a file and used in place from a read-only mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

struct NodeLayout {
  static constexpr size_t kRecordAlignment = 64;
  // The largest m a record can hold: a level-0 list has 2 * m entries, counted in 16 bits.
  static constexpr size_t kMaxM = UINT16_MAX / 2;
  static constexpr size_t kNeighborsOffset = 4;

  // Layouts for records holding f32 vectors or one SQ8 code byte per component. M must keep
  // 2*M within the u16 neighbour count and the record size must fit a machine word.
  static NodeLayout full_precision(size_t dimensions, size_t m);
  static NodeLayout sq8(size_t dimensions, size_t m);

  size_t dimensions;
  size_t max_neighbors;        // level-0 capacity, 2*M
  size_t max_neighbors_upper;  // M
  size_t vector_offset;
  size_t metadata_offset;
  size_t node_size;
};

}  // namespace vesk
