// StoredPayloads: the byte blobs a checkpoint stores besides the records, one per kind, and the
// table of where each kind lives in the database file.
//
// The file layer knows payloads only by kind: a feature that needs stored bytes adds a kind and
// a row to kPayloadPlaces, and the checkpoint writer and the snapshot reader follow the table.
// A row names either a manifest field or a data segment type, never both. Segment payloads are
// written in table order after the index segment, so the order of the rows is part of the file
// layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "format/manifest.h"

namespace vesk {

enum class Payload : uint8_t {
  MetadataIndex,
  MultiVectorTokens,
  MultiVectorOffsets,
  SparseIndex,
  Edges,
  // The slots of the records written by their sparse vector alone (a portable Roaring bitmap).
  SparseOnlySlots,
};
inline constexpr size_t kPayloadKinds = 6;

class StoredPayloads {
 public:
  const std::optional<Bytes>& get(Payload kind) const { return blobs_[index(kind)]; }
  std::optional<Bytes>& at(Payload kind) { return blobs_[index(kind)]; }
  void put(Payload kind, Bytes bytes) { blobs_[index(kind)] = std::move(bytes); }

  friend bool operator==(const StoredPayloads&, const StoredPayloads&) = default;

 private:
  static size_t index(Payload kind) { return static_cast<size_t>(kind); }

  std::array<std::optional<Bytes>, kPayloadKinds> blobs_;
};

// Where one payload kind is stored: a manifest field, or else the first data segment of its type.
struct PayloadPlace {
  Payload kind;
  std::optional<Bytes> VeskManifest::*field;
  std::optional<SegmentType> segment;
};

inline constexpr PayloadPlace kPayloadPlaces[] = {
    {Payload::MetadataIndex, &VeskManifest::metadata_index, std::nullopt},
    {Payload::MultiVectorTokens, nullptr, SegmentType::MultiVectors},
    {Payload::MultiVectorOffsets, &VeskManifest::multivec_offsets, std::nullopt},
    {Payload::SparseIndex, &VeskManifest::sparse_index_bytes, std::nullopt},
    {Payload::Edges, &VeskManifest::edge_store_bytes, std::nullopt},
    {Payload::SparseOnlySlots, nullptr, SegmentType::SparseVectors},
};
static_assert(std::size(kPayloadPlaces) == kPayloadKinds);

}  // namespace vesk
