// The processor-specific variants of the SQ8 code dot product.
//
// All variants return the same integer (sq8_dot.h); they differ only in speed. The dispatcher
// uses the first supported entry of sq8_dot_variants(); tests and benchmarks may call any
// supported entry directly. Calling an unsupported variant executes instructions the processor
// lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "compression/sq8_dot.h"

namespace vesk {

struct SQ8DotVariant {
  std::string_view name;
  bool supported;  // the processor and operating system can run this variant
  SQ8DotKernel dot;
};

// All variants, widest first: "avx512_vnni", "avx2", "portable" (the last is always supported).
std::span<const SQ8DotVariant> sq8_dot_variants();

// The variant the dispatcher uses in this process.
const SQ8DotVariant& selected_sq8_dot_variant();

uint32_t sq8_dot_portable(const uint8_t* a, const uint8_t* b, size_t n);
uint32_t sq8_dot_avx2(const uint8_t* a, const uint8_t* b, size_t n);
uint32_t sq8_dot_avx512_vnni(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace vesk
