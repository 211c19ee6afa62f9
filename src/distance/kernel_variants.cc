/*
 * Builds the table of kernel variants, widest first, each flagged by whether the detected
 * processor features allow it, and returns it as a span. The "portable" entry's flag is the
 * literal true, so the table always holds a supported entry. selected_kernel_variant hands the
 * table to first_supported.
 */
#include "distance/kernel_variants.h"

#include <array>

#include "distance/cpu_features.h"

namespace vesk {
namespace {

std::array<KernelVariant, 3> list_variants() {
  const CpuFeatures& cpu = cpu_features();
  return {{
      {"avx512", cpu.avx512f && cpu.fma, dot_product_avx512, l2_distance_squared_avx512,
       dot_product_rows_avx512, dot_product_gather_avx512, l2_distance_squared_gather_avx512},
      {"avx2_fma", cpu.avx2 && cpu.fma, dot_product_avx2_fma, l2_distance_squared_avx2_fma,
       dot_product_rows_avx2_fma, dot_product_gather_avx2_fma,
       l2_distance_squared_gather_avx2_fma},
      {"portable", true, dot_product_portable, l2_distance_squared_portable,
       dot_product_rows_portable, dot_product_gather_portable, l2_distance_squared_gather_portable},
  }};
}

}  // namespace

std::span<const KernelVariant> kernel_variants() {
  // A function-local static, so the features are read and the table built once, on the first call,
  // and the returned span stays valid for the life of the process.
  static const std::array<KernelVariant, 3> variants = list_variants();
  return variants;
}

const KernelVariant& selected_kernel_variant() { return first_supported(kernel_variants()); }

}  // namespace vesk
