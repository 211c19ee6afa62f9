// The accumulation order shared by every kernel variant.
//
// For n < kChunk the short path adds rounded terms left to right, starting from -0.0, without
// fusion. Otherwise the inputs are read as chunks of kChunk elements: four accumulators of
// kChunk lanes start at +0.0; each group of four chunks adds chunk j into accumulator j with
// fused multiply-adds; the remaining whole chunks go into accumulator 0; the accumulators are
// combined lane-wise as acc3 + (acc2 + (acc1 + acc0)), the lanes reduced as
// ((t0 + t1) + t2) + t3, and the trailing n % kChunk elements fused one by one in index order.
// A variant may hold the accumulators in any registers as long as each lane sees exactly this
// sequence of operations. This header holds the scalar steps the variants share. They carry
// no target options, so any out-of-line copy stays baseline code; inlined into a wider
// variant they compile to its instructions (std::fma to a single fused instruction).
#pragma once

#include <cmath>
#include <cstddef>

namespace vesk::kernel_order {

inline constexpr size_t kChunk = 4;
inline constexpr size_t kGroup = 4 * kChunk;

// Term of the dot product: a * b.
struct DotTerm {
  static constexpr bool kDifference = false;
  static float rounded(float a, float b) { return a * b; }
  static float fused(float a, float b, float sum) { return std::fma(a, b, sum); }
};

// Term of the squared Euclidean distance: (a - b)^2.
struct SquaredDifferenceTerm {
  static constexpr bool kDifference = true;
  static float rounded(float a, float b) {
    const float e = a - b;
    return e * e;
  }
  static float fused(float a, float b, float sum) {
    const float e = a - b;
    return std::fma(e, e, sum);
  }
};

// The whole sum for n < kChunk.
template <class Term>
inline float short_sum(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + Term::rounded(a[i], b[i]);
  return sum;
}

// The four accumulators of the blocked path: lane l of accumulator j is acc[j][l].
using Accumulators = float[4][kChunk];

// Given the accumulators of the blocked part, which covered elements [0, from), combines and
// reduces their lanes and fuses the trailing elements [from, n).
template <class Term>
inline float finish_sum(const Accumulators& acc, const float* a, const float* b, size_t from,
                        size_t n) {
  float t[kChunk];
  for (size_t l = 0; l < kChunk; ++l) t[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  float sum = ((t[0] + t[1]) + t[2]) + t[3];
  for (size_t i = from; i < n; ++i) sum = Term::fused(a[i], b[i], sum);
  return sum;
}

}  // namespace vesk::kernel_order
