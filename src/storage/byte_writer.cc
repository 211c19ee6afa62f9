/*
 * Implements the checked length writers; on failure nothing is appended, so the writer keeps its
 * earlier content.
 */
#include "storage/byte_writer.h"

#include <limits>

#include "common/str_cat.h"

namespace vesk {

Result<void> ByteWriter::put_length(std::string_view item, size_t value) {
  constexpr uint32_t largest = std::numeric_limits<uint32_t>::max();
  // With a 64-bit size_t, a length of 4,294,967,296 fails here instead of being stored as 0.
  if (value > largest) {
    return Fail(ErrorCode::InvalidArgument,
                str_cat(item, " ", value, " exceeds the largest u32 value ", largest));
  }
  put_u32(static_cast<uint32_t>(value));
  return {};
}

Result<void> ByteWriter::put_string(std::string_view item, std::string_view text) {
  auto written = put_length(item, text.size());
  if (!written) return written;
  put_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return {};
}

}  // namespace vesk
