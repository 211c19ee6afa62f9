// Encoder construction, matrices and encodings, against a literal per-repetition rendering of
// the encoding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "distance/kernels.h"
#include "token_data.h"
#include "vector/muvera/encoder.h"
#include "vector/muvera/normal_sampler.h"

namespace vesk {
namespace {

using testing::random_tokens;

// Fills only the fields under test. The seed defaults to 42.
MultiVectorConfig config_of(uint8_t repetitions, uint8_t bits, std::optional<uint8_t> d_proj,
                            uint64_t seed = 42) {
  MultiVectorConfig config;
  config.repetitions = repetitions;
  config.partition_bits = bits;
  config.d_proj = d_proj;
  config.seed = seed;
  return config;
}

// A failed create is reported through EXPECT so the output shows its message.
MuveraEncoder make_encoder(size_t token_dim, const MultiVectorConfig& config) {
  auto encoder = MuveraEncoder::create(token_dim, config);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().message();
  return std::move(*encoder);
}

// Compares floats by bit pattern, so -0.0 against 0.0 or a rounding difference in the last bit
// counts as a mismatch.
std::vector<uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

// The encoding as defined: repetition by repetition, each token projected afresh, planes from
// the encoder, bits most significant first, Gray-coded.
std::vector<float> reference_encode(const MuveraEncoder& e,
                                   const std::vector<std::vector<float>>& tokens, AggMode mode) {
  const MultiVectorConfig& c = e.config();
  const size_t p_dim = e.projected_dimension();
  // 2^bits partitions of p_dim floats each. For example, 4 bits and p_dim 16 give 16 × 16 = 256
  // floats per repetition.
  const size_t partitions = size_t{1} << c.partition_bits;
  std::vector<float> fde;
  for (size_t r = 0; r < c.repetitions; ++r) {
    std::vector<float> block(partitions * p_dim, 0.0f);
    std::vector<int> counts(partitions, 0);
    for (const auto& t : tokens) {
      std::vector<float> p = t;
      // With d_proj set, coordinate i is the dot product of row i of the row-major projection
      // (d_proj rows of token_dim floats) with the token. Without it, the token is used as is.
      if (c.d_proj) {
        p.assign(*c.d_proj, 0.0f);
        for (size_t i = 0; i < p.size(); ++i) {
          p[i] = dot_product(e.projection().subspan(i * t.size(), t.size()), t);
        }
      }
      uint32_t code = 0;
      for (size_t b = 0; b < c.partition_bits; ++b) {
        // Plane 0 ends up as the most significant bit. A product of exactly 0, or NaN, gives bit
        // 0.
        code = code * 2 + (dot_product(e.hyperplane(r, b), p) > 0 ? 1 : 0);
      }
      // Gray-codes the sign bits into a partition: code 2 (binary 10) goes to partition 3 (binary
      // 11).
      const uint32_t part = code ^ (code >> 1);
      for (size_t i = 0; i < p_dim; ++i) block[part * p_dim + i] += p[i];
      ++counts[part];
    }
    for (size_t part = 0; part < partitions; ++part) {
      // Average multiplies each non-empty partition by the f32 reciprocal of its count, and the
      // encoder must match this bit for bit. Empty partitions stay zero, and Sum keeps the totals.
      if (mode == AggMode::Average && counts[part] > 0) {
        for (size_t i = 0; i < p_dim; ++i) block[part * p_dim + i] *= 1.0f / float(counts[part]);
      }
    }
    // Repetition blocks are concatenated, so the length is repetitions × partitions × p_dim.
    fde.insert(fde.end(), block.begin(), block.end());
  }
  return fde;
}

TEST(MuveraEncoderTest, DimensionsOfTheMatrices) {
  // The default config gives projected dimension 16 and 2048 floats, i.e. 8 repetitions × 16
  // partitions × 16. With zero bits there is one partition: 3 repetitions × 1 × 5 = 15, and a 5 ×
  // 10 = 50 float projection. Without d_proj, the projection is empty and the projected dimension
  // equals the token dimension.
  const struct {
    size_t token_dim;
    MultiVectorConfig config;
    size_t proj_dim, fde_dim, projection_size;
  } cases[] = {
      {128, MultiVectorConfig{}, 16, 2048, 16 * 128},
      {128, config_of(8, 4, std::nullopt), 128, 8 * 16 * 128, 0},
      {24, config_of(8, 4, std::nullopt), 24, 8 * 16 * 24, 0},
      {16, config_of(8, 4, 16), 16, 2048, 16 * 16},  // square projection
      {10, config_of(3, 0, 5), 5, 15, 50},
      {7, config_of(1, 1, std::nullopt), 7, 14, 0},
  };
  for (const auto& c : cases) {
    const MuveraEncoder e = make_encoder(c.token_dim, c.config);
    EXPECT_EQ(e.token_dimension(), c.token_dim);
    EXPECT_EQ(e.projected_dimension(), c.proj_dim);
    EXPECT_EQ(e.fde_dimension(), c.fde_dim);
    EXPECT_EQ(c.config.encoded_dimension(c.token_dim), c.fde_dim);
    EXPECT_EQ(e.projection().size(), c.projection_size);
    for (size_t r = 0; r < c.config.repetitions; ++r) {
      for (size_t b = 0; b < c.config.partition_bits; ++b) {
        EXPECT_EQ(e.hyperplane(r, b).size(), c.proj_dim);
      }
    }
  }
}

TEST(MuveraEncoderTest, RejectsImpossibleConfigurations) {
  // A projection wider than the token gets its own message.
  const auto d_proj_error = MuveraEncoder::create(128, config_of(8, 4, 129));
  ASSERT_FALSE(d_proj_error);
  EXPECT_EQ(d_proj_error.error().message(), "d_proj (129) cannot exceed token_dim (128)");
  // Encodings of no floats, or too many to allocate.
  const struct {
    size_t token_dim;
    MultiVectorConfig config;
  } empty_or_huge[] = {
      {16, config_of(0, 4, 16)},         {16, config_of(8, 4, 0)},
      {0, config_of(8, 4, std::nullopt)}, {16, config_of(8, 40, 16)},
      {16, config_of(8, 255, 16)},       {1 << 20, config_of(255, 8, std::nullopt)},
  };
  // Each configuration yields either no floats (no repetitions, zero d_proj, zero token dimension)
  // or too many (2^40 or 2^255 partitions, or 255 × 256 × 2^20 floats). Only the shared start of
  // the message is checked.
  for (const auto& c : empty_or_huge) {
    const auto result = MuveraEncoder::create(c.token_dim, c.config);
    ASSERT_FALSE(result) << int(c.config.partition_bits);
    EXPECT_NE(result.error().message().find("Multi-vector encoding must hold between 1 and"),
              std::string::npos);
  }
}

TEST(MuveraEncoderTest, MatricesComeFromTheSeededStreams) {
  const MuveraEncoder e = make_encoder(12, config_of(3, 2, 6, 1234));
  // Each repetition's planes are the first draws of the stream of seed + r.
  for (size_t r = 0; r < 3; ++r) {
    // A stream seeded with seed + r replays repetition r's planes, plane 0 first, then plane 1.
    RandomStream stream(1234 + r);
    for (size_t b = 0; b < 2; ++b) {
      for (float v : e.hyperplane(r, b)) ASSERT_EQ(v, standard_normal_f32(stream));
    }
  }
  // The projection: draws of seed + 1,000,000, each times 1/sqrt(6) in f32.
  RandomStream stream(1234 + 1'000'000);
  const float scale = 1.0f / std::sqrt(6.0f);
  // Each entry is the next draw times scale, both as f32, so the product rounds the same way as
  // the encoder's.
  for (float v : e.projection()) ASSERT_EQ(v, standard_normal_f32(stream) * scale);
  // Seeds wrap around.
  const MuveraEncoder wrapped = make_encoder(4, config_of(2, 1, std::nullopt, ~0ULL));
  // With seed 2^64 - 1, repetition 1 uses seed + 1, which wraps to 0 in uint64, so it must equal
  // repetition 0 under seed 0.
  const MuveraEncoder zero = make_encoder(4, config_of(1, 1, std::nullopt, 0));
  EXPECT_EQ(float_bits({wrapped.hyperplane(1, 0).begin(), wrapped.hyperplane(1, 0).end()}),
            float_bits({zero.hyperplane(0, 0).begin(), zero.hyperplane(0, 0).end()}));
}

TEST(MuveraEncoderTest, SeedsShiftTheRepetitions) {
  // Repetition r draws from seed + r, so repetition 1 under seed 42 equals repetition 0 under seed
  // 43, while the two repetition 0s differ.
  const MuveraEncoder seed42 = make_encoder(128, MultiVectorConfig{});
  const MuveraEncoder seed43 = make_encoder(128, config_of(8, 4, 16, 43));
  for (size_t b = 0; b < 4; ++b) {
    const auto a = seed42.hyperplane(1, b);
    const auto c = seed43.hyperplane(0, b);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin(), c.end())) << b;
    const auto d = seed42.hyperplane(0, b);
    EXPECT_FALSE(std::equal(d.begin(), d.end(), c.begin(), c.end())) << b;
  }
}

TEST(MuveraEncoderTest, EncodingsMatchTheReferenceBitForBit) {
  const struct {
    size_t token_dim;
    MultiVectorConfig config;
  } cases[] = {
      {128, MultiVectorConfig{}},       {32, config_of(8, 4, std::nullopt)},
      {20, config_of(3, 0, 7)},         {20, config_of(1, 1, 20)},
      {9, config_of(5, 6, 3, 99)},      {5, config_of(2, 3, std::nullopt, 0)},
  };
  for (const auto& c : cases) {
    const MuveraEncoder e = make_encoder(c.token_dim, c.config);
    // An encoder built again from the same config must give identical bits.
    const MuveraEncoder twin = make_encoder(c.token_dim, c.config);
    for (size_t count : {1, 2, 7, 40}) {
      const auto tokens = random_tokens(count, c.token_dim, uint32_t(count * 31 + c.token_dim));
      const TokenSpans spans = token_spans(tokens);
      for (AggMode mode : {AggMode::Sum, AggMode::Average}) {
        const std::vector<float> fde = e.encode(spans, mode);
        ASSERT_EQ(fde.size(), e.fde_dimension());
        EXPECT_EQ(float_bits(fde), float_bits(reference_encode(e, tokens, mode)))
            << c.token_dim << " tokens " << count;
        EXPECT_EQ(float_bits(fde), float_bits(twin.encode(spans, mode)));
      }
      // Queries aggregate by Sum and documents by Average.
      EXPECT_EQ(e.encode_query(spans), e.encode(spans, AggMode::Sum));
      EXPECT_EQ(e.encode_document(spans), e.encode(spans, AggMode::Average));
    }
  }
}

TEST(MuveraEncoderTest, EmptySingleAndRepeatedTokens) {
  const MuveraEncoder e = make_encoder(24, config_of(4, 3, 8));
  // With no tokens both modes give zeros; Average divides no partition because none has a count.
  EXPECT_EQ(e.encode({}, AggMode::Sum), std::vector<float>(e.fde_dimension(), 0.0f));
  EXPECT_EQ(e.encode({}, AggMode::Average), std::vector<float>(e.fde_dimension(), 0.0f));

  const auto token = random_tokens(1, 24, 5);
  std::vector<float> p(8);
  // Projects the token by hand, as reference_encode does, to predict each block.
  for (size_t i = 0; i < 8; ++i) p[i] = dot_product(e.projection().subspan(i * 24, 24), token[0]);
  const std::vector<float> single = e.encode_document(token_spans(token));
  const auto twice = std::vector<std::vector<float>>{token[0], token[0]};
  const std::vector<float> summed = e.encode_query(token_spans(twice));
  // Each repetition block has 2^3 = 8 partitions of 8 projected floats.
  const size_t block_len = 8 * 8;
  for (size_t r = 0; r < 4; ++r) {
    const size_t part = e.partition_of(r, p);
    for (size_t j = 0; j < block_len; ++j) {
      // Float j of a block lies in partition j / 8. Only the token's partition holds p, the
      // document mean of one token is the token itself, and summing it twice doubles each float.
      const bool inside = j / 8 == part;
      const float value = single[r * block_len + j];
      EXPECT_EQ(value, inside ? p[j % 8] : 0.0f) << r << " " << j;
      EXPECT_EQ(summed[r * block_len + j], 2 * value);
    }
  }
}

TEST(MuveraEncoderTest, OnePartitionHoldsTheSumOrMeanOfAllTokens) {
  // Zero bits leave one partition, and no d_proj keeps the 3 raw dimensions. Each of the two
  // repetitions therefore holds the column sums 6, 3 and 9, or for documents those sums times the
  // f32 third.
  const MuveraEncoder e = make_encoder(3, config_of(2, 0, std::nullopt));
  const std::vector<std::vector<float>> tokens = {{1, 2, 3}, {3, -2, 1}, {2, 3, 5}};
  const TokenSpans spans = token_spans(tokens);
  EXPECT_EQ(e.encode_query(spans), (std::vector<float>{6, 3, 9, 6, 3, 9}));
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(e.encode_document(spans),
            (std::vector<float>{6 * third, 3 * third, 9 * third, 6 * third, 3 * third, 9 * third}));
}

TEST(MuveraEncoderTest, ZeroAndNaNProductsGiveZeroBits) {
  // partition_of takes an already projected vector. Zero or NaN products fail the > 0 test, so all
  // five bits, and hence the partition, are 0.
  const MuveraEncoder e = make_encoder(6, config_of(3, 5, std::nullopt));
  const std::vector<float> zeros(6, 0.0f);
  const std::vector<float> nans(6, std::nanf(""));
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(e.partition_of(r, zeros), 0u);
    EXPECT_EQ(e.partition_of(r, nans), 0u);
  }
}

TEST(SimhashGrayCodeTest, IsTheReflectedGrayCode) {
  // The first 16 reflected Gray codes: code ^ (code >> 1), so 5 (binary 101) maps to 7 (binary
  // 111).
  const uint32_t gray[] = {0, 1, 3, 2, 6, 7, 5, 4, 12, 13, 15, 14, 10, 11, 9, 8};
  for (uint32_t code = 0; code < 16; ++code) EXPECT_EQ(simhash_gray_code(code), gray[code]);
  // Neighbouring codes differ in one bit of their partitions.
  for (uint32_t code = 0; code < 1000; ++code) {
    // Partitions of adjacent codes up to 1000 are at Hamming distance one.
    EXPECT_EQ(std::popcount(simhash_gray_code(code) ^ simhash_gray_code(code + 1)), 1);
  }
}

}  // namespace
}  // namespace vesk
