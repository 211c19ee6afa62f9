// Segment files: one frozen segment per file, written once and read back by mapping its records.
//
// Layout (all integers little-endian):
//   0             8  magic "VKSEG" and three zero bytes
//   8             4  u32 version: 2 (version 1 is read too)
//   12            8  u64 segment id
//   20            1  entry-point flag: 1, followed by the u32 entry point, or 0
//   h             4  u32 length, then the metric in the compact binary encoding
//                 4  u32 length, then HNSWParams in the compact binary encoding (m, ef_construction,
//                    ml, seed, max_level)
//                28  u32 len, node_size, neighbors_offset, vector_offset, metadata_offset,
//                    dimensions, max_neighbors (NodeStorage's record geometry)
//                    zero padding up to data_offset, the next multiple of 64 (version 1: none)
//   data_offset      len * node_size bytes of node records, node 0 first
//                 8  u64 length, then NodeStorage's auxiliary block (version 2 only)
// The 64-byte data offset lets a page-aligned mapping of the file serve the records in place.
// FrozenSegment::save and FrozenSegment::load_mmap (segment.h) write and read these files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "distance/metric.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index/hnsw_index.h"
#include "vector/hnsw/node_storage/node_storage.h"
#include "vector/hnsw/types.h"

namespace vesk {

constexpr std::array<uint8_t, 8> kSegmentMagic = {'V', 'K', 'S', 'E', 'G', 0, 0, 0};
constexpr uint32_t kSegmentVersion = 2;
// Caps on the encoded metric and parameter blocks and on the auxiliary block.
constexpr uint32_t kMaxSegmentBlockLength = 4096;
constexpr uint64_t kMaxAuxiliaryLength = uint64_t{1} << 30;
// No header is longer: flag and entry point, both blocks at their caps, the geometry.
constexpr size_t kMaxSegmentHeaderLength = 25 + 2 * (4 + kMaxSegmentBlockLength) + 28;

struct SegmentHeader {
  uint32_t version;
  uint64_t id;
  std::optional<uint32_t> entry_point;
  Metric distance_fn;
  HNSWParams params;
  NodeStorage::MappedGeometry geometry;
  size_t data_offset;  // start of the node records
};

// The header of a segment file from its first bytes (at least the whole header). Format
// violations fail with the fixed Storage texts; undecodable blocks as Serialization errors.
HNSWResult<SegmentHeader> parse_segment_header(std::span<const uint8_t> bytes);
// The header bytes of `index` saved as segment `id`, padding included.
std::vector<uint8_t> segment_header_bytes(const HNSWIndex& index, uint64_t id);

}  // namespace vesk
