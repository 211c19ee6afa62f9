#include "distance/cpu_features.h"

namespace vesk {
namespace {

CpuFeatures read_cpu_features() {
  // Also reads the processor features when called during static initialisation.
  __builtin_cpu_init();
  CpuFeatures features;
  features.avx2 = __builtin_cpu_supports("avx2");
  features.fma = __builtin_cpu_supports("fma");
  features.avx512f = __builtin_cpu_supports("avx512f");
  features.avx512bw = __builtin_cpu_supports("avx512bw");
  features.avx512vnni = __builtin_cpu_supports("avx512vnni");
  return features;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = read_cpu_features();
  return features;
}

}  // namespace vesk
