// Parameters of one HNSW graph and the small value types shared by its layers.
//
// HNSWParams fields are in their serialized order (m, ef_construction, ml, seed, max_level);
// segment headers encode them in exactly this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/defaults.h"

namespace vesk {

struct HNSWParams {
  size_t m = kDefaultM;  // neighbours per node above level 0; level 0 allows 2 * m
  size_t ef_construction = kDefaultEfConstruction;  // candidate-list size during insertion
  float ml = 0.36067376f;  // level-generation factor, 1 / ln 16 whatever m is
  uint64_t seed = 42;      // initial state of the level generator
  uint8_t max_level = 8;   // nodes have levels 0 .. max_level - 1

  // The first violated rule as its message, or nothing when the parameters are usable.
  std::optional<std::string> validate() const;

  size_t m_for_level(size_t level) const { return level == 0 ? 2 * m : m; }
};

}  // namespace vesk
