/*
 * Writes the manifest and pending-merge record as JSON with nlohmann::json and reads them back
 * from an already parsed JsonValue. Every reader goes through the small helpers below, which
 * return a fallback instead of failing. A member that is absent, sits under a non-object, or has
 * another type yields the default, so parsing itself never reports an error. The builders and
 * parsers share only the key names, and each pair has to be kept in step by hand.
 */
#include "vector/segments/segment_manifest.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vesk {

namespace {

using Json = nlohmann::json;

constexpr int kIndent = 2;

Json id_array(const std::vector<uint64_t>& ids) {
  Json array = Json::array();
  for (uint64_t id : ids) array.push_back(id);
  return array;
}

// Only a value typed UInt counts, so a negative or fractional number falls back just as a missing
// one does.
uint64_t uint_or(const JsonValue* value, uint64_t fallback) {
  return value && value->type() == JsonValue::Type::UInt ? value->as_uint() : fallback;
}

bool bool_or(const JsonValue* value, bool fallback) {
  return value && value->is_bool() ? value->as_bool() : fallback;
}

// Elements that are not unsigned integers are skipped.
std::vector<uint64_t> id_list(const JsonValue* value) {
  std::vector<uint64_t> ids;
  if (!value || !value->is_array()) return ids;
  for (const JsonValue& element : value->as_array()) {
    if (element.type() == JsonValue::Type::UInt) ids.push_back(element.as_uint());
  }
  return ids;
}

const JsonValue* member(const JsonValue& object, std::string_view key) {
  // A non-object parent gives nullptr, so a parent that is missing or of the wrong shape makes
  // every lookup under it fall back.
  return object.is_object() ? object.find(key) : nullptr;
}

Metric parse_metric(const JsonValue* value) {
  // A missing, non-string or unknown name all give L2; the two inner-product spellings map to the
  // same metric.
  if (!value || !value->is_string()) return Metric::L2;
  const std::string& name = value->as_string();
  if (name == "Cosine") return Metric::Cosine;
  if (name == "InnerProduct" || name == "NegativeDotProduct") return Metric::InnerProduct;
  return Metric::L2;
}

}  // namespace

std::string build_manifest(const SegmentManifest& manifest) {
  const SegmentConfig& config = manifest.config;
  const MergePolicy& policy = manifest.merge_policy;
  Json json = Json::object();
  // None of the parsers in this file reads "version".
  json["version"] = 1;
  json["dimensions"] = config.dimensions;
  json["params"] = {{"m", config.params.m},
                    {"ef_construction", config.params.ef_construction},
                    {"max_level", config.params.max_level}};
  json["distance_fn"] = std::string(config.distance_fn.name());
  json["segment_capacity"] = config.segment_capacity;
  // Both keys are written; parse_config prefers quantization_mode and checks use_quantization only
  // when the mode is not "sq8".
  json["quantization_mode"] = config.quantization ? "sq8" : "none";
  json["use_quantization"] = config.quantization;
  json["generation"] = manifest.generation;
  json["next_segment_id"] = manifest.next_segment_id;
  json["segment_ids"] = id_array(manifest.segment_ids);
  const double ratio = policy.size_ratio_threshold;
  json["merge_policy"] = {{"enabled", policy.enabled},
                          {"min_segments", policy.min_segments},
                          {"max_segments", policy.max_segments},
                          {"min_vectors", policy.min_vectors},
                          {"size_ratio_threshold", std::isfinite(ratio) ? Json(ratio) : Json()}};
  return json.dump(kIndent);
}

SegmentConfig parse_config(const JsonValue& manifest) {
  SegmentConfig config;
  config.dimensions = uint_or(member(manifest, "dimensions"), 128);
  const JsonValue* params = member(manifest, "params");
  // Lets the lookups below run the same way when params is absent; a params that is not an object
  // also leaves every HNSW member at its default.
  const JsonValue empty;
  const JsonValue& p = params ? *params : empty;
  // A missing key keeps the default that the fresh configuration holds.
  HNSWParams& hnsw = config.params;
  hnsw.m = uint_or(member(p, "m"), hnsw.m);
  hnsw.ef_construction = uint_or(member(p, "ef_construction"), hnsw.ef_construction);
  hnsw.max_level = static_cast<uint8_t>(uint_or(member(p, "max_level"), hnsw.max_level));
  config.distance_fn = parse_metric(member(manifest, "distance_fn"));
  config.segment_capacity = uint_or(member(manifest, "segment_capacity"), config.segment_capacity);
  const JsonValue* mode = member(manifest, "quantization_mode");
  // Example: {"quantization_mode":"none","use_quantization":true} gives true, and with both keys
  // absent the result is false.
  config.quantization = mode && mode->is_string() && mode->as_string() == "sq8"
                            ? true
                            : bool_or(member(manifest, "use_quantization"), false);
  return config;
}

MergePolicy parse_merge_policy(const JsonValue& manifest) {
  MergePolicy policy;
  const JsonValue* object = member(manifest, "merge_policy");
  // A merge_policy that is missing or not an object returns the whole default policy, not a
  // partial one.
  if (!object || !object->is_object()) return policy;
  policy.enabled = bool_or(object->find("enabled"), policy.enabled);
  policy.min_segments = uint_or(object->find("min_segments"), policy.min_segments);
  policy.max_segments = uint_or(object->find("max_segments"), policy.max_segments);
  policy.min_vectors = uint_or(object->find("min_vectors"), policy.min_vectors);
  const JsonValue* ratio = object->find("size_ratio_threshold");
  if (ratio && ratio->is_number()) {
    policy.size_ratio_threshold = static_cast<float>(ratio->as_double());
  }
  return policy;
}

SegmentManifest parse_manifest(const JsonValue& manifest) {
  SegmentManifest parsed;
  parsed.config = parse_config(manifest);
  parsed.merge_policy = parse_merge_policy(manifest);
  // An absent generation or next_segment_id reads as 0.
  parsed.generation = uint_or(member(manifest, "generation"), 0);
  parsed.next_segment_id = uint_or(member(manifest, "next_segment_id"), 0);
  parsed.segment_ids = id_list(member(manifest, "segment_ids"));
  return parsed;
}

std::string build_merge_record(const PendingMergeRecord& record) {
  Json json = Json::object();
  json["merged_segment_id"] = record.merged_segment_id;
  json["source_ids"] = id_array(record.source_ids);
  json["total_vectors"] = record.total_vectors;
  return json.dump(kIndent);
}

PendingMergeRecord parse_merge_record(const JsonValue& record) {
  PendingMergeRecord parsed;
  // An absent id keeps UINT64_MAX, the same value the struct starts with, so callers see no
  // difference between the two.
  parsed.merged_segment_id = uint_or(member(record, "merged_segment_id"), UINT64_MAX);
  parsed.source_ids = id_list(member(record, "source_ids"));
  parsed.total_vectors = uint_or(member(record, "total_vectors"), 0);
  return parsed;
}

}  // namespace vesk
