/*
 * Builds an encoder from a token dimension and a configuration, then turns token sets into
 * fixed-length encodings. create checks the sizes and fills the optional projection and each
 * repetition's hyperplanes from seeded normal draws. encode projects every token once, finds its
 * partition per repetition through partition_of and hyperplane, and adds it into that repetition's
 * block. The matrices are only read after create.
 */
#include "vector/muvera/encoder.h"

#include <algorithm>
#include <cmath>

#include "common/str_cat.h"
#include "distance/kernels.h"
#include "vector/muvera/normal_sampler.h"

namespace vesk {

namespace {

constexpr uint64_t kProjectionSeedOffset = 1'000'000;

// repetitions * 2^partition_bits * proj_dim, or 0 when it exceeds kMaxEncodedDimension.
size_t bounded_encoded_dimension(const MultiVectorConfig& config, size_t proj_dim) {
  constexpr size_t kMax = MuveraEncoder::kMaxEncodedDimension;
  // partition_of packs the sign bits into a uint32_t code, so 32 or more bits are refused.
  if (config.partition_bits >= 32) return 0;
  const size_t partitions = size_t{1} << config.partition_bits;
  size_t fde_dim = 0;
  // Both products are overflow-checked, so a huge configuration is refused rather than wrapping to
  // a small size; zero repetitions or a zero proj_dim also give 0. Example: 16 partitions * 8 * 10
  // repetitions = 1280.
  if (__builtin_mul_overflow(partitions, proj_dim, &fde_dim) ||
      __builtin_mul_overflow(fde_dim, size_t{config.repetitions}, &fde_dim) || fde_dim > kMax) {
    return 0;
  }
  return fde_dim;
}

}  // namespace

std::vector<float> gaussian_matrix(size_t rows, size_t cols, uint64_t seed) {
  RandomStream stream(seed);
  std::vector<float> values(rows * cols);
  for (float& v : values) v = standard_normal_f32(stream);
  return values;
}

std::vector<float> projection_matrix(size_t d_proj, size_t token_dim, uint64_t seed) {
  std::vector<float> values = gaussian_matrix(d_proj, token_dim, seed + kProjectionSeedOffset);
  // For example, d_proj 16 gives a scale of 0.25.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_proj));
  for (float& v : values) v *= scale;
  return values;
}

Result<MuveraEncoder> MuveraEncoder::create(size_t token_dim, const MultiVectorConfig& config) {
  if (config.d_proj && *config.d_proj > token_dim) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("d_proj (", *config.d_proj, ") cannot exceed token_dim (", token_dim, ")"));
  }
  MuveraEncoder encoder;
  encoder.config_ = config;
  encoder.token_dim_ = token_dim;
  // Without d_proj, tokens are hashed as given and projection_ stays empty.
  encoder.proj_dim_ = config.d_proj.value_or(token_dim);
  encoder.fde_dim_ = bounded_encoded_dimension(config, encoder.proj_dim_);
  if (encoder.fde_dim_ == 0) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat("Multi-vector encoding must hold between 1 and ", kMaxEncodedDimension,
                        " floats (repetitions ", config.repetitions, ", partition_bits ",
                        config.partition_bits, ", projected size ", encoder.proj_dim_, ")"));
  }
  if (config.d_proj) {
    encoder.projection_ = projection_matrix(*config.d_proj, token_dim, config.seed);
  }
  const size_t plane_values = config.partition_bits * encoder.proj_dim_;
  encoder.hyperplanes_.reserve(config.repetitions * plane_values);
  for (size_t r = 0; r < config.repetitions; ++r) {
    const std::vector<float> planes =
        gaussian_matrix(config.partition_bits, encoder.proj_dim_, config.seed + r);
    encoder.hyperplanes_.insert(encoder.hyperplanes_.end(), planes.begin(), planes.end());
  }
  return encoder;
}

TokenSpan MuveraEncoder::hyperplane(size_t r, size_t b) const {
  // With partition_bits 3 and proj_dim 8, plane 1 of repetition 2 starts at (2 * 3 + 1) * 8 = 56.
  return TokenSpan(hyperplanes_).subspan((r * config_.partition_bits + b) * proj_dim_, proj_dim_);
}

void MuveraEncoder::project(TokenSpan token, std::span<float> out) const {
  for (size_t i = 0; i < proj_dim_; ++i) {
    out[i] = dot_product(projection_.data() + i * token_dim_, token.data(), token_dim_);
  }
}

uint32_t MuveraEncoder::partition_of(size_t r, TokenSpan p) const {
  // Plane 0's bit is shifted furthest, so it ends most significant: signs +, -, + give 0b101 = 5,
  // which Gray-codes to 5 ^ 2 = 7.
  uint32_t code = 0;
  for (size_t b = 0; b < config_.partition_bits; ++b) {
    // A zero or NaN dot product gives a 0 bit.
    code = (code << 1) | (dot_product(hyperplane(r, b), p) > 0.0f ? 1u : 0u);
  }
  return simhash_gray_code(code);
}

std::vector<float> MuveraEncoder::encode(std::span<const TokenSpan> tokens, AggMode mode) const {
  std::vector<float> fde(fde_dim_, 0.0f);
  if (tokens.empty()) return fde;

  // Every repetition hashes the same projected tokens: project each token once.
  std::vector<float> projected_values;
  // These start as spans over the caller's tokens and are repointed into projected_values when
  // projecting; that buffer is sized once, so the spans stay valid.
  TokenSpans projected(tokens.begin(), tokens.end());
  if (!projection_.empty()) {
    projected_values.resize(tokens.size() * proj_dim_);
    for (size_t t = 0; t < tokens.size(); ++t) {
      const std::span<float> out(projected_values.data() + t * proj_dim_, proj_dim_);
      project(tokens[t], out);
      projected[t] = out;
    }
  }

  const size_t partitions = size_t{1} << config_.partition_bits;
  const size_t block_len = partitions * proj_dim_;
  std::vector<uint32_t> counts(partitions);
  for (size_t r = 0; r < config_.repetitions; ++r) {
    // Partition c of repetition r starts at r * block_len + c * proj_dim.
    float* block = fde.data() + r * block_len;
    std::fill(counts.begin(), counts.end(), 0);
    for (const TokenSpan p : projected) {
      const uint32_t partition = partition_of(r, p);
      float* target = block + partition * proj_dim_;
      for (size_t i = 0; i < proj_dim_; ++i) target[i] += p[i];
      ++counts[partition];
    }
    // Documents divide each non-empty partition by its token count, e.g. three tokens summing to
    // 6.0 in one value give 2.0. Empty partitions stay zero, and counts are reset for each
    // repetition.
    if (mode == AggMode::Sum) continue;
    for (size_t c = 0; c < partitions; ++c) {
      if (counts[c] == 0) continue;
      const float inverse = 1.0f / static_cast<float>(counts[c]);
      for (size_t i = 0; i < proj_dim_; ++i) block[c * proj_dim_ + i] *= inverse;
    }
  }
  return fde;
}

}  // namespace vesk
