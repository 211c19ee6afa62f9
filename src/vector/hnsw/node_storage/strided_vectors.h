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
  // Hints the processor to load the cache lines holding vector n, at most `max_lines` of them.
  // The lines are counted from the one holding the first byte: a vector that does not start on
  // a line boundary (as inside node records) spans one line more than its size suggests, and a
  // line left out is a miss at the end of the distance.
  void prefetch(uint32_t n, size_t max_lines) const {
    constexpr uintptr_t kLine = 64;
    const auto start = reinterpret_cast<uintptr_t>(base + size_t{n} * stride);
    const size_t bytes = dimensions * (sq8 ? sizeof(uint8_t) : sizeof(float));
    if (bytes == 0) return;
    const uintptr_t last = (start + bytes - 1) & ~(kLine - 1);
    uintptr_t line = start & ~(kLine - 1);
    for (size_t lines = 0; line <= last && lines < max_lines; line += kLine, ++lines) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
};

}  // namespace vesk
