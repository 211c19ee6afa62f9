// Training of SQ8 parameters: percentile ranks, sampling, degenerate ranges and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "compression/scalar_params.h"

namespace vesk {
namespace {

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// 0, 1, ..., count - 1 in a shuffled order, so that training has to sort.
std::vector<float> shuffled_ramp(size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0f);
  std::shuffle(values.begin(), values.end(), std::mt19937(5));
  return values;
}

ScalarParams train(const std::vector<float>& values, size_t dimensions) {
  Result<ScalarParams> params = ScalarParams::train_with_percentiles(values, dimensions);
  EXPECT_TRUE(params.has_value()) << params.error().message();
  return params.value_or(ScalarParams{dimensions, 0.0f, 0.0f});
}

TEST(ScalarTrainingTest, EqualValuesGiveUnitWindow) {
  constexpr size_t kDimensions = 4;
  const std::vector<float> ones(256 * kDimensions, 1.0f);
  const ScalarParams params = train(ones, kDimensions);
  EXPECT_EQ(bits(params.scale), 0x3B808081u);
  EXPECT_EQ(params.offset, 0.5f);
  // The f32 reciprocal of the scale is 254.99998: every code is round(127.49999).
  EXPECT_EQ(1.0f / params.scale, 254.99998f);
  const QuantizedVector q = params.quantize(std::vector<float>(kDimensions, 1.0f));
  EXPECT_EQ(q.data, std::vector<uint8_t>(kDimensions, 127));
  EXPECT_EQ(q.sum, 4 * 127);
  for (float x : params.dequantize(q.data)) EXPECT_EQ(x, 0.5f + 127 * params.scale);
}

TEST(ScalarTrainingTest, PercentileRanksAndSampling) {
  struct Case {
    const char* name;
    std::vector<float> values;
    size_t dimensions;
    float lo;
    float hi;
  };
  // 250,000 values: only even positions are sampled (P = 2); odd ones would drag lo down.
  std::vector<float> strided(250'000);
  for (size_t p = 0; p < strided.size(); ++p) {
    strided[p] = p % 2 == 0 ? static_cast<float>(p / 2) : -1e6f;
  }
  // 100,001 values: P = 1 and only the first 100,000 are sampled, never the last.
  std::vector<float> one_too_many(100'001);
  std::iota(one_too_many.begin(), one_too_many.end() - 1, 0.0f);
  one_too_many.back() = -1e9f;
  const Case cases[] = {
      // 100 * 0.01f rounds to 1.0 in f32 (rank 1), where exact arithmetic would give rank 0.
      {"hundred", shuffled_ramp(100), 10, 1.0f, 99.0f},
      {"thousand", shuffled_ramp(1000), 8, 10.0f, 990.0f},
      // 100,000 * 0.01f is 1000 in f32 (exactly 999.99997...).
      {"sampled", strided, 1000, 1000.0f, 99000.0f},
      {"first_positions", one_too_many, 11, 1000.0f, 99000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScalarParams params = train(c.values, c.dimensions);
    EXPECT_EQ(params.dimensions, c.dimensions);
    EXPECT_EQ(params.offset, c.lo);
    EXPECT_EQ(bits(params.scale), bits((c.hi - c.lo) / 255.0f));
  }
}

TEST(ScalarTrainingTest, ValuesOutsideThePercentilesSaturate) {
  const ScalarParams params = train(shuffled_ramp(100), 10);  // range 1 .. 99
  std::vector<float> v(10, 50.0f);
  v[0] = 0.0f;
  v[1] = 1.0f;
  v[2] = 99.0f;
  v[3] = 1000.0f;
  const QuantizedVector q = params.quantize(v);
  EXPECT_EQ(q.data[0], 0);
  EXPECT_EQ(q.data[1], 0);
  EXPECT_EQ(q.data[2], 255);
  EXPECT_EQ(q.data[3], 255);
}

TEST(ScalarTrainingTest, NarrowRanges) {
  struct Case {
    float low_value;
    bool degenerate;
  };
  // Half the values at x, half at the next float above: the range is one ulp of x, below
  // 1e-7 at 0.5 and above it at 1.0.
  for (const Case c : {Case{0.5f, true}, Case{1.0f, false}}) {
    SCOPED_TRACE(c.low_value);
    const float high_value = std::nextafter(c.low_value, 2.0f);
    std::vector<float> values(100, c.low_value);
    std::fill(values.begin() + 50, values.end(), high_value);
    const ScalarParams params = train(values, 4);
    if (c.degenerate) {
      EXPECT_EQ(params.offset, c.low_value - 0.5f);
      EXPECT_EQ(bits(params.scale), 0x3B808081u);
    } else {
      EXPECT_EQ(params.offset, c.low_value);
      EXPECT_EQ(params.scale, (high_value - c.low_value) / 255.0f);
    }
  }
}

TEST(ScalarTrainingTest, NaNValuesSortLast) {
  std::vector<float> values = shuffled_ramp(1000);
  for (float& x : values) {
    if (x >= 995.0f) x = std::numeric_limits<float>::quiet_NaN();
  }
  const ScalarParams params = train(values, 10);
  EXPECT_EQ(params.offset, 10.0f);
  EXPECT_EQ(params.scale, 980.0f / 255.0f);
}

TEST(ScalarTrainingTest, ZeroDimensionsTrainTheUnitWindow) {
  const ScalarParams params = train({}, 0);
  EXPECT_EQ(params.offset, -0.5f);
  EXPECT_EQ(bits(params.scale), 0x3B808081u);
}

TEST(ScalarTrainingTest, Failures) {
  struct Case {
    size_t values;
    size_t dimensions;
    const char* error;  // nullptr: trains
  };
  const Case cases[] = {
      {0, 4, "Need at least one vector to train"},
      {3, 4, "Need at least one vector to train"},
      {6, 4, "All vectors must have same dimensions"},
      {1, 0, "All vectors must have same dimensions"},
      {65'536, 65'536, "SQ8 quantization supports at most 65,535 dimensions"},
      {65'535, 65'535, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.values << " values, d=" << c.dimensions);
    const std::vector<float> values = shuffled_ramp(c.values);
    const Result<ScalarParams> params = ScalarParams::train_with_percentiles(values, c.dimensions);
    if (c.error == nullptr) {
      EXPECT_TRUE(params.has_value());
    } else {
      ASSERT_FALSE(params.has_value());
      EXPECT_EQ(params.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk
