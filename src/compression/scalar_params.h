// SQ8 scalar quantization: one unsigned byte per vector component, with one scale and one
// offset shared by every component of every vector of a graph.
//
// A code c stands for the value offset + c * scale. Parameters are trained once from the first
// vectors of a graph (train_with_percentiles) and never change afterwards, so codes, the
// per-vector auxiliary values (code sum, squared norm of the decoded vector) and distances stay
// comparable for the graph's whole life.
//
// distance_sq8 estimates the squared Euclidean distance between a query and a decoded vector as
//   |q|^2 + |v|^2 - 2 * (scale^2 * (cq . cv) + scale * offset * (sum cq + sum cv)
//                        + offset^2 * d),
// where cq, cv are the codes, |q|^2 is the exact squared norm of the unquantized query and
// |v|^2 the squared norm of the decoded vector. The code dot product is exact integer
// arithmetic (sq8_dot.h); the float steps are single f32 operations in a fixed order, so every
// caller computes bit-identical estimates.
//
// All inputs hold `dimensions` values (a precondition callers check). Non-finite inputs never
// cause undefined behaviour: NaN and values below the range encode to 0, values above it to 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vesk {

// Codes of a vector with the auxiliary values stored beside them per node.
struct QuantizedVector {
  std::vector<uint8_t> data;
  int32_t sum;    // sum of the codes
  float norm_sq;  // squared norm of the decoded vector, see dequantized_norm_squared
};

// A query prepared once per search for distance_sq8.
struct QueryPrep {
  std::vector<uint8_t> quantized;  // the query's codes
  float norm_sq;                   // norm_squared of the unquantized query
  int32_t sum;                     // sum of the codes
};

struct ScalarParams {
  // The largest dimension: the code dot product of two vectors, at most d * 255 * 255, must fit
  // an unsigned 32-bit integer.
  static constexpr size_t kMaxDimensions = 65'535;
  // Training samples at most this many values, whatever the number of vectors.
  static constexpr size_t kMaxTrainingSamples = 100'000;

  size_t dimensions;
  float scale;
  float offset;

  // Trains from `vectors`, vectors of `dimensions` values laid out one after another. The range
  // runs from the 1st to the 99th percentile of (a sample of) all values; a range narrower
  // than 1e-7 becomes a window of width 1 starting half a unit below it. Fails with
  // "Need at least one vector to train", "All vectors must have same dimensions" (the values
  // do not form whole vectors) or "SQ8 quantization supports at most 65,535 dimensions".
  static Result<ScalarParams> train_with_percentiles(std::span<const float> vectors,
                                                     size_t dimensions);

  // Writes the code of each value of `vector` into `codes` (both of length dimensions):
  // (x - offset) / scale clamped to [0, 255], rounded half away from zero.
  void encode(std::span<const float> vector, std::span<uint8_t> codes) const;
  // The codes with their sum and the squared norm of the decoded vector.
  QuantizedVector quantize(std::span<const float> vector) const;

  float decode(uint8_t code) const { return offset + code * scale; }
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
  // Sum of the squares of the decoded values, added left to right from -0.0.
  float dequantized_norm_squared(std::span<const uint8_t> codes) const;

  QueryPrep prepare_query(std::span<const float> query) const;

  // Estimated squared Euclidean distance between the prepared query and the vector with
  // `codes`, whose code sum and decoded squared norm are `code_sum` and `norm_sq` (as stored
  // per node from quantize).
  float distance_sq8(const QueryPrep& prep, std::span<const uint8_t> codes, float norm_sq,
                     int32_t code_sum) const;
};

// Sum of the codes; exact for every vector of at most kMaxDimensions codes.
int32_t code_sum(std::span<const uint8_t> codes);

}  // namespace vesk
