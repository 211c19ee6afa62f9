#include "compression/sq8_dot_variants.h"

#include <array>

namespace vesk {
namespace {

std::array<SQ8DotVariant, 3> detect_variants() {
  // Also reads the processor features when called during static initialisation.
  __builtin_cpu_init();
  const bool avx512_vnni = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vnni");
  const bool avx2 = __builtin_cpu_supports("avx2");
  return {{
      {"avx512_vnni", avx512_vnni, sq8_dot_avx512_vnni},
      {"avx2", avx2, sq8_dot_avx2},
      {"portable", true, sq8_dot_portable},
  }};
}

}  // namespace

std::span<const SQ8DotVariant> sq8_dot_variants() {
  static const std::array<SQ8DotVariant, 3> variants = detect_variants();
  return variants;
}

const SQ8DotVariant& selected_sq8_dot_variant() {
  for (const SQ8DotVariant& variant : sq8_dot_variants()) {
    if (variant.supported) return variant;
  }
  return sq8_dot_variants().back();
}

}  // namespace vesk
