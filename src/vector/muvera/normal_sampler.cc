#include "vector/muvera/normal_sampler.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace vesk {

namespace {

constexpr uint64_t kMantissaBits = 52;

// The f64 with the exponent of 2^exponent and the top 52 bits of `bits` as its mantissa.
double with_exponent(uint64_t bits, int exponent) {
  const uint64_t biased = static_cast<uint64_t>(1023 + exponent) << kMantissaBits;
  return std::bit_cast<double>(biased | (bits >> 12));
}

// A uniform value in the open interval (0, 1).
double open_uniform(RandomStream& stream) {
  return with_exponent(stream.next_u64(), 0) - (1.0 - 0x1p-53);
}

// A uniform value in [0, 1).
double half_open_uniform(RandomStream& stream) {
  return static_cast<double>(stream.next_u64() >> 11) * 0x1p-53;
}

ZigguratTables build_tables() {
  ZigguratTables t;
  const double r = ZigguratTables::kR;
  const double v = ZigguratTables::kV;
  t.x[0] = v / std::exp(-r * r / 2);
  t.x[1] = r;
  for (int i = 2; i < 256; ++i) {
    const double prev = t.x[i - 1];
    t.x[i] = std::sqrt(-2 * std::log(v / prev + std::exp(-prev * prev / 2)));
  }
  t.x[256] = 0;
  for (int i = 0; i < 257; ++i) t.f[i] = std::exp(-t.x[i] * t.x[i] / 2);
  // Fixed values of the stored format, one unit in the last place off the formula.
  t.f[3] = 0x1.08a1f03b0d9d7p-8;
  t.f[94] = 0x1.a6b7e0b1996dfp-3;
  return t;
}

// The tail beyond R, taken when the bottom layer's rectangle rejects.
double tail(RandomStream& stream, double u) {
  const double r = ZigguratTables::kR;
  double t;
  double y;
  do {
    t = std::log(open_uniform(stream)) / r;
    y = std::log(open_uniform(stream));
  } while (-2 * y < t * t);
  return u < 0 ? t - r : r - t;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

double standard_normal(RandomStream& stream) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    const uint64_t bits = stream.next_u64();
    const size_t i = bits & 0xFF;
    const double u = with_exponent(bits, 1) - 3.0;
    const double x = u * t.x[i];
    if (std::abs(x) < t.x[i + 1]) return x;
    if (i == 0) return tail(stream, u);
    const double w = half_open_uniform(stream);
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < std::exp(x * x * -0.5)) return x;
  }
}

}  // namespace vesk
