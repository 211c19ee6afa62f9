/*
 * Keeps one index per top-level field, found by name. Every write path reduces to remove followed
 * by index_json. The per-kind accessors create a field's index on first use, and that creation
 * fixes the field's kind.
 */
#include "vector/metadata/metadata_index.h"

#include <cmath>

namespace vesk {

template <class Index>
Index* MetadataIndex::field_index_of_kind(std::string_view field) {
  auto it = fields_.find(field);
  // A new field gets an empty index of the requested kind; an existing field keeps its kind, and
  // as<Index> decides whether a pointer comes back.
  if (it == fields_.end()) it = fields_.emplace(std::string(field), FieldIndex(Index())).first;
  return it->second.as<Index>();
}

KeywordIndex* MetadataIndex::keyword_index(std::string_view field) {
  return field_index_of_kind<KeywordIndex>(field);
}

BooleanIndex* MetadataIndex::boolean_index(std::string_view field) {
  return field_index_of_kind<BooleanIndex>(field);
}

NumericIndex* MetadataIndex::numeric_index(std::string_view field) {
  return field_index_of_kind<NumericIndex>(field);
}

const FieldIndex* MetadataIndex::get(std::string_view field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

void MetadataIndex::index_json(uint32_t slot, const JsonValue& metadata) {
  // Metadata that is not an object indexes nothing.
  if (!metadata.is_object()) return;
  for (const auto& [field, value] : metadata.as_object()) {
    if (value.is_bool()) {
      if (auto* index = boolean_index(field)) index->insert(value.as_bool(), slot);
    } else if (value.is_number()) {
      // JSON numbers are finite, but a NaN must never become a key.
      double key = value.as_double();
      // numeric_index runs before the NaN test, so a NaN still creates the field and fixes its
      // kind as numeric.
      if (auto* index = numeric_index(field); index && !std::isnan(key)) index->insert(key, slot);
    } else if (value.is_string()) {
      if (auto* index = keyword_index(field)) index->insert(value.as_string(), slot);
    }
  }
}

void MetadataIndex::remove(uint32_t slot) {
  // Visits every field, including fields that never held this slot.
  for (auto& [name, field] : fields_) field.remove(slot);
}

void MetadataIndex::insert_record(uint32_t slot, const std::optional<JsonValue>& metadata) {
  // A record without metadata is in no field.
  if (metadata) index_json(slot, *metadata);
}

void MetadataIndex::replace_record(uint32_t old_slot, uint32_t new_slot,
                                   const std::optional<JsonValue>& metadata) {
  // Removal must come first: when both slots are the same, as in update_record_metadata, the
  // reverse order would erase the entries just added.
  remove(old_slot);
  insert_record(new_slot, metadata);
}

void MetadataIndex::update_record_metadata(uint32_t slot, const std::optional<JsonValue>& metadata) {
  replace_record(slot, slot, metadata);
}

}  // namespace vesk
