// Combining the accumulators of four rows at once, for the row kernels of the x86 variants.
//
// A row's accumulators 0..3 (four lanes each) are combined lane-wise as
// acc3 + (acc2 + (acc1 + acc0)) and the lanes reduced as ((t0 + t1) + t2) + t3, exactly the
// order of kernel_order.h. Four rows' lane vectors are transposed so that the lane reduction of
// all four runs as three vector additions. Baseline (SSE) code, inlined into the wider variants.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "distance/kernel_order.h"

namespace vesk::kernel_rows {

// acc3 + (acc2 + (acc1 + acc0)), lane by lane.
inline __m128 combine_accumulators(__m128 acc0, __m128 acc1, __m128 acc2, __m128 acc3) {
  return _mm_add_ps(acc3, _mm_add_ps(acc2, _mm_add_ps(acc1, acc0)));
}

// ((t0 + t1) + t2) + t3 of each of four rows' lane vectors, as one vector of four sums.
inline __m128 reduce_four_rows(__m128 row0, __m128 row1, __m128 row2, __m128 row3) {
  _MM_TRANSPOSE4_PS(row0, row1, row2, row3);  // rowL now holds lane L of every row
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(row0, row1), row2), row3);
}

// Four rows' dot products with q: out[i] for the row starting at rows[i].
using FourRows = void (*)(const float* q, const float* const* rows, size_t n, float* out);

// A variant's row kernel: blocks of four rows through `four_rows` (which requires n to be a
// positive multiple of kGroup, so no partial chunks or tail), every other row through the
// variant's single kernel.
template <FourRows four_rows, float (*single)(const float*, const float*, size_t)>
void rows_in_blocks_of_four(const float* q, const float* rows, size_t row_count, size_t n,
                            float* out) {
  size_t r = 0;
  if (n != 0 && n % kernel_order::kGroup == 0) {
    for (; r + 4 <= row_count; r += 4) {
      const float* block[4] = {rows + r * n, rows + (r + 1) * n, rows + (r + 2) * n,
                               rows + (r + 3) * n};
      four_rows(q, block, n, out + r);
    }
  }
  for (; r < row_count; ++r) out[r] = single(q, rows + r * n, n);
}

// The same over rows anywhere in memory: row r starts at rows[r].
template <FourRows four_rows, float (*single)(const float*, const float*, size_t)>
void gathered_in_blocks_of_four(const float* q, const float* const* rows, size_t row_count,
                                size_t n, float* out) {
  size_t r = 0;
  if (n != 0 && n % kernel_order::kGroup == 0) {
    for (; r + 4 <= row_count; r += 4) four_rows(q, rows + r, n, out + r);
  }
  for (; r < row_count; ++r) out[r] = single(q, rows[r], n);
}

}  // namespace vesk::kernel_rows
