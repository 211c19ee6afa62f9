/*
 * Forwards removal and serialization to whichever index the variant holds. Deserialization reads
 * the kind byte first, then hands the rest of the reader to that kind's deserializer.
 */
#include "vector/metadata/field_index.h"

#include "common/str_cat.h"

namespace vesk {

namespace {
template <class Index>
Result<FieldIndex> deserialize_as(ByteReader& reader) {
  auto index = Index::deserialize(reader);
  if (!index) return std::unexpected(index.error());
  return FieldIndex(std::move(*index));
}
}  // namespace

void FieldIndex::remove(uint32_t slot) {
  std::visit([slot](auto& index) { index.remove(slot); }, index_);
}

Result<void> FieldIndex::serialize(ByteWriter& writer) const {
  // kind() is the variant's index, so reordering the variant's alternatives would change the
  // stored kind bytes.
  writer.put_u8(static_cast<uint8_t>(kind()));
  return std::visit([&writer](const auto& index) { return index.serialize(writer); }, index_);
}

Result<FieldIndex> FieldIndex::deserialize(ByteReader& reader) {
  auto kind = reader.read_u8("field index type");
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case static_cast<uint8_t>(Kind::Keyword):
      return deserialize_as<KeywordIndex>(reader);
    case static_cast<uint8_t>(Kind::Boolean):
      return deserialize_as<BooleanIndex>(reader);
    case static_cast<uint8_t>(Kind::Numeric):
      return deserialize_as<NumericIndex>(reader);
    // An unknown kind byte fails as corruption, and nothing past that byte is read.
    default:
      return Fail(ErrorCode::Corruption,
                  str_cat("Unknown field index type: ", static_cast<unsigned>(*kind)));
  }
}

}  // namespace vesk
