// The portable variant: the accumulation order written out in scalar code.
//
// On a baseline x86-64 build std::fma cannot be expanded inline and becomes a call into the C
// library (which uses the hardware instruction where the processor has one, and an exact
// software emulation otherwise), so this variant is correct everywhere but slow; it is only
// chosen on processors without AVX2 and FMA.
#include "distance/kernel_order.h"
#include "distance/kernel_variants.h"

namespace vesk {
namespace {

using kernel_order::kChunk;
using kernel_order::kGroup;

template <class Term>
float blocked_sum(const float* a, const float* b, size_t n) {
  if (n < kChunk) return kernel_order::short_sum<Term>(a, b, n);
  kernel_order::Accumulators acc = {};
  size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    for (size_t j = 0; j < 4; ++j) {
      for (size_t l = 0; l < kChunk; ++l) {
        const size_t k = i + j * kChunk + l;
        acc[j][l] = Term::fused(a[k], b[k], acc[j][l]);
      }
    }
  }
  for (; i + kChunk <= n; i += kChunk) {
    for (size_t l = 0; l < kChunk; ++l) acc[0][l] = Term::fused(a[i + l], b[i + l], acc[0][l]);
  }
  return kernel_order::finish_sum<Term>(acc, a, b, i, n);
}

}  // namespace

float dot_product_portable(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::DotTerm>(a, b, n);
}

void dot_product_rows_portable(const float* q, const float* rows, size_t row_count, size_t n,
                               float* out) {
  for (size_t r = 0; r < row_count; ++r) out[r] = dot_product_portable(q, rows + r * n, n);
}

void dot_product_gather_portable(const float* q, const float* const* rows, size_t row_count,
                                 size_t n, float* out) {
  for (size_t r = 0; r < row_count; ++r) out[r] = dot_product_portable(q, rows[r], n);
}

float l2_distance_squared_portable(const float* a, const float* b, size_t n) {
  return blocked_sum<kernel_order::SquaredDifferenceTerm>(a, b, n);
}

void l2_distance_squared_gather_portable(const float* q, const float* const* rows,
                                         size_t row_count, size_t n, float* out) {
  for (size_t r = 0; r < row_count; ++r) out[r] = l2_distance_squared_portable(q, rows[r], n);
}

}  // namespace vesk
