// VeskManifest: the directory of a database file - data segment locations, identifiers, deleted
// slots, metadata, configuration and the stored payloads of the feature parts - and the
// ManifestHeader (length and CRC-32) that precedes its encoded bytes.
//
// The manifest is stored in the compact binary encoding, fields in declaration order. Maps are
// kept as lists of entries in the order written; readers must not depend on it (a repeated
// configuration key keeps its last value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "format/persisted_muvera_config.h"

namespace vesk {

// Kind of a data segment; the enumerator value is the in-memory code, the encoding stores the
// 0-based declaration index (value - 1).
enum class SegmentType : uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,
  Manifest = 6,
  MultiVectors = 7,
  SparseVectors = 8,
};

// A byte range of the database file holding one data segment.
struct NodeLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

using Bytes = std::vector<uint8_t>;

struct VeskManifest {
  std::vector<NodeLocation> nodes;
  std::optional<uint64_t> prev_manifest;
  uint32_t max_node_id = 0;
  Roaring deleted;
  std::vector<std::pair<std::string, uint32_t>> id_to_index;
  std::vector<std::pair<uint32_t, std::string>> index_to_id;
  // Slot to the record's metadata as compact JSON text.
  std::vector<std::pair<uint32_t, Bytes>> metadata;
  std::optional<Bytes> metadata_index;
  ConfigMap config;
  std::optional<Bytes> multivec_offsets;
  std::optional<Bytes> sparse_index_bytes;
  std::optional<Bytes> edge_store_bytes;

  friend bool operator==(const VeskManifest&, const VeskManifest&) = default;
};

Bytes encode_manifest(const VeskManifest& manifest);
// Decodes a manifest from untrusted bytes; the error says what was malformed and where.
Result<VeskManifest> decode_manifest(std::span<const uint8_t> bytes);

// The 8 bytes before the manifest: its length and CRC-32, both u32 little-endian.
struct ManifestHeader {
  static constexpr size_t kSize = 8;

  uint32_t length = 0;
  uint32_t crc = 0;

  static ManifestHeader describe(std::span<const uint8_t> manifest_bytes);
  std::array<uint8_t, kSize> encode() const;
  static ManifestHeader decode(std::span<const uint8_t, kSize> bytes);
  // Whether `manifest_bytes` are exactly the bytes this header describes.
  bool verifies(std::span<const uint8_t> manifest_bytes) const;

  friend bool operator==(const ManifestHeader&, const ManifestHeader&) = default;
};

}  // namespace vesk
