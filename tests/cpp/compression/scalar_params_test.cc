// SQ8 encoding, decoding, per-vector values, query preparation and the distance estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compression/scalar_params.h"
#include "distance/kernels.h"

namespace vesk {
namespace {

// Comparing bit patterns demands identical floats, telling -0.0 from 0.0, where EXPECT_EQ on
// floats would not.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// A fixed seed gives the same values in [-1, 1) on every run, so training and queries are
// reproducible.
std::vector<float> uniform_values(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = unit(rng);
  return v;
}

// Parameters trained on 300 random vectors in [-1, 1], returned with those vectors.
struct TrainedData {
  size_t dimensions;
  std::vector<float> vectors;
  ScalarParams params;

  explicit TrainedData(size_t d)
      : dimensions(d),
        vectors(uniform_values(300 * d, 11)),
        params(*ScalarParams::train_with_percentiles(vectors, d)) {}

  // Row i of the flat row-major buffer, dimensions floats long.
  std::span<const float> vector(size_t i) const {
    return {vectors.data() + i * dimensions, dimensions};
  }
};

uint8_t encode_one(const ScalarParams& params, float x) {
  uint8_t code = 0;
  params.encode({&x, 1}, {&code, 1});
  return code;
}

TEST(ScalarParamsTest, EncodingRoundsHalvesAwayFromZeroAndClamps) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // With scale 1 and offset 0 the code is x itself, rounded half away from zero and clamped to
  // 0..255, so negative values, -inf and NaN all give 0 and anything from 254.5 up gives 255.
  const ScalarParams unit{1, 1.0f, 0.0f};
  const struct {
    float x;
    uint8_t code;
  } cases[] = {
      {0.0f, 0},   {0.49999997f, 0}, {0.5f, 1},   {1.5f, 2},          {2.5f, 3},
      {126.5f, 127}, {253.5f, 254},  {254.5f, 255}, {255.4f, 255},    {300.0f, 255},
      {-0.5f, 0},  {-3.0f, 0},       {kInf, 255}, {-kInf, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_one(unit, c.x), c.code) << c.x;
  // With an offset and a scale: t = (x - offset) * (1 / scale).
  const ScalarParams shifted{1, 0.5f, -1.0f};
  EXPECT_EQ(encode_one(shifted, -0.75f), 1);   // t = 0.5
  EXPECT_EQ(encode_one(shifted, -1.25f), 0);   // t = -0.5
  EXPECT_EQ(encode_one(shifted, 0.25f), 3);    // t = 2.5
}

TEST(ScalarParamsTest, DecodingRoundTripsWithinHalfAStep) {
  const TrainedData data(64);
  const ScalarParams& p = data.params;
  // hi is the value of code 255, and values outside [offset, hi] saturate to code 0 or 255, so
  // their error has no bound and they are skipped below.
  const float hi = p.offset + 255 * p.scale;
  for (size_t i = 0; i < 300; ++i) {
    const std::vector<float> decoded = p.dequantize(p.quantize(data.vector(i)).data);
    for (size_t k = 0; k < data.dimensions; ++k) {
      const float x = data.vector(i)[k];
      if (x < p.offset || x > hi) continue;  // saturated outliers
      // Half a step of scale, with 0.1% slack for float rounding.
      EXPECT_LE(std::abs(decoded[k] - x), 0.5f * p.scale * 1.001f) << x;
    }
  }
  // Decoding is exactly offset + code * scale, for example offset + 128 * scale for code 128.
  for (int code : {0, 1, 128, 255}) {
    EXPECT_EQ(p.dequantize(std::vector<uint8_t>{static_cast<uint8_t>(code)})[0],
              p.offset + static_cast<float>(code) * p.scale);
  }
}

TEST(ScalarParamsTest, QuantizedVectorAndQueryPrep) {
  const TrainedData data(37);
  const std::span<const float> v = data.vector(3);
  const QuantizedVector q = data.params.quantize(v);
  std::vector<uint8_t> codes(data.dimensions);
  data.params.encode(v, codes);
  // quantize must give the same codes as encode.
  EXPECT_EQ(q.data, codes);
  int32_t sum = 0;
  // -0.0 plus any x is exactly x, so starting there and adding in order reproduces a plain
  // sequential float sum bit for bit; the norm is taken over the decoded values, not the
  // originals.
  float norm = -0.0f;  // left to right, each square rounded
  for (uint8_t c : codes) {
    sum += c;
    const float value = data.params.offset + c * data.params.scale;
    norm = norm + value * value;
  }
  EXPECT_EQ(q.sum, sum);
  EXPECT_EQ(bits(q.norm_sq), bits(norm));

  const QueryPrep prep = data.params.prepare_query(v);
  EXPECT_EQ(prep.quantized, codes);
  EXPECT_EQ(prep.sum, sum);
  // The query's norm is of the unquantized values, through the blocked kernel.
  EXPECT_EQ(bits(prep.norm_sq), bits(norm_squared(v)));
}

// The estimate written out step by step, with a 64-bit code dot product.
float reference_distance(const ScalarParams& p, const QueryPrep& prep,
                         const QuantizedVector& v) {
  uint64_t dot = 0;
  for (size_t i = 0; i < p.dimensions; ++i) dot += uint64_t{prep.quantized[i]} * v.data[i];
  // Each value decodes as offset + scale * code, so the dot product of two decoded vectors expands
  // to d * offset^2 + scale * offset * (sum_q + sum_v) + scale^2 * (codes_q . codes_v), and the
  // distance is norm_q + norm_v - 2 * dot; the operations stay in this order because the test
  // compares bits.
  const float scale_squared = p.scale * p.scale;
  const float scale_offset = p.scale * p.offset;
  const float cross = scale_squared * static_cast<float>(dot) +
                      scale_offset * static_cast<float>(prep.sum + v.sum);
  const float offset_squared = p.offset * p.offset;
  const float total = offset_squared * static_cast<float>(p.dimensions) + cross;
  const float norms = prep.norm_sq + v.norm_sq;
  return norms - (total + total);
}

TEST(ScalarParamsTest, DistanceFollowsTheStatedArithmetic) {
  // The kernel must reproduce the reference bit for bit at every dimension, not just
  // approximately.
  for (size_t d : {1, 7, 64, 100, 768}) {
    SCOPED_TRACE(d);
    const TrainedData data(d);
    for (uint32_t seed = 0; seed < 5; ++seed) {
      const QueryPrep prep = data.params.prepare_query(uniform_values(d, 100 + seed));
      for (size_t i = 0; i < 10; ++i) {
        const QuantizedVector v = data.params.quantize(data.vector(i));
        EXPECT_EQ(bits(data.params.distance_sq8(prep, v.data, v.norm_sq, v.sum)),
                  bits(reference_distance(data.params, prep, v)));
      }
    }
  }
}

TEST(ScalarParamsTest, DistanceOnExtremeCodesAtTheLargestDimension) {
  constexpr size_t kMax = ScalarParams::kMaxDimensions;
  // With scale 0.01 and offset -1, code 255 decodes to 1.55, so -5 encodes as 0 and 5 as 255 in
  // every dimension, giving the largest code sums and code dot product at the largest dimension.
  const ScalarParams p{kMax, 0.01f, -1.0f};
  for (float query_value : {-5.0f, 5.0f}) {      // all codes 0, all 255
    for (float stored_value : {-5.0f, 5.0f}) {
      const QueryPrep prep = p.prepare_query(std::vector<float>(kMax, query_value));
      const QuantizedVector v = p.quantize(std::vector<float>(kMax, stored_value));
      EXPECT_EQ(bits(p.distance_sq8(prep, v.data, v.norm_sq, v.sum)),
                bits(reference_distance(p, prep, v)))
          << query_value << " " << stored_value;
    }
  }
}

TEST(ScalarParamsTest, EstimateIsCloseToTheExactDistance) {
  const TrainedData data(128);
  const ScalarParams& p = data.params;
  float worst_relative_error = 0;
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<float> query = uniform_values(data.dimensions, 200 + seed);
    const QueryPrep prep = p.prepare_query(query);
    for (size_t i = 0; i < 300; ++i) {
      const QuantizedVector v = p.quantize(data.vector(i));
      const float exact = l2_distance_squared(query, data.vector(i));
      const float estimate = p.distance_sq8(prep, v.data, v.norm_sq, v.sum);
      worst_relative_error = std::max(worst_relative_error, std::abs(estimate - exact) / exact);
    }
  }
  // For every pair tried, the estimate stays within 1% of the exact squared distance.
  EXPECT_LT(worst_relative_error, 0.01f) << worst_relative_error;
  // A stored vector as the query: close to 0 (distances between the random vectors are about
  // 2d/3 = 85), but not 0, since the query keeps its exact norm.
  const QueryPrep prep = p.prepare_query(data.vector(0));
  const QuantizedVector v = p.quantize(data.vector(0));
  const float self = p.distance_sq8(prep, v.data, v.norm_sq, v.sum);
  // The exact query norm does not cancel the stored vector's quantized norm, which leaves a small
  // residual.
  EXPECT_NE(self, 0.0f);
  EXPECT_LT(std::abs(self), 0.2f);
}

}  // namespace
}  // namespace vesk
