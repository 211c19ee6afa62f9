// Standard normal draws from a RandomStream by a 256-layer Ziggurat in f64 arithmetic.
//
// Tables X[0..256], F[0..256]: R = X[1] = 3.654152885361009, V = 0.00492867323399,
// X[0] = V / exp(-R^2/2), X[i] = sqrt(-2 ln(V / X[i-1] + exp(-X[i-1]^2/2))) for i = 2..255,
// X[256] = 0, F[i] = exp(-X[i]^2/2), except F[3] and F[94], which hold fixed values one unit in
// the last place away from that formula. These tables, the order in which draws are taken and
// every arithmetic step are part of the stored format of multi-vector stores (the matrices are
// regenerated from the seed), so none of them may change.
#pragma once

#include <array>

#include "vector/muvera/random_stream.h"

namespace vesk {

struct ZigguratTables {
  static constexpr double kR = 3.654152885361009;
  static constexpr double kV = 0.00492867323399;
  std::array<double, 257> x;
  std::array<double, 257> f;
};

// Built once per process on first use.
const ZigguratTables& ziggurat_tables();

// One standard normal value.
double standard_normal(RandomStream& stream);

// standard_normal rounded to the nearest f32.
inline float standard_normal_f32(RandomStream& stream) {
  return static_cast<float>(standard_normal(stream));
}

}  // namespace vesk
