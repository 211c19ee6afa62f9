/*
 * Defines the five dispatch pointers and the cosine forms built on them. Each pointer starts at a
 * resolver. On its first call, the resolver looks up the selected variant, stores that variant's
 * kernel into the pointer and finishes the call with it, so later loads reach the kernel directly.
 * Threads that race into a resolver each store the entry of the same static table, so relaxed
 * ordering is enough: only the pointer value itself is exchanged. All three cosine forms end in
 * cosine_distance_from_dot, so equal dot and norm inputs give equal bits.
 */
#include "distance/kernels.h"

#include <bit>
#include <cstdint>

#include "distance/kernel_variants.h"

namespace vesk {
namespace {

// The quiet NaN every cosine distance with a zero-norm vector returns.
const float kCosineUndefined = std::bit_cast<float>(uint32_t{0x7FC00000});

// A call that loaded the resolver before another thread's store still gives the right result,
// because the resolver forwards to the kernel it stores.
float resolve_dot_product(const float* a, const float* b, size_t n) {
  const SumKernel kernel = selected_kernel_variant().dot_product;
  kernel_dispatch::dot_product.store(kernel, std::memory_order_relaxed);
  return kernel(a, b, n);
}

float resolve_l2_distance_squared(const float* a, const float* b, size_t n) {
  const SumKernel kernel = selected_kernel_variant().l2_distance_squared;
  kernel_dispatch::l2_distance_squared.store(kernel, std::memory_order_relaxed);
  return kernel(a, b, n);
}

void resolve_dot_product_rows(const float* q, const float* rows, size_t row_count, size_t n,
                              float* out) {
  const RowsKernel kernel = selected_kernel_variant().dot_product_rows;
  kernel_dispatch::dot_product_rows.store(kernel, std::memory_order_relaxed);
  kernel(q, rows, row_count, n, out);
}

void resolve_dot_product_gather(const float* q, const float* const* rows, size_t row_count,
                                size_t n, float* out) {
  const GatherKernel kernel = selected_kernel_variant().dot_product_gather;
  kernel_dispatch::dot_product_gather.store(kernel, std::memory_order_relaxed);
  kernel(q, rows, row_count, n, out);
}

void resolve_l2_distance_squared_gather(const float* q, const float* const* rows,
                                        size_t row_count, size_t n, float* out) {
  const GatherKernel kernel = selected_kernel_variant().l2_distance_squared_gather;
  kernel_dispatch::l2_distance_squared_gather.store(kernel, std::memory_order_relaxed);
  kernel(q, rows, row_count, n, out);
}

}  // namespace

namespace kernel_dispatch {
// Constant-initialised, so they are valid before any dynamic initialisation runs.
constinit std::atomic<SumKernel> dot_product{resolve_dot_product};
constinit std::atomic<SumKernel> l2_distance_squared{resolve_l2_distance_squared};
constinit std::atomic<RowsKernel> dot_product_rows{resolve_dot_product_rows};
constinit std::atomic<GatherKernel> dot_product_gather{resolve_dot_product_gather};
constinit std::atomic<GatherKernel> l2_distance_squared_gather{
    resolve_l2_distance_squared_gather};
}  // namespace kernel_dispatch

// Shared tail of every cosine form, so that they agree bit for bit for the same norms.
float cosine_distance_from_dot(float dot, float a_norm, float b_norm_squared) {
  // A zero norm returns the fixed NaN instead of dividing. The division would otherwise give an
  // infinity or a NaN that depends on dot.
  if (a_norm == 0.0f || b_norm_squared == 0.0f) return kCosineUndefined;
  // The root of b's squared norm is taken here, in one place for every form. Example: a = (3, 4)
  // and b = (6, 8) give dot 50, a_norm 5 and sqrt(100) = 10, so 1 - 50 / 50 = 0. Opposite vectors
  // give 2.
  return 1.0f - dot / (a_norm * std::sqrt(b_norm_squared));
}

// Three dispatched sums: the dot product, plus each squared norm through dot_product(v, v, n).
// With n = 0 the norms are -0.0, which compares equal to 0.0, so the result is the NaN.
float cosine_distance(const float* a, const float* b, size_t n) {
  // sqrt is exact at zero, so testing the root is testing the squared norm.
  return cosine_distance_from_dot(dot_product(a, b, n), std::sqrt(norm_squared(a, n)),
                           norm_squared(b, n));
}

float cosine_distance_precomputed(const float* query, float query_norm, const float* v,
                                  size_t n) {
  // Only v's squared norm is summed here, which saves one of the three sums per call.
  return cosine_distance_from_dot(dot_product(query, v, n), query_norm, norm_squared(v, n));
}

float cosine_distance_known_norms(const float* a, float a_norm, const float* b,
                                  float b_norm_squared, size_t n) {
  return cosine_distance_from_dot(dot_product(a, b, n), a_norm, b_norm_squared);
}

}  // namespace vesk
