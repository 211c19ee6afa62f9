// MultiVectorConfig: how a multi-vector store encodes a document's token vectors into one
// fixed-dimensional vector. Fixed when the store is created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk {

struct MultiVectorConfig {
  uint8_t repetitions = 8;        // independent hashing repetitions (encoding blocks)
  uint8_t partition_bits = 4;     // 2^bits partitions per repetition
  uint64_t seed = 42;             // seed of the random matrices
  std::optional<uint8_t> d_proj = 16;  // projected token dimension; absent = no projection
  std::optional<uint8_t> pool_factor;  // token pooling factor; absent = no pooling
  std::optional<size_t> max_tokens;    // bound on a stored document's tokens; absent = none

  friend bool operator==(const MultiVectorConfig&, const MultiVectorConfig&) = default;

  // Floats per encoding: repetitions * 2^partition_bits * (d_proj, or token_dim without
  // projection). Only meaningful for configurations MuveraEncoder::create accepted, which
  // checks that this product fits.
  size_t encoded_dimension(size_t token_dim) const {
    return size_t{repetitions} * (size_t{1} << partition_bits) * d_proj.value_or(token_dim);
  }
};

}  // namespace vesk
