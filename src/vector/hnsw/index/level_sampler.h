// Level sampling: a 64-bit linear congruential generator whose high 32 bits give a uniform u in
// [0, 1]; the level is floor(-ln(u) * ml), saturated to 0..255 and capped at max_level - 1. The
// generator state is part of an index, so a fixed seed and insertion order fix every level.
#pragma once

#include <cstdint>

namespace vesk {

// The generator state after one step.
constexpr uint64_t advance_level_generator(uint64_t state) {
  return state * 6364136223846793005ULL + 1;
}

// The level drawn from a freshly advanced generator state.
uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level);

}  // namespace vesk
