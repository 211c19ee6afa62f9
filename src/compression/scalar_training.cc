// Training of the SQ8 parameters from a sample of the values of the first vectors.
#include <algorithm>
#include <vector>

#include "common/float_order.h"
#include "compression/scalar_params.h"

namespace vesk {
namespace {

// Ranges narrower than this are treated as a single value.
constexpr float kMinRange = 1e-7f;

// Every value when there are at most kMaxTrainingSamples, otherwise the values at positions
// 0, P, 2P, ... with P = total / kMaxTrainingSamples, the first kMaxTrainingSamples of them.
std::vector<float> sample_values(std::span<const float> values) {
  constexpr size_t kLimit = ScalarParams::kMaxTrainingSamples;
  if (values.size() <= kLimit) return {values.begin(), values.end()};
  const size_t step = values.size() / kLimit;
  std::vector<float> sample(kLimit);
  for (size_t k = 0; k < kLimit; ++k) sample[k] = values[k * step];
  return sample;
}

// The value of `sorted` at rank trunc(g * fraction), with the product formed in f32.
float percentile(const std::vector<float>& sorted, float fraction) {
  if (sorted.empty()) return 0.0f;
  const size_t g = sorted.size();
  const auto rank = static_cast<size_t>(static_cast<float>(g) * fraction);
  return sorted[std::min(g - 1, rank)];
}

}  // namespace

Result<ScalarParams> ScalarParams::train_with_percentiles(std::span<const float> vectors,
                                                          size_t dimensions) {
  if (vectors.size() < dimensions) {
    return Fail(ErrorCode::InvalidArgument, "Need at least one vector to train");
  }
  if (dimensions == 0 ? !vectors.empty() : vectors.size() % dimensions != 0) {
    return Fail(ErrorCode::InvalidArgument, "All vectors must have same dimensions");
  }
  if (dimensions > kMaxDimensions) {
    return Fail(ErrorCode::InvalidArgument, "SQ8 quantization supports at most 65,535 dimensions");
  }
  std::vector<float> sample = sample_values(vectors);
  // The total order keeps the sort well defined when a value is NaN (NaN sorts to the end,
  // a negative NaN to the front).
  std::ranges::sort(sample, total_order_less);
  // Without any value (zero dimensions) the range is the degenerate one around 0.
  const float lo = percentile(sample, 0.01f);
  const float hi = percentile(sample, 0.99f);
  if (hi - lo < kMinRange) return ScalarParams{dimensions, 1.0f / 255.0f, lo - 0.5f};
  return ScalarParams{dimensions, (hi - lo) / 255.0f, lo};
}

}  // namespace vesk
