// PersistedMuveraConfig: the multi-vector encoder settings as kept in the database file's
// configuration map ("muvera_repetitions", "muvera_partition_bits", "muvera_seed",
// "muvera_token_dim", and when set "muvera_d_proj", "muvera_pool_factor", "muvera_max_tokens").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk {

using ConfigMap = std::map<std::string, uint64_t, std::less<>>;

struct PersistedMuveraConfig {
  uint8_t repetitions = 0;
  uint8_t partition_bits = 0;
  uint64_t seed = 0;
  uint64_t token_dim = 0;
  std::optional<uint8_t> d_proj;
  std::optional<uint8_t> pool_factor;
  std::optional<uint64_t> max_tokens;

  friend bool operator==(const PersistedMuveraConfig&, const PersistedMuveraConfig&) = default;

  // Sets the keys of this configuration (the optional ones only when present).
  void write_to(ConfigMap& config) const;
  // The configuration when the four required keys are present.
  static std::optional<PersistedMuveraConfig> read_from(const ConfigMap& config);
};

}  // namespace vesk
