// Vector kernels behind every similarity computation: dot product, squared norm, (squared)
// Euclidean distance and cosine distance over f32 vectors of equal length n.
//
// Contract: results depend only on the inputs, never on the processor. Sums of products add in
// one fixed order (kernel_order.h) that every processor-specific variant reproduces bit for bit,
// so exhaustive scans, graph construction and graph search compare identical numbers.
//
// The accumulating kernels (dot product, its row form, squared Euclidean distance) run through
// process-wide function pointers that select the widest variant the processor supports on first
// use; the other operations are built on them. Calls go through the pointer and are never inlined into
// the caller, so the processor test is made once per process and operation.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>

namespace vesk {

// An accumulating kernel: the sum over i < n of a term of a[i] and b[i].
using SumKernel = float (*)(const float* a, const float* b, size_t n);

// A row kernel: out[r] = the dot product of q with row r, for r < row_count, where the rows lie
// back to back (row r starts at rows + r * n). Each result is bit-identical to dot_product's.
using RowsKernel = void (*)(const float* q, const float* rows, size_t row_count, size_t n,
                            float* out);

// A gathered-row kernel: out[r] = the sum of q with the n values at rows[r], for r < row_count
// (a dot product or a squared Euclidean distance). Each result is bit-identical to the single
// kernel's (dot_product or l2_distance_squared).
using GatherKernel = void (*)(const float* q, const float* const* rows, size_t row_count, size_t n,
                              float* out);

namespace kernel_dispatch {
// Start at a resolver that installs the selected variant on the first call.
extern std::atomic<SumKernel> dot_product;
extern std::atomic<SumKernel> l2_distance_squared;
extern std::atomic<RowsKernel> dot_product_rows;
extern std::atomic<GatherKernel> dot_product_gather;
extern std::atomic<GatherKernel> l2_distance_squared_gather;
}  // namespace kernel_dispatch

// Sum of a[i] * b[i]. Empty input gives -0.0.
inline float dot_product(const float* a, const float* b, size_t n) {
  return kernel_dispatch::dot_product.load(std::memory_order_relaxed)(a, b, n);
}

inline float norm_squared(const float* v, size_t n) { return dot_product(v, v, n); }

// dot_product of q with each of row_count rows of n values laid out back to back; faster than
// one call per row (several rows share each load of q and run in parallel lanes).
inline void dot_product_rows(const float* q, const float* rows, size_t row_count, size_t n,
                             float* out) {
  kernel_dispatch::dot_product_rows.load(std::memory_order_relaxed)(q, rows, row_count, n, out);
}

// dot_product of q with each of row_count vectors of n values that lie anywhere (graph nodes);
// like dot_product_rows, several rows run in parallel lanes.
inline void dot_product_gather(const float* q, const float* const* rows, size_t row_count,
                               size_t n, float* out) {
  kernel_dispatch::dot_product_gather.load(std::memory_order_relaxed)(q, rows, row_count, n, out);
}

// l2_distance_squared of q to each of row_count vectors of n values that lie anywhere, several
// in parallel lanes, as dot_product_gather does.
inline void l2_distance_squared_gather(const float* q, const float* const* rows,
                                       size_t row_count, size_t n, float* out) {
  kernel_dispatch::l2_distance_squared_gather.load(std::memory_order_relaxed)(q, rows, row_count,
                                                                             n, out);
}

// Sum of (a[i] - b[i])^2. Empty input gives -0.0.
inline float l2_distance_squared(const float* a, const float* b, size_t n) {
  return kernel_dispatch::l2_distance_squared.load(std::memory_order_relaxed)(a, b, n);
}

inline float l2_distance(const float* a, const float* b, size_t n) {
  return std::sqrt(l2_distance_squared(a, b, n));
}

// 1 - a.b / (|a| * |b|); the quiet NaN 0x7FC00000 when either vector has zero norm (also for
// n = 0). The stored vector is never assumed normalised.
float cosine_distance(const float* a, const float* b, size_t n);

// As cosine_distance(query, v, n) with `query_norm` = sqrt(norm_squared(query, n)) computed once
// per query by the caller; bit-identical to it for that norm.
float cosine_distance_precomputed(const float* query, float query_norm, const float* v, size_t n);

// 1 - dot / (a_norm * sqrt(b_norm_squared)), or the quiet NaN when a norm is 0: the tail every
// cosine form shares, for callers that computed the dot product themselves (dot_product_gather).
float cosine_distance_from_dot(float dot, float a_norm, float b_norm_squared);

// As cosine_distance(a, b, n) with `a_norm` = sqrt(norm_squared(a, n)) and `b_norm_squared` =
// norm_squared(b, n) kept from earlier; bit-identical to it for those values. Graphs keep each
// node's squared norm, so a distance between stored vectors costs one dot product, not three.
float cosine_distance_known_norms(const float* a, float a_norm, const float* b,
                                  float b_norm_squared, size_t n);

// Span forms; both spans must have the same length.
inline float dot_product(std::span<const float> a, std::span<const float> b) {
  return dot_product(a.data(), b.data(), a.size());
}
inline float norm_squared(std::span<const float> v) { return norm_squared(v.data(), v.size()); }
inline float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  return l2_distance_squared(a.data(), b.data(), a.size());
}
inline float l2_distance(std::span<const float> a, std::span<const float> b) {
  return l2_distance(a.data(), b.data(), a.size());
}
inline float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return cosine_distance(a.data(), b.data(), a.size());
}
inline float cosine_distance_precomputed(std::span<const float> query, float query_norm,
                                         std::span<const float> v) {
  return cosine_distance_precomputed(query.data(), query_norm, v.data(), v.size());
}

}  // namespace vesk
