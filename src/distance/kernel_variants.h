// The processor-specific variants of the accumulating kernels.
//
// Every variant computes exactly the order of kernel_order.h, so all of them return
// bit-identical results; they differ only in speed. The dispatcher (kernels.h) uses the first
// supported entry of kernel_variants(); tests and benchmarks may call any supported entry
// directly. Calling an unsupported variant executes instructions the processor lacks.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "distance/kernels.h"

namespace vesk {

struct KernelVariant {
  std::string_view name;
  bool supported;  // the processor and operating system can run this variant
  SumKernel dot_product;
  SumKernel l2_distance_squared;
  RowsKernel dot_product_rows;
  GatherKernel dot_product_gather;
  GatherKernel l2_distance_squared_gather;
};

// All variants, widest first: "avx512", "avx2_fma", "portable" (the last is always supported).
std::span<const KernelVariant> kernel_variants();

// The variant the dispatcher uses in this process.
const KernelVariant& selected_kernel_variant();

float dot_product_portable(const float* a, const float* b, size_t n);
float l2_distance_squared_portable(const float* a, const float* b, size_t n);
void dot_product_rows_portable(const float* q, const float* rows, size_t row_count, size_t n,
                               float* out);
void l2_distance_squared_gather_portable(const float* q, const float* const* rows,
                                   size_t row_count, size_t n, float* out);
void dot_product_gather_portable(const float* q, const float* const* rows, size_t row_count,
                                    size_t n, float* out);
float dot_product_avx2_fma(const float* a, const float* b, size_t n);
float l2_distance_squared_avx2_fma(const float* a, const float* b, size_t n);
void dot_product_rows_avx2_fma(const float* q, const float* rows, size_t row_count, size_t n,
                               float* out);
void l2_distance_squared_gather_avx2_fma(const float* q, const float* const* rows,
                                   size_t row_count, size_t n, float* out);
void dot_product_gather_avx2_fma(const float* q, const float* const* rows, size_t row_count,
                                    size_t n, float* out);
float dot_product_avx512(const float* a, const float* b, size_t n);
float l2_distance_squared_avx512(const float* a, const float* b, size_t n);
void dot_product_rows_avx512(const float* q, const float* rows, size_t row_count, size_t n,
                             float* out);
void l2_distance_squared_gather_avx512(const float* q, const float* const* rows,
                                   size_t row_count, size_t n, float* out);
void dot_product_gather_avx512(const float* q, const float* const* rows, size_t row_count,
                                  size_t n, float* out);

}  // namespace vesk
