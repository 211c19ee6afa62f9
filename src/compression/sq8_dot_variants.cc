/*
 * Builds the table of SQ8 dot-product variants once, marking each supported from the shared
 * processor features, and hands the dispatcher the first supported entry.
 */
#include "compression/sq8_dot_variants.h"

#include <array>

#include "distance/cpu_features.h"

namespace vesk {
namespace {

std::array<SQ8DotVariant, 3> list_variants() {
  const CpuFeatures& cpu = cpu_features();
  return {{
      {"avx512_vnni", cpu.avx512f && cpu.avx512bw && cpu.avx512vnni, sq8_dot_avx512_vnni},
      {"avx2", cpu.avx2, sq8_dot_avx2},
      {"portable", true, sq8_dot_portable},
  }};
}

}  // namespace

std::span<const SQ8DotVariant> sq8_dot_variants() {
  // A function-local static, so the table is built only once per process.
  static const std::array<SQ8DotVariant, 3> variants = list_variants();
  return variants;
}

const SQ8DotVariant& selected_sq8_dot_variant() { return first_supported(sq8_dot_variants()); }

}  // namespace vesk
