// Uniform values in [-1, 1] from a seeded generator, for the kernel benchmarks; their exact
// distribution does not affect the timing.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> random_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = unit(rng);
  return v;
}
