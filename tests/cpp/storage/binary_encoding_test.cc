/*
 * Exercises BinaryWriter and BinaryReader: a round trip of every value kind, the exact LEB128
 * bytes for two values, and a table of malformed inputs. Each malformed input is read with one
 * reader method, and the test checks that the error text contains an expected fragment.
 */
#include "storage/binary_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(BinaryEncoding, ValuesRoundTrip) {
  BinaryWriter out;
  out.put_u8(0xAB);
  // Unsigned values go through put_varint alone; the reader's u16, u32 and u64 methods pick the
  // width, so width exists only as a read-side range check.
  out.put_varint(std::numeric_limits<uint16_t>::max());
  out.put_varint(std::numeric_limits<uint32_t>::max());
  out.put_varint(std::numeric_limits<uint64_t>::max());
  // The int64 minimum checks the signed encoding at its extreme.
  out.put_signed(std::numeric_limits<int64_t>::min());
  out.put_signed(-1);
  out.put_f32(-1.5f);
  out.put_f64(3.25);
  out.put_bool(true);
  out.put_option_tag(false);
  out.put_string("h\xC3\xA9llo");
  out.put_varint(7);  // a variant index
  const std::vector<uint8_t> bytes = out.take();

  BinaryReader in(bytes);
  EXPECT_EQ(*in.read_u8(), 0xAB);
  EXPECT_EQ(*in.read_u16(), std::numeric_limits<uint16_t>::max());
  EXPECT_EQ(*in.read_u32(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(*in.read_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*in.read_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*in.read_i64(), -1);
  EXPECT_EQ(*in.read_f32(), -1.5f);
  EXPECT_EQ(*in.read_f64(), 3.25);
  EXPECT_TRUE(*in.read_bool());
  EXPECT_FALSE(*in.read_option_tag());
  EXPECT_EQ(*in.read_string(), "h\xC3\xA9llo");
  // read_variant(8) accepts indices below 8, so 7 is the largest valid one.
  EXPECT_EQ(*in.read_variant(8), 7u);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(BinaryEncoding, VarintsUseLeb128) {
  BinaryWriter out;
  // 300 is 0b100101100: its low seven bits 0x2C plus the continuation bit give 0xAC, and 300 >> 7
  // = 2 gives 0x02.
  out.put_varint(300);
  // put_signed zigzag-maps -2 to 3 before encoding, giving the single byte 0x03.
  out.put_signed(-2);
  EXPECT_EQ(out.take(), (std::vector<uint8_t>{0xAC, 0x02, 0x03}));
}

enum class Read { U16, U32, U64, Bool, Option, Bytes, String, Count, Variant };

struct Malformed {
  const char* name;
  std::vector<uint8_t> bytes;
  Read read;
  const char* message_part;
};

class MalformedInput : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, FailsCleanly) {
  const Malformed& c = GetParam();
  BinaryReader in(c.bytes);
  std::string message;
  auto capture = [&](const auto& result) {
    // ASSERT_FALSE here returns only from the lambda; an unexpected success leaves message empty,
    // so the find check below fails as well.
    ASSERT_FALSE(result.has_value());
    message = result.error().message();
  };
  switch (c.read) {
    case Read::U16: capture(in.read_u16()); break;
    case Read::U32: capture(in.read_u32()); break;
    case Read::U64: capture(in.read_u64()); break;
    case Read::Bool: capture(in.read_bool()); break;
    case Read::Option: capture(in.read_option_tag()); break;
    case Read::Bytes: capture(in.read_bytes()); break;
    case Read::String: capture(in.read_string()); break;
    case Read::Count: capture(in.read_count()); break;
    case Read::Variant: capture(in.read_variant(8)); break;
  }
  // Only a fragment is required, so fuller wording in the reader's messages does not break these
  // cases.
  EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
}

// A u16 third byte may carry only two bits, so 0x04 overflows; a u32 fifth byte may carry four, so
// 0x10 overflows; six or eleven bytes are refused even though the value is zero; {0xE8, 0x07} is
// the count 1000 with two bytes left; 0xC3 0x28 is a UTF-8 lead byte without its continuation
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInput,
    ::testing::Values(
        Malformed{"Empty", {}, Read::U32, "end of input"},
        Malformed{"CutVarint", {0x80, 0x80}, Read::U64, "end of input"},
        Malformed{"U16ThirdByteTooWide", {0xFF, 0xFF, 0x04}, Read::U16, "exceeds 16 bits"},
        Malformed{"U32FifthByteAbove0x0F", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, Read::U32,
                  "exceeds 32 bits"},
        Malformed{"U32SixBytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Read::U32,
                  "exceeds 32 bits"},
        Malformed{"U64ElevenBytes",
                  {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Read::U64,
                  "exceeds 64 bits"},
        Malformed{"BoolTwo", {2}, Read::Bool, "invalid boolean"},
        Malformed{"OptionTagThree", {3}, Read::Option, "invalid option tag"},
        Malformed{"BytesLongerThanInput", {5, 1, 2}, Read::Bytes, "end of input"},
        Malformed{"HugeByteLength", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, Read::Bytes, "end of input"},
        Malformed{"InvalidUtf8", {2, 0xC3, 0x28}, Read::String, "UTF-8"},
        Malformed{"CountAboveRemaining", {0xE8, 0x07, 0, 0}, Read::Count, "exceeds"},
        Malformed{"VariantEight", {8}, Read::Variant, "unknown variant"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
