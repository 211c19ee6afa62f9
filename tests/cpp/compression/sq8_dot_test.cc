// Every SQ8 dot-product variant against a 64-bit reference, reduced modulo 2^32.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "compression/sq8_dot.h"
#include "compression/sq8_dot_variants.h"

namespace vesk {
namespace {

uint32_t reference_dot(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += uint64_t{a[i]} * b[i];
  return static_cast<uint32_t>(sum);
}

std::vector<uint8_t> random_codes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(0, 255);
  std::vector<uint8_t> v(n);
  for (uint8_t& c : v) c = static_cast<uint8_t>(code(rng));
  return v;
}

// Checks the dispatched kernel and every supported variant on one input.
void expect_all_variants(const uint8_t* a, const uint8_t* b, size_t n, uint32_t expected) {
  EXPECT_EQ(sq8_dot(a, b, n), expected) << "dispatched";
  for (const SQ8DotVariant& variant : sq8_dot_variants()) {
    if (variant.supported) {
      EXPECT_EQ(variant.dot(a, b, n), expected) << variant.name;
    }
  }
}

TEST(SQ8DotTest, EveryVariantMatchesReferenceOnRandomCodes) {
  constexpr size_t kMaxLength = 300;
  // One byte of slack so the inputs can also start off any alignment.
  const std::vector<uint8_t> a = random_codes(kMaxLength + 1, 1);
  const std::vector<uint8_t> b = random_codes(kMaxLength + 1, 2);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  // Whole and partial double blocks of the widest variant.
  for (size_t n : {127, 128, 129, 191, 192, 193, 255, 256, 300}) lengths.push_back(n);
  for (size_t offset : {0, 1}) {
    for (size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " offset=" << offset);
      const uint8_t* pa = a.data() + offset;
      const uint8_t* pb = b.data() + offset;
      expect_all_variants(pa, pb, n, reference_dot(pa, pb, n));
    }
  }
}

TEST(SQ8DotTest, ExtremeCodes) {
  // 65,535 codes of 255 give the largest exact dot product, just below 2^32; 70,000 wrap.
  for (size_t n : {1, 63, 64, 65, 768, 65'535, 70'000}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const std::vector<uint8_t> zeros(n, 0);
    const std::vector<uint8_t> full(n, 255);
    const auto full_dot = static_cast<uint32_t>(uint64_t{n} * 255 * 255);
    expect_all_variants(zeros.data(), zeros.data(), n, 0);
    expect_all_variants(zeros.data(), full.data(), n, 0);
    expect_all_variants(full.data(), zeros.data(), n, 0);
    expect_all_variants(full.data(), full.data(), n, full_dot);
  }
}

TEST(SQ8DotTest, PortableVariantIsLastAndAlwaysSupported) {
  ASSERT_FALSE(sq8_dot_variants().empty());
  EXPECT_EQ(sq8_dot_variants().back().name, "portable");
  EXPECT_TRUE(sq8_dot_variants().back().supported);
  EXPECT_TRUE(selected_sq8_dot_variant().supported);
}

}  // namespace
}  // namespace vesk
