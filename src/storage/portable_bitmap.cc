/*
 * Reads and writes length-prefixed Roaring bitmaps. read_bitmap takes a bounded length and that
 * many bytes. parse_portable_bitmap first walks the serialization itself, checking each container
 * key, run, array and bitset against the format's rules, and only then passes the bytes to the
 * library's reader. Writing asks the library for the portable size, serializes into a buffer of
 * that size and writes its length first.
 */
#include "storage/portable_bitmap.h"

#include <bit>
#include <vector>

#include <roaring/roaring.h>

#include "common/str_cat.h"

namespace vesk {

namespace {

constexpr uint32_t PORTABLE_COOKIE_WITH_RUNS = 12347;
constexpr uint32_t PORTABLE_COOKIE_WITHOUT_RUNS = 12346;
constexpr uint32_t PORTABLE_MAX_CONTAINERS = 65536;
// Containers with more values than this are bitsets, the others arrays (unless run-encoded).
constexpr uint32_t PORTABLE_MAX_ARRAY_CARDINALITY = 4096;
// A bitset container holds one bit for each of the 65,536 values of its chunk, which takes 8192
// bytes.
constexpr size_t PORTABLE_BITSET_BYTES = 8192;
// Run-encoded bitmaps with fewer containers than this carry no offset table.
constexpr uint32_t PORTABLE_OFFSET_TABLE_THRESHOLD = 4;

Result<void> invalid(std::string_view what) {
  return Fail(ErrorCode::Corruption, str_cat("Invalid Roaring bitmap: ", what));
}

uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

Result<void> check_run_container(std::span<const uint8_t> runs, uint32_t cardinality) {
  uint32_t total = 0;
  int64_t previous_end = -1;
  // Each run is a 16-bit start followed by a 16-bit length minus one. A run with start 10 and
  // stored length 2 covers 10, 11 and 12, which is three values.
  for (size_t at = 0; at < runs.size(); at += 4) {
    uint32_t start = u16_at(runs, at);
    uint32_t end = start + u16_at(runs, at + 2);
    // The sum is done in 32 bits, where start plus length cannot wrap, so a run that passes the
    // end of its 16-bit chunk is caught.
    if (end > 0xFFFF) return invalid("run past the end of its chunk");
    // previous_end starts at -1, so a first run that starts at 0 passes. Each later run must start
    // after the previous run's end, which rejects overlapping and out-of-order runs but accepts
    // runs that touch.
    if (static_cast<int64_t>(start) <= previous_end) return invalid("runs overlap or are unsorted");
    previous_end = end;
    total += end - start + 1;
  }
  if (total != cardinality) return invalid("run container cardinality mismatch");
  return {};
}

Result<void> check_array_container(std::span<const uint8_t> values) {
  // Values must rise strictly, which also rules out duplicates. The cardinality is not checked
  // again because the caller read exactly two bytes per value.
  for (size_t at = 2; at < values.size(); at += 2) {
    if (u16_at(values, at) <= u16_at(values, at - 2)) return invalid("array container unsorted");
  }
  return {};
}

Result<void> check_bitset_container(std::span<const uint8_t> words, uint32_t cardinality) {
  uint32_t bits = 0;
  for (uint8_t byte : words) bits += std::popcount(byte);
  if (bits != cardinality) return invalid("bitset container cardinality mismatch");
  return {};
}

// Walks one portable serialization at the start of `bytes` and checks its invariants.
Result<void> check_portable_bitmap(std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  auto cookie = reader.read_u32("bitmap cookie");
  if (!cookie) return std::unexpected(cookie.error());
  uint32_t containers;
  std::span<const uint8_t> run_flags;
  // Only the low 16 bits identify the run form. The high 16 bits hold the container count minus
  // one, so 0 there means one container.
  bool has_runs = (*cookie & 0xFFFF) == PORTABLE_COOKIE_WITH_RUNS;
  if (has_runs) {
    containers = (*cookie >> 16) + 1;
    // One run-flag bit per container, rounded up to whole bytes; 9 containers take 2 bytes.
    auto flags = reader.read_bytes((containers + 7) / 8, "bitmap run flags");
    if (!flags) return std::unexpected(flags.error());
    run_flags = *flags;
  } else if (*cookie == PORTABLE_COOKIE_WITHOUT_RUNS) {
    auto count = reader.read_u32("bitmap container count");
    if (!count) return std::unexpected(count.error());
    // Only the count form needs this bound, since the cookie's high half can give at most 65,536.
    if (*count > PORTABLE_MAX_CONTAINERS) return invalid("too many containers");
    containers = *count;
  } else {
    return invalid("unknown cookie");
  }
  // Each descriptor is a 16-bit key followed by the 16-bit cardinality minus one.
  auto descriptors = reader.read_bytes(size_t{4} * containers, "bitmap container keys");
  if (!descriptors) return std::unexpected(descriptors.error());
  // When an offset table is present it is only skipped, because the containers are walked in
  // order.
  if (!has_runs || containers >= PORTABLE_OFFSET_TABLE_THRESHOLD) {
    auto offsets = reader.read_bytes(size_t{4} * containers, "bitmap container offsets");
    if (!offsets) return std::unexpected(offsets.error());
  }
  for (uint32_t i = 0; i < containers; ++i) {
    // Keys must rise strictly, so no chunk appears twice.
    if (i > 0 && u16_at(*descriptors, 4 * i) <= u16_at(*descriptors, 4 * (i - 1))) {
      return invalid("container keys unsorted");
    }
    // The cardinality is stored minus one, so a count of 0 cannot be written and the largest,
    // 65,536, fits.
    uint32_t cardinality = u16_at(*descriptors, 4 * i + 2) + 1u;
    Result<void> checked;
    // A set run flag takes priority over the cardinality rule: a flagged container of any size is
    // read as runs.
    if (has_runs && (run_flags[i / 8] >> (i % 8) & 1)) {
      auto run_count = reader.read_bytes(2, "bitmap run count");
      if (!run_count) return std::unexpected(run_count.error());
      uint16_t count = u16_at(*run_count, 0);
      if (count == 0) return invalid("empty run container");
      auto runs = reader.read_bytes(size_t{4} * count, "bitmap runs");
      if (!runs) return std::unexpected(runs.error());
      checked = check_run_container(*runs, cardinality);
    } else if (cardinality > PORTABLE_MAX_ARRAY_CARDINALITY) {
      auto words = reader.read_bytes(PORTABLE_BITSET_BYTES, "bitmap bitset container");
      if (!words) return std::unexpected(words.error());
      checked = check_bitset_container(*words, cardinality);
    } else {
      auto values = reader.read_bytes(size_t{2} * cardinality, "bitmap array container");
      if (!values) return std::unexpected(values.error());
      checked = check_array_container(*values);
    }
    // The first container that fails ends the walk and returns its error.
    if (!checked) return checked;
  }
  return {};
}

}  // namespace

Result<Roaring> parse_portable_bitmap(std::span<const uint8_t> bytes) {
  auto checked = check_portable_bitmap(bytes);
  if (!checked) return std::unexpected(checked.error());
  roaring_bitmap_t* parsed = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A null result means the library's own checks rejected bytes that passed the walk above; this
  // is reported as corruption too.
  if (parsed == nullptr) return Fail(ErrorCode::Corruption, "Invalid Roaring bitmap: unreadable");
  return Roaring(parsed);
}

Result<Roaring> read_bitmap(ByteReader& reader, std::string_view length_name) {
  // The length is bounded before any bytes are read, so a corrupt length cannot ask for more than
  // 16 MiB.
  auto length = reader.read_limited_u32(length_name, MAX_SERIALIZED_BITMAP_BYTES);
  if (!length) return std::unexpected(length.error());
  auto bytes = reader.read_bytes(*length, length_name);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_portable_bitmap(*bytes);
}

std::vector<uint8_t> portable_bitmap_bytes(const Roaring& bitmap) {
  // The buffer is sized to the portable size first, and the resize keeps exactly the bytes that
  // write reports.
  std::vector<uint8_t> bytes(bitmap.getSizeInBytes(true));
  bytes.resize(bitmap.write(reinterpret_cast<char*>(bytes.data()), true));
  return bytes;
}

Result<void> write_bitmap(ByteWriter& writer, const Roaring& bitmap, std::string_view length_name) {
  const std::vector<uint8_t> bytes = portable_bitmap_bytes(bitmap);
  auto length = writer.put_length(length_name, bytes.size());
  // When the length cannot be written, the bitmap bytes are not written either.
  if (!length) return length;
  writer.put_bytes(bytes);
  return {};
}

}  // namespace vesk
