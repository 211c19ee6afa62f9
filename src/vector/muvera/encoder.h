// MuveraEncoder: turns a set of token vectors into one fixed-dimensional encoding (FDE) whose
// inner product with another set's encoding approximates their MaxSim score.
//
// Per repetition r, every token is (optionally) projected to proj_dim values, hashed to one of
// 2^partition_bits partitions by the signs of its dot products with partition_bits random
// hyperplanes (Gray-coded, plane 0 the most significant bit), and added into that partition's
// proj_dim values; documents then average each non-empty partition, queries keep the sums.
// The repetitions' blocks are concatenated: fde_dim = repetitions * 2^partition_bits * proj_dim.
//
// The random matrices come from RandomStream/standard_normal and are fully determined by the
// configuration, the token dimension and the seed: persistent stores keep only those and rebuild
// identical matrices on open. The projection draws from seed + 1,000,000, repetition r's
// hyperplanes from seed + r (wrapping). The encoder is immutable and safe to share across
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "vector/muvera/multi_vector_config.h"
#include "vector/muvera/token_spans.h"

namespace vesk {

enum class AggMode : uint8_t { Sum = 0, Average = 1 };

// rows x cols standard normal f32 values, row-major, drawn in order from the stream of `seed`.
std::vector<float> gaussian_matrix(size_t rows, size_t cols, uint64_t seed);

// The d_proj x token_dim projection: gaussian_matrix(d_proj, token_dim, seed + 1,000,000) with
// every value multiplied in f32 by 1 / sqrt(d_proj) (computed in f32).
std::vector<float> projection_matrix(size_t d_proj, size_t token_dim, uint64_t seed);

// The partition of a hash code: its Gray code, code ^ (code >> 1).
inline uint32_t simhash_gray_code(uint32_t code) { return code ^ (code >> 1); }

class MuveraEncoder {
 public:
  // Largest accepted fde_dim: an encoding is one record vector and must stay allocatable.
  static constexpr size_t kMaxEncodedDimension = size_t{1} << 24;

  // Fails with "d_proj ({d_proj}) cannot exceed token_dim ({token_dim})", or when the encoding
  // would hold no floats or more than kMaxEncodedDimension.
  static Result<MuveraEncoder> create(size_t token_dim, const MultiVectorConfig& config);

  // The FDE of `tokens` (each of token_dim values, which callers check): fde_dim floats, all
  // zero for an empty set.
  std::vector<float> encode(std::span<const TokenSpan> tokens, AggMode mode) const;
  std::vector<float> encode_query(std::span<const TokenSpan> tokens) const {
    return encode(tokens, AggMode::Sum);
  }
  std::vector<float> encode_document(std::span<const TokenSpan> tokens) const {
    return encode(tokens, AggMode::Average);
  }

  // Partition (Gray-coded sign pattern) of the projected token `p` in repetition `r`.
  uint32_t partition_of(size_t r, TokenSpan p) const;

  const MultiVectorConfig& config() const { return config_; }
  size_t fde_dimension() const { return fde_dim_; }
  size_t token_dimension() const { return token_dim_; }
  size_t projected_dimension() const { return proj_dim_; }
  // Plane b of repetition r: proj_dim values.
  TokenSpan hyperplane(size_t r, size_t b) const;
  // The d_proj x token_dim projection, row-major; empty without projection.
  std::span<const float> projection() const { return projection_; }

 private:
  MuveraEncoder() = default;

  // `token` projected to proj_dim values, written into `out`.
  void project(TokenSpan token, std::span<float> out) const;

  MultiVectorConfig config_;
  size_t token_dim_ = 0;
  size_t proj_dim_ = 0;
  size_t fde_dim_ = 0;
  std::vector<float> hyperplanes_;  // repetitions x partition_bits x proj_dim, row-major
  std::vector<float> projection_;   // d_proj x token_dim when projecting, else empty
};

}  // namespace vesk
