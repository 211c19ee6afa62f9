#include "vector/hnsw/index/level_sampler.h"

#include <algorithm>
#include <cmath>

namespace vesk {

uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level) {
  const float u = static_cast<float>(static_cast<uint32_t>(state >> 32)) * 0x1p-32f;
  const float scaled = -std::log(u) * ml;
  // Truncation toward zero, saturating at both ends; NaN gives 0.
  uint8_t level = 0;
  if (scaled >= 255.0f) {
    level = 255;
  } else if (scaled >= 1.0f) {
    level = static_cast<uint8_t>(scaled);
  }
  return std::min<uint8_t>(level, static_cast<uint8_t>(max_level - 1));
}

}  // namespace vesk
