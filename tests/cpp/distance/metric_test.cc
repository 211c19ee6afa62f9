/*
 * Tests Metric against the distance code. Names parse case-insensitively, including aliases, and
 * any other text fails with a message quoting it unchanged. Bytes 0 to 2 map to the three kinds
 * and any other byte reads as L2, while display names and default construction are checked too.
 * The last tests check how a comparison distance converts to an actual one, and that each metric's
 * comparison distance, its graph distance type and the plain kernel agree bit for bit in both
 * plain and precomputed-norm forms.
 */
#include "distance/metric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "distance/distance_types.h"
#include "distance/kernels.h"

namespace vesk {
namespace {

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Aliases per kind: l2 or euclidean, cosine or cos, dot, ip or inner_product, each in mixed case.
TEST(MetricTest, ParseAcceptsEveryNameInAnyCase) {
  const struct {
    const char* text;
    Metric::Kind expected;
  } cases[] = {
      {"l2", Metric::L2},         {"L2", Metric::L2},
      {"euclidean", Metric::L2},  {"EucLidean", Metric::L2},
      {"cosine", Metric::Cosine}, {"COSINE", Metric::Cosine},
      {"cos", Metric::Cosine},    {"Cos", Metric::Cosine},
      {"dot", Metric::InnerProduct}, {"DOT", Metric::InnerProduct},
      {"ip", Metric::InnerProduct},  {"iP", Metric::InnerProduct},
      {"inner_product", Metric::InnerProduct}, {"Inner_Product", Metric::InnerProduct},
  };
  for (const auto& c : cases) {
    const Result<Metric> metric = Metric::parse(c.text);
    ASSERT_TRUE(metric.has_value()) << c.text;
    EXPECT_EQ(*metric, c.expected) << c.text;
  }
}

TEST(MetricTest, ParseRejectsOtherTextsQuotingThemAsGiven) {
  // A hyphen instead of an underscore, empty text, or surrounding spaces are all rejected; the
  // message keeps spaces and case exactly as given.
  for (const char* text : {"inner-product", "", "Inner-Product", " l2", "l2 ", "cosinus"}) {
    const Result<Metric> metric = Metric::parse(text);
    ASSERT_FALSE(metric.has_value()) << text;
    EXPECT_EQ(metric.error().message(), "Unknown metric: " + std::string(text));
  }
}

TEST(MetricTest, BytesAndNames) {
  EXPECT_EQ(Metric::from_byte(0), Metric::L2);
  EXPECT_EQ(Metric::from_byte(1), Metric::Cosine);
  EXPECT_EQ(Metric::from_byte(2), Metric::InnerProduct);
  // Unknown bytes such as 7 or 255 fall back to L2 rather than failing.
  EXPECT_EQ(Metric::from_byte(7), Metric::L2);
  EXPECT_EQ(Metric::from_byte(255), Metric::L2);
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_EQ(Metric::from_byte(metric.to_byte()), metric);
  }
  EXPECT_EQ(Metric(Metric::L2).name(), "L2");
  EXPECT_EQ(Metric(Metric::Cosine).name(), "Cosine");
  EXPECT_EQ(Metric(Metric::InnerProduct).name(), "InnerProduct");
  // A default-constructed Metric is L2.
  EXPECT_EQ(Metric().name(), "L2");
}

TEST(MetricTest, ComparisonToActual) {
  // L2 compares by squared distance, so the actual distance is its square root (9 to 3); the other
  // kinds pass the value through unchanged.
  EXPECT_EQ(Metric(Metric::L2).comparison_to_actual(9.0f), 3.0f);
  EXPECT_EQ(Metric(Metric::Cosine).comparison_to_actual(0.25f), 0.25f);
  EXPECT_EQ(Metric(Metric::InnerProduct).comparison_to_actual(-1e6f), -1e6f);
}

// Each metric, its graph distance type and the kernel they stand for agree bit for bit, in
// both the plain and the precomputed-norm forms.
TEST(MetricTest, ComparisonDistancesMatchKernelsAndDistanceTypes) {
  // Seven elements: one chunk of four plus a three-element tail in the kernels' order.
  const std::vector<float> a = {1.5f, -2.0f, 0.25f, 3.0f, 8.0f, -1.0f, 0.5f};
  const std::vector<float> b = {0.5f, 4.0f, -1.25f, 2.0f, 7.0f, 1.0f, -0.5f};
  const size_t n = a.size();
  // The precomputed forms take the first vector's norm, not its square.
  const float a_norm = std::sqrt(norm_squared(a));
  using DistanceFn = float (*)(const float*, const float*, size_t);
  using PrecomputedFn = float (*)(const float*, float, const float*, size_t);
  const struct {
    Metric metric;
    float expected;
    DistanceFn distance;
    PrecomputedFn precomputed;
  } cases[] = {
      {Metric::L2, l2_distance_squared(a, b), L2::distance, L2::distance_precomputed},
      {Metric::Cosine, cosine_distance(a, b), Cosine::distance, Cosine::distance_precomputed},
      {Metric::InnerProduct, -dot_product(a, b), NegDot::distance,
       NegDot::distance_precomputed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric.name());
    const uint32_t expected = bits(c.expected);
    EXPECT_EQ(bits(c.metric.distance_for_comparison(a, b)), expected);
    EXPECT_EQ(bits(c.metric.distance_for_comparison_precomputed(a, a_norm, b)), expected);
    EXPECT_EQ(bits(c.distance(a.data(), b.data(), n)), expected);
    EXPECT_EQ(bits(c.precomputed(a.data(), a_norm, b.data(), n)), expected);
  }
  // A large positive dot product is reported as a large negative distance.
  const std::vector<float> big(8, 1000.0f);
  const Metric ip = Metric::InnerProduct;
  // The dot product of eight 1000s is 8 * 1e6 = 8e6; negated for comparison and passed through by
  // comparison_to_actual, it comes back as -8e6.
  EXPECT_EQ(ip.comparison_to_actual(ip.distance_for_comparison(big, big)), -8e6f);
}

}  // namespace
}  // namespace vesk
