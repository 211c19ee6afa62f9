// StridedVectors: a read-only view of `count` f32 vectors of `dimensions` components placed
// `stride` bytes apart - the vectors inside node records, or a plain packed array. Layer search
// and neighbour selection read vectors only through this view, so they run unchanged over a
// graph's records and over a builder's input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

struct StridedVectors {
  const std::byte* base = nullptr;
  size_t stride = 0;
  size_t dimensions = 0;
  size_t count = 0;

  // Vector n; n must be below count.
  const float* at(uint32_t n) const {
    return reinterpret_cast<const float*>(base + size_t{n} * stride);
  }
  // Hints the processor to load vector n, at most `max_lines` cache lines of it.
  void prefetch(uint32_t n, size_t max_lines) const {
    const std::byte* start = base + size_t{n} * stride;
    const size_t bytes = dimensions * sizeof(float);
    for (size_t offset = 0, line = 0; offset < bytes && line < max_lines; offset += 64, ++line) {
      __builtin_prefetch(start + offset);
    }
  }
};

}  // namespace vesk
