// The Ziggurat tables and draws against a step-by-step rendering of the sampler's definition,
// fed from a second stream of the same seed.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "vector/muvera/normal_sampler.h"

namespace vesk {
namespace {

// kR is the value entry 1 of the table must equal and the point the tail draw is measured from; kV
// enters every step of the recurrence.
constexpr double kR = 3.654152885361009;
constexpr double kV = 0.00492867323399;

// Entry 0 is kV over the density at kR; each later entry is solved from the previous one, starting
// at kR. Every call reruns the recurrence from the start, taking i - 1 steps, and entry 256 is
// pinned to 0.
double formula_x(int i) {
  if (i == 256) return 0.0;
  if (i == 0) return kV / std::exp(-(kR * kR) / 2);
  double x = kR;
  for (int j = 2; j <= i; ++j) x = std::sqrt(-2 * std::log(kV / x + std::exp(-(x * x) / 2)));
  return x;
}

TEST(ZigguratTablesTest, LayersFollowTheRecurrenceWithTwoFixedEntries) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_NEAR(t.x[0], 3.91075795953709, 1e-13);
  EXPECT_EQ(t.x[1], kR);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 0; i <= 256; ++i) {
    const double x = formula_x(i);
    ASSERT_EQ(t.x[i], x) << i;
    if (i > 0) {
      ASSERT_LT(t.x[i], t.x[i - 1]) << i;
    }
    const double f = std::exp(-(x * x) / 2);
    // Entries 3 and 94 differ from exp(-x²/2) by one step toward a neighbouring double, and the
    // exact values they must hold are pinned below.
    if (i == 3 || i == 94) {
      EXPECT_NE(t.f[i], f) << i;
      EXPECT_TRUE(t.f[i] == std::nextafter(f, 0.0) || t.f[i] == std::nextafter(f, 2.0)) << i;
    } else {
      ASSERT_EQ(t.f[i], f) << i;
    }
  }
  EXPECT_EQ(t.f[3], 0x1.08a1f03b0d9d7p-8);
  EXPECT_EQ(t.f[94], 0x1.a6b7e0b1996dfp-3);
}

// The draw as defined, with its own uniform conversions, counting which branch answered.
struct ReferenceSampler {
  // Gets its own stream with the same seed as the sampler under test, so both read identical
  // words. The counters record which branch returned each value.
  RandomStream stream;
  int tails = 0;
  int wedge_accepts = 0;
  int wedge_rejects = 0;

  // 2 + mantissa * 2^-51 - 3: the [2, 4) float with the draw's top 52 bits, minus 3.
  static double signed_unit(uint64_t b) { return 2.0 + std::ldexp(double(b >> 12), -51) - 3.0; }
  // The result's lowest value is exactly 2^-53 and its highest is below 1, so the logarithm is
  // always finite and negative.
  double open01() { return 1.0 + std::ldexp(double(stream.next_u64() >> 12), -52) - (1 - 0x1p-53); }

  // One word supplies both the layer, from its low 8 bits, and u in [-1, 1), from its top bits.
  // Layer 255 can never pass the rectangle test, because t.x[256] is 0. Layer 0 goes to the tail,
  // and other layers fall to the wedge test with a fresh 53-bit uniform. A rejection loops to draw
  // a new word.
  double draw() {
    const ZigguratTables& t = ziggurat_tables();
    for (;;) {
      const uint64_t b = stream.next_u64();
      const int i = static_cast<int>(b % 256);
      const double u = signed_unit(b);
      const double x = u * t.x[i];
      if (std::fabs(x) < t.x[i + 1]) return x;
      if (i == 0) {
        ++tails;
        double a, y;
        do {
          a = std::log(open01()) / kR;
          y = std::log(open01());
        } while (!(-2 * y >= a * a));
        return u < 0 ? a - kR : kR - a;
      }
      const double w = std::ldexp(double(stream.next_u64() >> 11), -53);
      if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < std::exp(x * x * -0.5)) {
        ++wedge_accepts;
        return x;
      }
      ++wedge_rejects;
    }
  }
};

// Three seeds at 100,000 draws each must match bit for bit, and must reach every branch. The mean
// and mean-square bounds are only a loose check that the values are standard normal.
TEST(NormalSamplerTest, DrawsMatchTheDefinitionBitForBit) {
  for (uint64_t seed : {42ULL, 1'000'042ULL, 7ULL}) {
    RandomStream stream(seed);
    ReferenceSampler reference{RandomStream(seed)};
    double sum = 0;
    double sum_squares = 0;
    constexpr int kDraws = 100'000;
    for (int n = 0; n < kDraws; ++n) {
      const double value = standard_normal(stream);
      ASSERT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(reference.draw()))
          << "seed " << seed << " draw " << n;
      sum += value;
      sum_squares += value * value;
    }
    // Every branch of the sampler was taken.
    EXPECT_GT(reference.tails, 0);
    EXPECT_GT(reference.wedge_accepts, 0);
    EXPECT_GT(reference.wedge_rejects, 0);
    EXPECT_NEAR(sum / kDraws, 0.0, 0.02);
    EXPECT_NEAR(sum_squares / kDraws, 1.0, 0.03);
  }
}

// Both streams start from seed 42 and so read the same words for each draw, which keeps the float
// and double draws in step across all 1000.
TEST(NormalSamplerTest, SinglePrecisionDrawIsTheRoundedDoubleDraw) {
  RandomStream wide(42);
  RandomStream narrow(42);
  for (int n = 0; n < 1000; ++n) {
    ASSERT_EQ(standard_normal_f32(narrow), static_cast<float>(standard_normal(wide)));
  }
}

}  // namespace
}  // namespace vesk
