// The stored form of MetadataIndex: little-endian, no header or checksum of its own (the
// enclosing database file checks integrity).
#include "vector/metadata/metadata_index.h"

namespace vesk {

namespace {
// Caps passed to the reader for the field count and each name's byte length; the count is reserved
// before any field is read, so its cap bounds that reservation.
constexpr uint32_t MAX_FIELDS = 10'000;
constexpr uint32_t MAX_FIELD_NAME_BYTES = 65'536;
}  // namespace

// Writes the count, then each name followed by the field's own form, in fields_ order; the first
// failed write ends the loop and its error is returned.
Result<std::vector<uint8_t>> MetadataIndex::to_bytes() const {
  ByteWriter writer;
  auto written = writer.put_length("field count", fields_.size());
  for (auto it = fields_.begin(); written && it != fields_.end(); ++it) {
    written = writer.put_string("field name", it->first);
    if (written) written = it->second.serialize(writer);
  }
  if (!written) return std::unexpected(written.error());
  return writer.take();
}

Result<MetadataIndex> MetadataIndex::from_bytes(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  auto count = reader.read_limited_u32("field count", MAX_FIELDS);
  if (!count) return std::unexpected(count.error());
  MetadataIndex index;
  index.fields_.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = reader.read_string("field name length", MAX_FIELD_NAME_BYTES, "field name");
    if (!name) return std::unexpected(name.error());
    auto field = FieldIndex::deserialize(reader);
    if (!field) return std::unexpected(field.error());
    // A name repeated in the bytes keeps the field read last.
    index.fields_.insert_or_assign(std::move(*name), std::move(*field));
  }
  return index;
}

}  // namespace vesk
