/*
 * Keeps PersistedMuveraConfig in the shared ConfigMap as u64 values under fixed keys. write_to
 * widens the narrow fields when storing them, and read_from narrows them back, so a round trip
 * keeps every value that fits its field.
 */
#include "format/persisted_muvera_config.h"

namespace vesk {

namespace {
// The lookup by string_view needs no std::string because ConfigMap uses the transparent
// std::less<> comparator.
std::optional<uint64_t> lookup(const ConfigMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

std::optional<uint8_t> lookup_u8(const ConfigMap& config, std::string_view key) {
  auto value = lookup(config, key);
  if (!value) return std::nullopt;
  // Keeps only the low 8 bits; for example, a stored 300 reads as 44.
  return static_cast<uint8_t>(*value);
}
}  // namespace

// Existing keys are overwritten. When an optional field is empty, any earlier value under its key
// stays in the map untouched.
void PersistedMuveraConfig::write_to(ConfigMap& config) const {
  config["muvera_repetitions"] = repetitions;
  config["muvera_partition_bits"] = partition_bits;
  config["muvera_seed"] = seed;
  config["muvera_token_dim"] = token_dim;
  if (d_proj) config["muvera_d_proj"] = *d_proj;
  if (pool_factor) config["muvera_pool_factor"] = *pool_factor;
  if (max_tokens) config["muvera_max_tokens"] = *max_tokens;
}

std::optional<PersistedMuveraConfig> PersistedMuveraConfig::read_from(const ConfigMap& config) {
  auto repetitions = lookup_u8(config, "muvera_repetitions");
  auto partition_bits = lookup_u8(config, "muvera_partition_bits");
  auto seed = lookup(config, "muvera_seed");
  auto token_dim = lookup(config, "muvera_token_dim");
  // A missing required key yields no configuration. A missing optional key only leaves that field
  // empty.
  if (!repetitions || !partition_bits || !seed || !token_dim) return std::nullopt;
  return PersistedMuveraConfig{*repetitions,
                               *partition_bits,
                               *seed,
                               *token_dim,
                               lookup_u8(config, "muvera_d_proj"),
                               lookup_u8(config, "muvera_pool_factor"),
                               lookup(config, "muvera_max_tokens")};
}

}  // namespace vesk
