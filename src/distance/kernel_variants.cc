#include "distance/kernel_variants.h"

#include <array>

namespace vesk {
namespace {

std::array<KernelVariant, 3> detect_variants() {
  // Also reads the processor features when called during static initialisation.
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return {{
      {"avx512", avx512, dot_product_avx512, l2_distance_squared_avx512, dot_product_rows_avx512,
       dot_product_gather_avx512},
      {"avx2_fma", avx2_fma, dot_product_avx2_fma, l2_distance_squared_avx2_fma,
       dot_product_rows_avx2_fma, dot_product_gather_avx2_fma},
      {"portable", true, dot_product_portable, l2_distance_squared_portable,
       dot_product_rows_portable, dot_product_gather_portable},
  }};
}

}  // namespace

std::span<const KernelVariant> kernel_variants() {
  static const std::array<KernelVariant, 3> variants = detect_variants();
  return variants;
}

const KernelVariant& selected_kernel_variant() {
  for (const KernelVariant& variant : kernel_variants()) {
    if (variant.supported) return variant;
  }
  return kernel_variants().back();
}

}  // namespace vesk
