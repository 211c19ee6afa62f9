// MetadataIndex: inverted index from top-level metadata fields to the slots holding each value.
//
// Strings, booleans and numbers of top-level fields are indexed (keyword, boolean and numeric
// field indexes); null, arrays and objects are not, and nested objects are not descended into.
// A field's kind is fixed by the first indexable value it ever held; later values of another
// kind are silently left out, so a record is in the index only where its value has the field's
// kind. Field entries are never removed once created, even when all their bitmaps are empty.
//
// Filter evaluation relies on the index being exact for the live slots: every write of the store
// goes through the record operations below, under the store's write access. There is no lock of
// its own; concurrent readers are safe while no writer runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "vector/metadata/field_index.h"
#include "storage/string_map.h"

namespace vesk {

class MetadataIndex {
 public:
  using Fields = StringMap<FieldIndex>;

  MetadataIndex() = default;

  // Adds `slot` under every indexable top-level field of `metadata`; nothing when it is not an
  // object. Indexing a slot twice under the same values is harmless.
  void index_json(uint32_t slot, const JsonValue& metadata);
  // Removes `slot` from every field. Linear in the number of terms and keys of all fields.
  void remove(uint32_t slot);

  // Record operations of the store's write path. A record without metadata is not indexed.
  void insert_record(uint32_t slot, const std::optional<JsonValue>& metadata);
  // A new version of a record took `new_slot`; `old_slot` is tombstoned.
  void replace_record(uint32_t old_slot, uint32_t new_slot, const std::optional<JsonValue>& metadata);
  // The record in `slot` keeps its slot and gets new metadata.
  void update_record_metadata(uint32_t slot, const std::optional<JsonValue>& metadata);
  void delete_record(uint32_t slot) { remove(slot); }

  // The field's index, or nullptr when the field never held an indexable value.
  const FieldIndex* get(std::string_view field) const;

  // The field's index of that kind, created empty when the field is new; nullptr when the field
  // exists with another kind.
  KeywordIndex* keyword_index(std::string_view field);
  BooleanIndex* boolean_index(std::string_view field);
  NumericIndex* numeric_index(std::string_view field);

  const Fields& fields() const { return fields_; }

  // The stored form: a u32 field count, then per field its name, kind byte and body. Fails only
  // when a count or length exceeds the u32 range.
  Result<std::vector<uint8_t>> to_bytes() const;
  // Reads the stored form; every count is checked against its limit before allocation, and any
  // failure discards everything read. Bytes after the last field are ignored.
  static Result<MetadataIndex> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const MetadataIndex&, const MetadataIndex&) = default;

 private:
  template <class Index>
  Index* field_index_of_kind(std::string_view field);

  Fields fields_;
};

}  // namespace vesk
