/*
 * Turns a VeskManifest into its binary encoding and back, and builds and checks the 8-byte
 * length-and-CRC header stored before those bytes. encode_manifest writes the fields in a fixed
 * sequence: node locations, the optional previous manifest, max node id, deleted bitmap, both
 * identifier lists, metadata, configuration, then three optional payloads. decode_manifest reads
 * them back in the same sequence through the anonymous-namespace helpers, so a change on one side
 * must be mirrored on the other. Decoding stops at the first field that fails to read and returns
 * that error. ManifestHeader::describe records the size and CRC of encoded bytes, and verifies
 * compares bytes read back against them.
 */
#include "format/manifest.h"

#include "storage/portable_bitmap.h"
#include "storage/binary_encoding.h"
#include "storage/crc32.h"
#include "storage/little_endian.h"
#include "storage/try_assign.h"

namespace vesk {

namespace {

// Passed to read_variant as the number of encoded segment kinds, one for each of the eight
// SegmentType enumerators.
constexpr uint32_t kSegmentTypeCount = 8;

// Writes the presence tag and then the bytes only when present, which is the pair
// read_optional_bytes expects.
void put_optional_bytes(BinaryWriter& out, const std::optional<Bytes>& bytes) {
  out.put_option_tag(bytes.has_value());
  if (bytes) out.put_bytes(*bytes);
}

// An absent tag returns an empty optional without reading further; a present one copies the span
// into an owned Bytes.
Result<std::optional<Bytes>> read_optional_bytes(BinaryReader& in) {
  bool present;
  VESK_TRY_ASSIGN(present, in.read_option_tag());
  if (!present) return std::optional<Bytes>();
  std::span<const uint8_t> bytes;
  VESK_TRY_ASSIGN(bytes, in.read_bytes());
  return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

Result<NodeLocation> read_location(BinaryReader& in) {
  NodeLocation location;
  VESK_TRY_ASSIGN(location.offset, in.read_u64());
  VESK_TRY_ASSIGN(location.length, in.read_u32());
  uint32_t variant;
  VESK_TRY_ASSIGN(variant, in.read_variant(kSegmentTypeCount));
  // The encoded 0-based index maps back to the enumerator value by adding 1: index 0 gives Vectors
  // (1), index 7 gives SparseVectors (8). This undoes the "- 1" in encode_manifest.
  location.segment_type = static_cast<SegmentType>(variant + 1);
  return location;
}

// Both lists carry their own count and are appended entry by entry with no deduplication, so the
// manifest holds exactly the entries stored, in stored order.
Result<void> read_identifiers(BinaryReader& in, VeskManifest& m) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, in.read_count());
  for (uint64_t i = 0; i < count; ++i) {
    std::string id;
    uint32_t slot;
    VESK_TRY_ASSIGN(id, in.read_string());
    VESK_TRY_ASSIGN(slot, in.read_u32());
    m.id_to_index.emplace_back(std::move(id), slot);
  }
  VESK_TRY_ASSIGN(count, in.read_count());
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot;
    std::string id;
    VESK_TRY_ASSIGN(slot, in.read_u32());
    VESK_TRY_ASSIGN(id, in.read_string());
    m.index_to_id.emplace_back(slot, std::move(id));
  }
  return {};
}

// The JSON bytes are kept raw; parsing is left to the snapshot loader, which drops entries that do
// not parse.
Result<void> read_metadata(BinaryReader& in, VeskManifest& m) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, in.read_count());
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot;
    std::span<const uint8_t> json;
    VESK_TRY_ASSIGN(slot, in.read_u32());
    VESK_TRY_ASSIGN(json, in.read_bytes());
    m.metadata.emplace_back(slot, Bytes(json.begin(), json.end()));
  }
  // metadata_index is stored directly after the metadata list, so it is read here to keep the
  // field order.
  VESK_TRY_ASSIGN(m.metadata_index, read_optional_bytes(in));
  return {};
}

Result<void> read_config(BinaryReader& in, VeskManifest& m) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, in.read_count());
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    uint64_t value;
    VESK_TRY_ASSIGN(key, in.read_string());
    VESK_TRY_ASSIGN(value, in.read_u64());
    m.config[std::move(key)] = value;
  }
  return {};
}

}  // namespace

Bytes encode_manifest(const VeskManifest& m) {
  BinaryWriter out;
  out.put_varint(m.nodes.size());
  for (const NodeLocation& location : m.nodes) {
    out.put_varint(location.offset);
    out.put_varint(location.length);
    // Stores the 0-based declaration index; decoding adds the 1 back.
    out.put_varint(static_cast<uint32_t>(location.segment_type) - 1);
  }
  // The tag comes first so that decode_manifest reads the offset only when the tag is set.
  out.put_option_tag(m.prev_manifest.has_value());
  if (m.prev_manifest) out.put_varint(*m.prev_manifest);
  out.put_varint(m.max_node_id);
  // The deleted set is stored as a length-prefixed blob holding the portable Roaring form.
  out.put_bytes(portable_bitmap_bytes(m.deleted));
  out.put_varint(m.id_to_index.size());
  for (const auto& [id, slot] : m.id_to_index) {
    out.put_string(id);
    out.put_varint(slot);
  }
  out.put_varint(m.index_to_id.size());
  for (const auto& [slot, id] : m.index_to_id) {
    out.put_varint(slot);
    out.put_string(id);
  }
  out.put_varint(m.metadata.size());
  for (const auto& [slot, json] : m.metadata) {
    out.put_varint(slot);
    out.put_bytes(json);
  }
  put_optional_bytes(out, m.metadata_index);
  out.put_varint(m.config.size());
  for (const auto& [key, value] : m.config) {
    out.put_string(key);
    out.put_varint(value);
  }
  put_optional_bytes(out, m.multivec_offsets);
  put_optional_bytes(out, m.sparse_index_bytes);
  put_optional_bytes(out, m.edge_store_bytes);
  return out.take();
}

Result<VeskManifest> decode_manifest(std::span<const uint8_t> bytes) {
  BinaryReader in(bytes);
  VeskManifest m;
  uint64_t count;
  VESK_TRY_ASSIGN(count, in.read_count());
  for (uint64_t i = 0; i < count; ++i) {
    NodeLocation location;
    VESK_TRY_ASSIGN(location, read_location(in));
    m.nodes.push_back(location);
  }
  bool has_prev;
  VESK_TRY_ASSIGN(has_prev, in.read_option_tag());
  if (has_prev) VESK_TRY_ASSIGN(m.prev_manifest, in.read_u64());
  VESK_TRY_ASSIGN(m.max_node_id, in.read_u32());
  std::span<const uint8_t> deleted;
  VESK_TRY_ASSIGN(deleted, in.read_bytes());
  VESK_TRY_ASSIGN(m.deleted, parse_portable_bitmap(deleted));
  // The helpers return Result<void>, so their error is passed on by rewrapping it rather than
  // through VESK_TRY_ASSIGN.
  if (auto read = read_identifiers(in, m); !read) return std::unexpected(read.error());
  if (auto read = read_metadata(in, m); !read) return std::unexpected(read.error());
  if (auto read = read_config(in, m); !read) return std::unexpected(read.error());
  VESK_TRY_ASSIGN(m.multivec_offsets, read_optional_bytes(in));
  VESK_TRY_ASSIGN(m.sparse_index_bytes, read_optional_bytes(in));
  VESK_TRY_ASSIGN(m.edge_store_bytes, read_optional_bytes(in));
  return m;
}

// Describes the bytes about to be written. verifies later checks bytes read back against both
// values.
ManifestHeader ManifestHeader::describe(std::span<const uint8_t> manifest_bytes) {
  return {static_cast<uint32_t>(manifest_bytes.size()), crc32_of(manifest_bytes)};
}

std::array<uint8_t, ManifestHeader::kSize> ManifestHeader::encode() const {
  std::array<uint8_t, kSize> bytes{};
  // The length occupies bytes 0-3 and the CRC bytes 4-7, both little-endian; decode reads the same
  // offsets.
  store_le<uint32_t>(bytes, 0, length);
  store_le<uint32_t>(bytes, 4, crc);
  return bytes;
}

ManifestHeader ManifestHeader::decode(std::span<const uint8_t, kSize> bytes) {
  return {load_le<uint32_t>(bytes, 0), load_le<uint32_t>(bytes, 4)};
}

bool ManifestHeader::verifies(std::span<const uint8_t> manifest_bytes) const {
  // The size is compared first, so the CRC is computed only when the lengths agree.
  return manifest_bytes.size() == length && crc32_of(manifest_bytes) == crc;
}

}  // namespace vesk
