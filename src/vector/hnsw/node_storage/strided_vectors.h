// StridedVectors: a read-only view of `count` vectors of `dimensions` components placed
// `stride` bytes apart - the vectors inside node records, or a plain packed array. Layer search
// and neighbour selection read vectors only through this view, so they run unchanged over a
// graph's records and over a builder's input.
//
// The components are f32 values, unless `sq8` is set: then they are the one-byte codes of that
// trained SQ8 storage, at() must not be used, and distances go through the storage's quantizer
// (query_distance.h, node_distance.h).
//
// `norms_squared`, when set, holds norm_squared() of every f32 vector (count values); cosine
// distances then read the norms instead of recomputing them (same numbers, a third of the work).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

class NodeStorage;

struct StridedVectors {
  const std::byte* base = nullptr;
  size_t stride = 0;
  size_t dimensions = 0;
  size_t count = 0;
  const NodeStorage* sq8 = nullptr;
  const float* norms_squared = nullptr;

  // Vector n as f32 values; n must be below count and the view must not be SQ8.
  const float* at(uint32_t n) const {
    return reinterpret_cast<const float*>(base + size_t{n} * stride);
  }
  // Hints the processor to load vector n, at most `max_lines` cache lines of it.
  void prefetch(uint32_t n, size_t max_lines) const {
    const std::byte* start = base + size_t{n} * stride;
    const size_t bytes = dimensions * (sq8 ? sizeof(uint8_t) : sizeof(float));
    for (size_t offset = 0, line = 0; offset < bytes && line < max_lines; offset += 64, ++line) {
      __builtin_prefetch(start + offset);
    }
  }
};

}  // namespace vesk
