#include "compression/scalar_params.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "compression/sq8_dot.h"
#include "distance/kernels.h"

namespace vesk {

void ScalarParams::encode(std::span<const float> vector, std::span<uint8_t> codes) const {
  assert(vector.size() == dimensions && codes.size() == dimensions);
  // One reciprocal for the whole vector: codes are defined by this product, not by a division.
  const float inverse_scale = 1.0f / scale;
  for (size_t i = 0; i < vector.size(); ++i) {
    const float t = (vector[i] - offset) * inverse_scale;
    // The comparison is false for NaN, which therefore encodes like values below the range.
    const float clamped = t > 0.0f ? std::min(t, 255.0f) : 0.0f;
    codes[i] = static_cast<uint8_t>(std::round(clamped));  // halves away from zero
  }
}

QuantizedVector ScalarParams::quantize(std::span<const float> vector) const {
  QuantizedVector quantized{std::vector<uint8_t>(dimensions), 0, 0.0f};
  encode(vector, quantized.data);
  quantized.sum = code_sum(quantized.data);
  quantized.norm_sq = dequantized_norm_squared(quantized.data);
  return quantized;
}

std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> values(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) values[i] = decode(codes[i]);
  return values;
}

float ScalarParams::dequantized_norm_squared(std::span<const uint8_t> codes) const {
  float norm = -0.0f;
  for (uint8_t code : codes) {
    const float value = decode(code);
    norm += value * value;
  }
  return norm;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep{std::vector<uint8_t>(dimensions), norm_squared(query), 0};
  encode(query, prep.quantized);
  prep.sum = code_sum(prep.quantized);
  return prep;
}

float ScalarParams::distance_sq8(const QueryPrep& prep, std::span<const uint8_t> codes,
                                 float norm_sq, int32_t code_sum) const {
  assert(prep.quantized.size() == dimensions && codes.size() == dimensions);
  const uint32_t dot = sq8_dot(prep.quantized.data(), codes.data(), dimensions);
  // Formed in 32 bits before the conversion; both sums are at most 65,535 * 255, and wrapping
  // keeps corrupt stored sums from overflowing a signed addition.
  const auto sums =
      static_cast<int32_t>(static_cast<uint32_t>(prep.sum) + static_cast<uint32_t>(code_sum));
  const float cross =
      (scale * scale) * static_cast<float>(dot) + (scale * offset) * static_cast<float>(sums);
  const float total = (offset * offset) * static_cast<float>(dimensions) + cross;
  return (prep.norm_sq + norm_sq) - (total + total);
}

int32_t code_sum(std::span<const uint8_t> codes) {
  uint32_t sum = 0;
  for (uint8_t code : codes) sum += code;
  return static_cast<int32_t>(sum);
}

}  // namespace vesk
