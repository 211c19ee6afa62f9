// Kernel variants against a per-element reference of the accumulation order, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "distance/kernel_variants.h"
#include "distance/kernels.h"

namespace vesk {
namespace {

// The bit pattern every cosine form must return for empty or zero-norm inputs; results are matched
// through bits() because a NaN never compares equal under float ==.
constexpr uint32_t kQuietNaNBits = 0x7FC00000;

// Comparing raw bits rather than float values tells -0.0 from +0.0 and lets a NaN result be
// matched exactly, which is what "bit for bit" means throughout these tests.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// The order stated element by element: element i belongs to chunk k = i / 4 and lane i % 4;
// chunks of complete groups of four go to accumulator k % 4, later whole chunks to 0.
float reference_sum(bool squared_difference, const float* a, const float* b, size_t n) {
  // The term of element i is x[i] * y[i].
  std::vector<float> x(a, a + n);
  std::vector<float> y(b, b + n);
  if (squared_difference) {
    // For the squared difference both operands become the rounded a[i] - b[i], so the same x * y
    // term below yields (a - b)^2 without a second code path.
    for (size_t i = 0; i < n; ++i) x[i] = y[i] = a[i] - b[i];
  }
  // Below one whole chunk there are no accumulators: a plain left-to-right sum of products.
  if (n < 4) {
    // Starting from -0.0f, the identity of float addition, makes n = 0 return -0.0 (checked in
    // EmptyInputs) and leaves a single product unchanged.
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) s = s + x[i] * y[i];
    return s;
  }
  // Worked case n = 70: chunks = 17 and grouped_chunks = 16, so elements 0..63 spread over
  // accumulators 0..3 by k % 4, chunk 16 (elements 64..67) goes to accumulator 0, and elements 68
  // and 69 are the tail fused in at the end.
  const size_t chunks = n / 4;
  const size_t grouped_chunks = chunks / 4 * 4;
  // acc[j][l] is accumulator j, lane l, all starting at +0.0, so for n >= 4 the result is no
  // longer the -0.0 of the short path.
  float acc[4][4] = {};
  for (size_t i = 0; i < chunks * 4; ++i) {
    const size_t k = i / 4;
    const size_t j = k < grouped_chunks ? k % 4 : 0;
    // One fused multiply-add per element, rounding once, into its chunk's accumulator at lane i %
    // 4.
    acc[j][i % 4] = std::fma(x[i], y[i], acc[j][i % 4]);
  }
  float t[4];
  // Per lane, accumulator 0 is added into 1, then 2, then 3; the parentheses pin that order, since
  // regrouping would change the rounding.
  for (size_t l = 0; l < 4; ++l) t[l] = acc[3][l] + (acc[2][l] + (acc[1][l] + acc[0][l]));
  // The four lanes are then summed strictly left to right.
  float s = ((t[0] + t[1]) + t[2]) + t[3];
  // Tail elements past the last whole chunk are fused one at a time onto the combined sum, after
  // all chunk work.
  for (size_t i = chunks * 4; i < n; ++i) s = std::fma(x[i], y[i], s);
  return s;
}

// Uniform values in [-1, 1], or values spread over 2^-20 .. 2^20 with random signs, where any
// change of the addition order changes the rounded result.
std::vector<float> make_data(size_t n, bool mixed_magnitudes, uint32_t seed) {
  // A fixed seed makes each call with the same arguments return the same data, so failures
  // reproduce.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> v(n);
  // std::ldexp scales a value from [-1, 1] by 2^e with e drawn from [-20, 20].
  for (float& x : v) x = mixed_magnitudes ? std::ldexp(unit(rng), exponent(rng)) : unit(rng);
  return v;
}

// Lengths 0..70 cover every remainder mod 4, the short path below 4, and chunk counts both below
// and above a full group of four.
constexpr size_t kMaxLength = 70;

// Couples one operation's member pointer into KernelVariant with its dispatched free function,
// plus the flag telling reference_sum whether to square differences.
struct SumCase {
  const char* name;
  bool squared_difference;
  // Pointer to member, applied to each variant as (variant.*sum.kernel).
  SumKernel KernelVariant::*kernel;
  SumKernel dispatched;
};

const SumCase kSumCases[] = {
    {"dot_product", false, &KernelVariant::dot_product, dot_product},
    {"l2_distance_squared", true, &KernelVariant::l2_distance_squared, l2_distance_squared},
};

// For each operation, data kind, alignment offset and length 0..70, the dispatched function and
// every supported variant must reproduce the reference bits.
TEST(KernelsTest, EveryVariantMatchesReferenceOrderBitForBit) {
  for (const SumCase& sum : kSumCases) {
    for (bool mixed : {false, true}) {
      // One element of slack so the inputs can also start off 16-byte alignment.
      const std::vector<float> a = make_data(kMaxLength + 1, mixed, 1);
      // A different seed from a, so the two operands differ.
      const std::vector<float> b = make_data(kMaxLength + 1, mixed, 2);
      for (size_t offset : {0, 1}) {
        for (size_t n = 0; n <= kMaxLength; ++n) {
          // Offset 1 shifts both inputs by one float (4 bytes).
          const float* pa = a.data() + offset;
          const float* pb = b.data() + offset;
          const uint32_t expected = bits(reference_sum(sum.squared_difference, pa, pb, n));
          SCOPED_TRACE(testing::Message() << sum.name << " n=" << n << " offset=" << offset
                                          << " mixed=" << mixed);
          EXPECT_EQ(bits(sum.dispatched(pa, pb, n)), expected);
          for (const KernelVariant& variant : kernel_variants()) {
            // Variants reporting supported as false are skipped, not called.
            if (!variant.supported) continue;
            EXPECT_EQ(bits((variant.*sum.kernel)(pa, pb, n)), expected) << variant.name;
          }
        }
      }
    }
  }
}

// The row form gives every row the single kernel's bits: lengths with and without a fast path,
// row counts around the four-row blocks, inputs off alignment.
// The rows of `count` rows of n values back to back, listed in reverse order.
std::vector<const float*> reversed_rows(const float* rows, size_t count, size_t n) {
  std::vector<const float*> pointers;
  // `r-- > 0` walks r from count - 1 down to 0 without unsigned wrap-around, and adds nothing for
  // count = 0; for count = 3 it yields rows + 2n, rows + n, rows.
  for (size_t r = count; r-- > 0;) pointers.push_back(rows + r * n);
  return pointers;
}

TEST(KernelsTest, RowAndGatheredFormsMatchTheSingleKernelBitForBit) {
  for (bool mixed : {false, true}) {
    const std::vector<float> q = make_data(kMaxLength + 1, mixed, 5);
    // Room for 9 rows of 70 floats plus one float of slack for offset 1.
    const std::vector<float> rows = make_data(9 * kMaxLength + 1, mixed, 6);
    for (size_t offset : {0, 1}) {
      for (size_t n = 0; n <= kMaxLength; ++n) {
        for (size_t count : {0, 1, 3, 4, 5, 8, 9}) {
          const float* pq = q.data() + offset;
          const float* pr = rows.data() + offset;
          SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << count << " offset=" << offset
                                          << " mixed=" << mixed);
          // Prefilling with 99.0f makes a slot the kernel leaves unwritten show up as a mismatch.
          std::vector<float> out(count, 99.0f);
          dot_product_rows(pq, pr, count, n, out.data());
          for (size_t r = 0; r < count; ++r) {
            // Each row's dot product is checked against the reference at row r * n.
            EXPECT_EQ(bits(out[r]), bits(reference_sum(false, pq, pr + r * n, n))) << r;
          }
          // The gathered pointers list the rows in reverse, so the gather result must equal the
          // row result reversed.
          const std::vector<float> reversed_out(out.rbegin(), out.rend());
          const std::vector<const float*> gathered = reversed_rows(pr, count, n);
          for (const KernelVariant& variant : kernel_variants()) {
            if (!variant.supported) continue;
            std::vector<float> by_variant(count, 99.0f);
            variant.dot_product_rows(pq, pr, count, n, by_variant.data());
            EXPECT_EQ(by_variant, out) << variant.name;
            std::vector<float> by_gather(count, 99.0f);
            variant.dot_product_gather(pq, gathered.data(), count, n, by_gather.data());
            EXPECT_EQ(by_gather, reversed_out) << variant.name << " gather";
            std::vector<float> l2_gather(count, 99.0f);
            variant.l2_distance_squared_gather(pq, gathered.data(), count, n, l2_gather.data());
            for (size_t r = 0; r < count; ++r) {
              // Gathered position r points to row count - 1 - r, matching reversed_rows.
              const float* row = pr + (count - 1 - r) * n;
              EXPECT_EQ(bits(l2_gather[r]), bits(reference_sum(true, pq, row, n)))
                  << variant.name << " l2 gather " << r;
            }
          }
        }
      }
    }
  }
}

// Guards the test above: on mixed magnitudes the reference must differ from a plain
// left-to-right fused sum, or a variant adding in the wrong order could still pass.
TEST(KernelsTest, MixedMagnitudesExposeTheAdditionOrder) {
  const std::vector<float> a = make_data(kMaxLength, true, 1);
  const std::vector<float> b = make_data(kMaxLength, true, 2);
  int differing = 0;
  // Lengths start at 16, the first with a full group of four chunks; sequential starts at +0.0
  // like the reference accumulators.
  for (size_t n = 16; n <= kMaxLength; ++n) {
    float sequential = 0.0f;
    for (size_t i = 0; i < n; ++i) sequential = std::fma(a[i], b[i], sequential);
    differing += bits(sequential) != bits(reference_sum(false, a.data(), b.data(), n));
  }
  // 55 lengths are tried (16..70); more than 20 must differ for the data to catch ordering errors.
  EXPECT_GT(differing, 20);
}

// The portable variant must come last and be supported, so a runnable variant is always available,
// and the selected one must be supported too.
TEST(KernelsTest, PortableVariantIsLastAndAlwaysSupported) {
  ASSERT_FALSE(kernel_variants().empty());
  EXPECT_EQ(kernel_variants().back().name, "portable");
  EXPECT_TRUE(kernel_variants().back().supported);
  EXPECT_TRUE(selected_kernel_variant().supported);
}

// Zero-length sums give -0.0 and zero-length cosines give the quiet NaN, each passed a valid
// pointer with length 0.
TEST(KernelsTest, EmptyInputs) {
  const float x = 1.0f;
  EXPECT_EQ(bits(dot_product(&x, &x, 0)), bits(-0.0f));
  EXPECT_EQ(bits(norm_squared(&x, 0)), bits(-0.0f));
  EXPECT_EQ(bits(l2_distance_squared(&x, &x, 0)), bits(-0.0f));
  EXPECT_EQ(bits(cosine_distance(&x, &x, 0)), kQuietNaNBits);
  EXPECT_EQ(bits(cosine_distance_precomputed(&x, 0.0f, &x, 0)), kQuietNaNBits);
}

// Derived operations must equal, bit for bit, the formulas built from the base kernels, for
// lengths below 4, with a tail, and a multiple of 16.
TEST(KernelsTest, DerivedOperations) {
  for (size_t n : {3, 17, 64}) {
    const std::vector<float> a = make_data(n, false, 3);
    const std::vector<float> b = make_data(n, false, 4);
    EXPECT_EQ(bits(norm_squared(a)), bits(dot_product(a, a)));
    EXPECT_EQ(bits(l2_distance(a, b)), bits(std::sqrt(l2_distance_squared(a, b))));
    const float expected_cosine =
        1.0f - dot_product(a, b) / (std::sqrt(norm_squared(a)) * std::sqrt(norm_squared(b)));
    EXPECT_EQ(bits(cosine_distance(a, b)), bits(expected_cosine));
    EXPECT_EQ(bits(cosine_distance_precomputed(a, std::sqrt(norm_squared(a)), b)),
              bits(expected_cosine));
    // The known-norms form takes the first vector's norm (square root) but the second's squared
    // norm, as the arguments show.
    EXPECT_EQ(bits(cosine_distance_known_norms(a.data(), std::sqrt(norm_squared(a)), b.data(),
                                               norm_squared(b), n)),
              bits(expected_cosine));
  }
}

// A zero vector on either side, or a zero precomputed norm, gives the quiet NaN rather than a
// finite distance.
TEST(KernelsTest, CosineOfZeroVectorIsQuietNaN) {
  const std::vector<float> zero(20, 0.0f);
  const std::vector<float> v = make_data(20, false, 5);
  EXPECT_EQ(bits(cosine_distance(zero, v)), kQuietNaNBits);
  EXPECT_EQ(bits(cosine_distance(v, zero)), kQuietNaNBits);
  EXPECT_EQ(bits(cosine_distance_precomputed(zero, 0.0f, v)), kQuietNaNBits);
  EXPECT_EQ(bits(cosine_distance_precomputed(v, std::sqrt(norm_squared(v)), zero)),
            kQuietNaNBits);
  EXPECT_EQ(bits(cosine_distance_known_norms(v.data(), std::sqrt(norm_squared(v)), zero.data(),
                                             0.0f, v.size())),
            kQuietNaNBits);
}

TEST(KernelsTest, CosineOfSelfAndNegation) {
  const std::vector<float> v = make_data(33, false, 6);
  std::vector<float> negated(v);
  for (float& x : negated) x = -x;
  // Self distance and negated distance are checked within 1e-6 because rounding keeps them from
  // being exactly 0 and 2.
  EXPECT_NEAR(cosine_distance(v, v), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(v, negated), 2.0f, 1e-6f);
}

}  // namespace
}  // namespace vesk
