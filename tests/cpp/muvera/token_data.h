// Random token sets for the muvera tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vesk::testing {

// `count` tokens of `dim` values uniform in [-1, 1].
inline std::vector<std::vector<float>> random_tokens(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::vector<float>> tokens(count, std::vector<float>(dim));
  for (auto& token : tokens) {
    for (float& v : token) v = unit(rng);
  }
  return tokens;
}

}  // namespace vesk::testing
