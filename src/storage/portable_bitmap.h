// Reading and writing Roaring bitmaps in the portable serialization format, length-prefixed.
//
// Stored bitmaps are untrusted: before the bytes reach the bitmap library they are checked
// against the format's invariants (strictly ascending container keys; sorted, duplicate-free
// array containers; disjoint runs that stay inside their 65,536-value chunk; bitset cardinalities
// that match their bits). The library's own reader only checks bounds, and a bitmap that breaks
// these invariants can make later set operations write outside their containers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"

namespace vesk {

// Largest serialized bitmap a reader accepts (16 MiB).
inline constexpr uint32_t MAX_SERIALIZED_BITMAP_BYTES = 16 * 1024 * 1024;

// The bitmap held in `bytes`, which must begin with one well-formed portable serialization
// (bytes after it are ignored).
Result<Roaring> parse_portable_bitmap(std::span<const uint8_t> bytes);

// The bitmap's portable serialization.
std::vector<uint8_t> portable_bitmap_bytes(const Roaring& bitmap);

// Reads a u32 length (named `length_name`, at most MAX_SERIALIZED_BITMAP_BYTES) and the bitmap
// serialized in that many bytes.
Result<Roaring> read_bitmap(ByteReader& reader, std::string_view length_name);

// Writes the bitmap's serialized length (named `length_name` in the overflow error) and its
// portable serialization.
Result<void> write_bitmap(ByteWriter& writer, const Roaring& bitmap, std::string_view length_name);

}  // namespace vesk
