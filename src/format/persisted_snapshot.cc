// Reading a store's persisted state back: records and payloads from the manifest, vectors from
// the vectors file or, in files written before it existed, from Vectors data segments.
#include <sys/stat.h>

#include <bit>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "format/file.h"
#include "storage/little_endian.h"

namespace vesk {

std::vector<float> read_vector_from_bytes(std::span<const uint8_t> bytes, size_t dimensions) {
  std::vector<float> vector(dimensions);
  for (size_t i = 0; i < dimensions; ++i) {
    vector[i] = std::bit_cast<float>(load_le<uint32_t>(bytes, 4 * i));
  }
  return vector;
}

// Every slot wholly inside the mapping that is not deleted; an all-zero vector counts only when
// an identifier refers to its slot (unreferenced zero slots were never written).
Result<std::vector<std::optional<std::vector<float>>>> VeskFile::vectors_from_file(
    uint32_t dimensions) const {
  const std::span<const uint8_t> bytes = vec_file_->bytes();
  const size_t width = size_t{dimensions} * 4;
  const size_t slot_count = bytes.size() / width;
  if (slot_count > kMaxStoredRecords) {
    return Fail(ErrorCode::Corruption,
                str_cat("Vectors file holds ", slot_count, " slots, more than the limit of ",
                        kMaxStoredRecords));
  }
  Roaring referenced;
  for (const auto& [id, slot] : manifest_.id_to_index) referenced.add(slot);
  std::vector<std::optional<std::vector<float>>> vectors(slot_count);
  for (size_t slot = 0; slot < slot_count; ++slot) {
    if (manifest_.deleted.contains(static_cast<uint32_t>(slot))) continue;
    std::vector<float> vector = read_vector_from_bytes(bytes.subspan(slot * width), dimensions);
    const bool written = std::any_of(vector.begin(), vector.end(), [](float x) { return x != 0; });
    if (written || referenced.contains(static_cast<uint32_t>(slot))) {
      vectors[slot] = std::move(vector);
    }
  }
  return vectors;
}

// The i-th location, when it is a non-empty Vectors segment inside the file whose length is
// that of one vector, holds slot i's vector. An unknown dimension is taken from the first one.
std::vector<std::optional<std::vector<float>>> VeskFile::vectors_from_segments(
    uint32_t& dimensions) const {
  std::vector<std::optional<std::vector<float>>> vectors(manifest_.nodes.size());
  for (size_t i = 0; i < manifest_.nodes.size(); ++i) {
    const NodeLocation& location = manifest_.nodes[i];
    if (location.segment_type != SegmentType::Vectors || location.length == 0) continue;
    auto bytes = segment_bytes(location);
    if (!bytes) continue;
    if (dimensions == 0 && location.length % 4 == 0) dimensions = location.length / 4;
    if (location.length != uint64_t{dimensions} * 4) continue;
    vectors[i] = read_vector_from_bytes(*bytes, dimensions);
  }
  return vectors;
}

Result<VeskSnapshot> VeskFile::load_persisted_snapshot() const {
  VeskSnapshot snapshot;
  snapshot.dimensions = header_.dimensions;
  if (get_config("vec_file") == 1 && vectors_mapped() && snapshot.dimensions > 0) {
    auto vectors = vectors_from_file(snapshot.dimensions);
    if (!vectors) return std::unexpected(vectors.error());
    snapshot.vectors = std::move(*vectors);
  } else {
    snapshot.vectors = vectors_from_segments(snapshot.dimensions);
  }
  snapshot.id_to_slot = manifest_.id_to_index;
  for (uint32_t slot : manifest_.deleted) snapshot.deleted.push_back(slot);
  for (const auto& [slot, json] : manifest_.metadata) {
    auto parsed = parse_json_text({reinterpret_cast<const char*>(json.data()), json.size()});
    if (parsed) snapshot.metadata.emplace_back(slot, std::move(*parsed));
  }
  snapshot.hnsw_bytes = hnsw_index_bytes_;
  for (const PayloadPlace& place : kPayloadPlaces) {
    snapshot.payloads.at(place.kind) =
        place.field ? manifest_.*place.field : first_segment(*place.segment);
  }
  return snapshot;
}

bool VeskFile::records_newer_than_vesk() const {
  struct stat records, database;
  if (::stat(records_path_.c_str(), &records) != 0 || ::stat(path_.c_str(), &database) != 0) {
    return false;
  }
  if (records.st_mtim.tv_sec != database.st_mtim.tv_sec) {
    return records.st_mtim.tv_sec > database.st_mtim.tv_sec;
  }
  return records.st_mtim.tv_nsec >= database.st_mtim.tv_nsec;
}

}  // namespace vesk
