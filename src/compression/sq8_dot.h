// The exact dot product of two SQ8 code vectors: the sum over i < n of a[i] * b[i], in unsigned
// 32-bit arithmetic.
//
// Contract: the result is the true sum whenever it fits 32 bits, which holds for every n up to
// 65,535 (at most 65,535 x 255 x 255 < 2^32), the largest SQ8 dimension; beyond that it is the
// true sum modulo 2^32. Every processor-specific variant (sq8_dot_variants.h) computes exactly
// this integer, so the choice of variant never changes a distance.
//
// Calls go through a process-wide function pointer that selects the widest supported variant
// on first use; the processor test runs once per process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk {

using SQ8DotKernel = uint32_t (*)(const uint8_t* a, const uint8_t* b, size_t n);

namespace sq8_dispatch {
// Starts at a resolver that installs the selected variant on the first call.
extern std::atomic<SQ8DotKernel> dot;
}  // namespace sq8_dispatch

inline uint32_t sq8_dot(const uint8_t* a, const uint8_t* b, size_t n) {
  return sq8_dispatch::dot.load(std::memory_order_relaxed)(a, b, n);
}

}  // namespace vesk
