// The IEEE 754 total order on floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
//
// It is the one order in which distances are ranked, in graph search as in exhaustive scans and
// in the merging of result lists: ascending, -0 before +0, and a NaN (a cosine distance to a
// zero vector is the positive quiet NaN) after every number.
#pragma once

#include <bit>
#include <cstdint>

namespace vesk {

// A key whose signed integer order is the total order of the floats.
inline int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  // Negative floats order backwards by magnitude: flip their magnitude bits.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

inline bool total_order_less(float a, float b) {
  // Distinct numbers decide by the float comparison, cheaper and by far the common case; only
  // equal floats (so -0 against +0) and NaN need the keys.
  if (a < b) return true;
  if (b < a) return false;
  return total_order_key(a) < total_order_key(b);
}

}  // namespace vesk
