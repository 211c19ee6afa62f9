// The instruction-set extensions this process may use, read once, and the choice of a kernel
// variant from them.
//
// Every family of kernels (float distances, SQ8 code products) lists its variants widest first
// with the portable one last, each marked supported from cpu_features(); the dispatcher runs the
// first supported one. Reading the features here, once, keeps every family choosing from the
// same answer.
#pragma once

#include <span>

namespace vesk {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vnni = false;
};

// Valid during static initialisation too.
const CpuFeatures& cpu_features();

// The first variant whose `supported` is set; the last entry when none is (the portable
// variant, which always is).
template <class Variant>
const Variant& first_supported(std::span<const Variant> variants) {
  for (const Variant& variant : variants) {
    if (variant.supported) return variant;
  }
  return variants.back();
}

}  // namespace vesk
