/*
 * Builds and parses the payloads of write-ahead log entries. Each builder checks the caller's
 * input against the kMaxWal* limits (refused as InvalidArgument) and writes little-endian fields
 * through PayloadWriter. It then stamps the header with the type, the payload length and a CRC-32
 * of the payload, or 0 when the payload is empty. Each parser reads the same layout back through
 * ByteReader and reports an over-limit value, invalid UTF-8 or leftover bytes as Corruption.
 * wal_payload_reads_as_its_type sends a header to the parser for its type, so damage counting can
 * tell whether a payload that verifies really matches its type byte.
 */
#include "format/wal_entry.h"

#include <bit>

#include "common/str_cat.h"
#include "common/utf8.h"
#include "storage/byte_reader.h"
#include "storage/crc32.h"
#include "storage/little_endian.h"
#include "storage/try_assign.h"

namespace vesk {

namespace {

// Both refused and damaged build this same message, so an over-limit value reads alike whether it
// came from input or from the log; only the error code tells them apart.
std::string over_limit(std::string_view what, size_t value, uint32_t limit) {
  return str_cat(what, " ", value, " exceeds maximum ", limit);
}

// A value over its limit in an entry being written: the caller's input is refused.
Error refused(std::string_view what, size_t value, uint32_t limit) {
  return Error(ErrorCode::InvalidArgument, over_limit(what, value, limit));
}

// A value over its limit in a stored entry: the log is damaged.
Error damaged(std::string_view what, size_t value, uint32_t limit) {
  return Error(ErrorCode::Corruption, over_limit(what, value, limit));
}

// Only the length is checked when writing; UTF-8 validity is enforced only when reading back, in
// read_string_id.
Result<void> check_string(std::string_view text) {
  if (text.size() > kMaxWalStringLength) {
    return std::unexpected(refused("String ID length", text.size(), kMaxWalStringLength));
  }
  return {};
}

// Appends to a payload whose exact size is known up front, so it is allocated once.
class PayloadWriter {
 public:
  // Reserving the exact size lets finish move out a buffer that was allocated once.
  explicit PayloadWriter(size_t size) { bytes_.reserve(size); }
  void put_u32(uint32_t value) {
    // Least significant byte first, so 0x01020304 is written as 04 03 02 01.
    for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<uint8_t>(value >> (8 * k)));
  }
  // The float is stored as its raw bit pattern, so values such as -0.0 and NaN come back bit for
  // bit.
  void put_f32(float value) { put_u32(std::bit_cast<uint32_t>(value)); }
  void put_u8(uint8_t value) { bytes_.push_back(value); }
  void put_text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  // The u32 cast cannot cut the length, because callers first hold each string to a uint32_t
  // limit.
  void put_string(std::string_view text) {
    put_u32(static_cast<uint32_t>(text.size()));
    put_text(text);
  }
  // The timestamp is left at its default here; Wal::append stamps it when the entry is written.
  WalEntry finish(WalEntryType type) {
    WalEntry entry;
    entry.header.entry_type = static_cast<uint8_t>(type);
    entry.header.data_len = static_cast<uint32_t>(bytes_.size());
    // An empty payload gets checksum 0 rather than a CRC, matching WalEntryHeader::verifies.
    entry.header.checksum = bytes_.empty() ? 0 : crc32_of(bytes_);
    entry.data = std::move(bytes_);
    return entry;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The length is checked against the limit before any bytes are taken, so a damaged length fails
// early instead of reading a huge span.
Result<std::string> read_string_id(ByteReader& in) {
  uint32_t length;
  VESK_TRY_ASSIGN(length, in.read_u32("string length"));
  if (length > kMaxWalStringLength) {
    return std::unexpected(damaged("String ID length", length, kMaxWalStringLength));
  }
  std::span<const uint8_t> bytes;
  VESK_TRY_ASSIGN(bytes, in.read_bytes(length, "string"));
  if (!is_valid_utf8(bytes)) return Fail(ErrorCode::Corruption, "Invalid UTF-8 in string");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A u32 length (at most `limit`, named `what` in the error) and that many bytes of JSON text.
Result<std::string> read_json_text(ByteReader& in, std::string_view what, uint32_t limit) {
  uint32_t length;
  VESK_TRY_ASSIGN(length, in.read_u32(what));
  if (length > limit) return std::unexpected(damaged(what, length, limit));
  std::span<const uint8_t> bytes;
  VESK_TRY_ASSIGN(bytes, in.read_bytes(length, what));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The output vector is allocated only after read_bytes has shown that count * 4 bytes exist;
// callers bound count before calling.
Result<std::vector<float>> read_floats(ByteReader& in, size_t count, std::string_view item) {
  std::span<const uint8_t> bytes;
  VESK_TRY_ASSIGN(bytes, in.read_bytes(count * 4, item));
  std::vector<float> floats(count);
  for (size_t i = 0; i < count; ++i) floats[i] = std::bit_cast<float>(load_le<uint32_t>(bytes, 4 * i));
  return floats;
}

Result<float> read_f32(ByteReader& in, std::string_view item) {
  uint32_t bits;
  VESK_TRY_ASSIGN(bits, in.read_u32(item));
  return std::bit_cast<float>(bits);
}

}  // namespace

// Seven values count as known; callers test this before relying on header.type().
bool is_known_wal_entry_type(uint8_t type) { return (type >= 1 && type <= 6) || type == 100; }

// Bytes 1 to 3 stay zero from the value-initialised array, and whole_entry_at rejects any
// candidate where they are not.
std::array<uint8_t, WalEntryHeader::kSize> WalEntryHeader::encode() const {
  std::array<uint8_t, kSize> bytes{};
  bytes[0] = entry_type;
  store_le<uint64_t>(bytes, 4, timestamp);
  store_le<uint32_t>(bytes, 12, data_len);
  store_le<uint32_t>(bytes, 16, checksum);
  return bytes;
}

// Bytes 1 to 3 are not looked at here; callers that must check them read the raw bytes.
WalEntryHeader WalEntryHeader::decode(std::span<const uint8_t, kSize> bytes) {
  return {bytes[0], load_le<uint64_t>(bytes, 4), load_le<uint32_t>(bytes, 12),
          load_le<uint32_t>(bytes, 16)};
}

// The length is compared first, so a short or overlong payload fails before any CRC is computed.
bool WalEntryHeader::verifies(std::span<const uint8_t> payload) const {
  if (payload.size() != data_len) return false;
  return checksum == (payload.empty() ? 0 : crc32_of(payload));
}

Result<WalEntry> WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                                       std::string_view metadata_json) {
  if (auto checked = check_string(id); !checked) return std::unexpected(checked.error());
  if (vector.size() > kMaxWalVectorFloats) {
    return std::unexpected(refused("Vector dimension", vector.size(), kMaxWalVectorFloats));
  }
  if (metadata_json.size() > kMaxWalMetadataLength) {
    return std::unexpected(refused("Metadata length", metadata_json.size(), kMaxWalMetadataLength));
  }
  // 4 for the id length, the id, 1 flag byte, 4 for the float count, 4 per float, 4 for the
  // metadata length, then the metadata. For id "ab", 3 floats and "{}" that is 4+2+1+4+12+4+2 =
  // 29.
  PayloadWriter out(4 + id.size() + 1 + 4 + 4 * vector.size() + 4 + metadata_json.size());
  out.put_string(id);
  // This zero byte is the vector flag, which parse_wal_insert reads and discards.
  out.put_text(std::string_view("\0", 1));
  out.put_u32(static_cast<uint32_t>(vector.size()));
  for (float x : vector) out.put_f32(x);
  out.put_string(metadata_json);
  return out.finish(WalEntryType::InsertNode);
}

Result<WalEntry> WalEntry::delete_node(std::string_view id) {
  if (auto checked = check_string(id); !checked) return std::unexpected(checked.error());
  PayloadWriter out(4 + id.size());
  out.put_string(id);
  return out.finish(WalEntryType::DeleteNode);
}

Result<WalEntry> WalEntry::insert_multi_vector(std::string_view id,
                                               std::string_view metadata_json, uint32_t token_dim,
                                               std::span<const float> tokens) {
  if (auto checked = check_string(id); !checked) return std::unexpected(checked.error());
  if (metadata_json.size() > kMaxWalMetadataLength) {
    return std::unexpected(refused("Metadata length", metadata_json.size(), kMaxWalMetadataLength));
  }
  // A zero dimension is refused before the modulo, which would divide by zero. For example, 12
  // values of dimension 4 make 3 tokens, while 10 values of dimension 4 are refused.
  if (token_dim == 0 || tokens.size() % token_dim != 0) {
    return Fail(
        ErrorCode::InvalidArgument,
        str_cat("Token values ", tokens.size(), " are not whole tokens of dimension ", token_dim));
  }
  const size_t token_count = tokens.size() / token_dim;
  if (token_count > kMaxWalTokens) {
    return std::unexpected(refused("Token count", token_count, kMaxWalTokens));
  }
  // The total size is also checked, because token count and dimension can each be within their
  // limits while the payload is still too large.
  const size_t size = 4 + id.size() + 4 + metadata_json.size() + 8 + 4 * tokens.size();
  if (size > kMaxWalPayloadLength) {
    return std::unexpected(refused("Multi-vector entry size", size, kMaxWalPayloadLength));
  }
  PayloadWriter out(size);
  out.put_string(id);
  out.put_string(metadata_json);
  out.put_u32(token_dim);
  out.put_u32(static_cast<uint32_t>(token_count));
  for (float x : tokens) out.put_f32(x);
  return out.finish(WalEntryType::InsertMultiVector);
}

Result<WalEntry> WalEntry::insert_edge(std::string_view from, std::string_view to,
                                       std::string_view edge_type, float weight,
                                       std::optional<std::string_view> metadata_json) {
  // All three strings are checked before anything is written.
  for (std::string_view text : {from, to, edge_type}) {
    if (auto checked = check_string(text); !checked) return std::unexpected(checked.error());
  }
  // Absent metadata is written as a zero-length string, so a reader cannot tell it from empty
  // metadata.
  const std::string_view metadata = metadata_json.value_or(std::string_view());
  if (metadata.size() > kMaxWalMetadataLength) {
    return std::unexpected(refused("Edge metadata length", metadata.size(), kMaxWalMetadataLength));
  }
  // The 12 covers the three u32 length prefixes; then come 4 for the weight and 4 for the metadata
  // length.
  PayloadWriter out(12 + from.size() + to.size() + edge_type.size() + 4 + 4 + metadata.size());
  out.put_string(from);
  out.put_string(to);
  out.put_string(edge_type);
  out.put_f32(weight);
  out.put_string(metadata);
  return out.finish(WalEntryType::InsertEdge);
}

Result<WalEntry> WalEntry::delete_edge(std::string_view from, std::string_view to,
                                       std::string_view edge_type) {
  for (std::string_view text : {from, to, edge_type}) {
    if (auto checked = check_string(text); !checked) return std::unexpected(checked.error());
  }
  PayloadWriter out(12 + from.size() + to.size() + edge_type.size());
  out.put_string(from);
  out.put_string(to);
  out.put_string(edge_type);
  return out.finish(WalEntryType::DeleteEdge);
}

Result<WalEntry> WalEntry::sparse_vector(std::string_view id, std::span<const uint32_t> indices,
                                         std::span<const float> values,
                                         std::optional<bool> sparse_only) {
  if (auto checked = check_string(id); !checked) return std::unexpected(checked.error());
  if (indices.size() != values.size()) {
    return Fail(ErrorCode::InvalidArgument, "Sparse vector lengths differ");
  }
  if (indices.size() > kMaxWalSparsePairs) {
    return std::unexpected(refused("Sparse vector length", indices.size(), kMaxWalSparsePairs));
  }
  // The flag byte is present only when sparse_only has a value. For id "a", 2 pairs and a flag:
  // 4+1+4+16+1 = 26.
  PayloadWriter out(4 + id.size() + 4 + 8 * indices.size() + (sparse_only ? 1 : 0));
  out.put_string(id);
  out.put_u32(static_cast<uint32_t>(indices.size()));
  for (size_t i = 0; i < indices.size(); ++i) {
    out.put_u32(indices[i]);
    out.put_f32(values[i]);
  }
  if (sparse_only) out.put_u8(*sparse_only ? 1 : 0);
  return out.finish(WalEntryType::SparseVector);
}

// An empty payload with checksum 0; wal_payload_reads_as_its_type accepts only an empty payload
// for this type.
WalEntry WalEntry::checkpoint() { return PayloadWriter(0).finish(WalEntryType::Checkpoint); }

namespace {

// A payload holds one entry and nothing after it: bytes left over mean the entry was read as a
// type it is not (the checksum covers the payload only, not the type byte).
template <class Data>
Result<Data> read_to_the_end(const ByteReader& in, Data data) {
  // Any bytes left over fail the whole parse, so a payload read as the wrong type is rejected even
  // when its checksum matches.
  if (in.remaining() > 0) {
    return Fail(ErrorCode::Corruption, str_cat(in.remaining(), " bytes left after a log entry"));
  }
  return data;
}

}  // namespace

// A type value matching no case falls through to false.
bool wal_payload_reads_as_its_type(const WalEntryHeader& header,
                                   std::span<const uint8_t> payload) {
  switch (header.type()) {
    case WalEntryType::InsertNode: return parse_wal_insert(payload).has_value();
    case WalEntryType::DeleteNode: return parse_wal_delete(payload).has_value();
    case WalEntryType::InsertEdge: return parse_wal_insert_edge(payload).has_value();
    case WalEntryType::DeleteEdge: return parse_wal_delete_edge(payload).has_value();
    case WalEntryType::SparseVector: return parse_wal_sparse_vector(payload).has_value();
    case WalEntryType::InsertMultiVector: return parse_wal_multi_vector(payload).has_value();
    case WalEntryType::Checkpoint: return payload.empty();
  }
  return false;
}

Result<WalInsertData> parse_wal_insert(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalInsertData data;
  VESK_TRY_ASSIGN(data.id, read_string_id(in));
  // The flag's value is read but neither stored nor checked.
  if (auto flag = in.read_u8("vector flag"); !flag) return std::unexpected(flag.error());
  uint32_t count;
  VESK_TRY_ASSIGN(count, in.read_u32("vector length"));
  if (count > kMaxWalVectorFloats) {
    return std::unexpected(damaged("Vector dimension", count, kMaxWalVectorFloats));
  }
  VESK_TRY_ASSIGN(data.vector, read_floats(in, count, "vector"));
  VESK_TRY_ASSIGN(data.metadata_json,
                  read_json_text(in, "Metadata length", kMaxWalMetadataLength));
  return read_to_the_end(in, std::move(data));
}

Result<WalDeleteData> parse_wal_delete(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalDeleteData data;
  VESK_TRY_ASSIGN(data.id, read_string_id(in));
  return read_to_the_end(in, std::move(data));
}

Result<WalSparseVectorData> parse_wal_sparse_vector(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalSparseVectorData data;
  VESK_TRY_ASSIGN(data.id, read_string_id(in));
  uint32_t count;
  VESK_TRY_ASSIGN(count, in.read_u32("sparse vector length"));
  if (count > kMaxWalSparsePairs) {
    return std::unexpected(damaged("Sparse vector length", count, kMaxWalSparsePairs));
  }
  std::span<const uint8_t> pairs;
  // count is widened before multiplying and is bounded by kMaxWalSparsePairs, so the product
  // cannot overflow.
  VESK_TRY_ASSIGN(pairs, in.read_bytes(size_t{count} * 8, "sparse vector"));
  data.indices.resize(count);
  data.values.resize(count);
  for (size_t i = 0; i < count; ++i) {
    data.indices[i] = load_le<uint32_t>(pairs, 8 * i);
    data.values[i] = std::bit_cast<float>(load_le<uint32_t>(pairs, 8 * i + 4));
  }
  // The optional trailing flag: any nonzero byte means true. If more than one byte is left,
  // read_to_the_end rejects the entry.
  if (in.remaining() > 0) {
    uint8_t flag;
    VESK_TRY_ASSIGN(flag, in.read_u8("sparse-only flag"));
    data.sparse_only = flag != 0;
  }
  return read_to_the_end(in, std::move(data));
}

Result<WalMultiVectorData> parse_wal_multi_vector(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalMultiVectorData data;
  VESK_TRY_ASSIGN(data.id, read_string_id(in));
  VESK_TRY_ASSIGN(data.metadata_json,
                  read_json_text(in, "Metadata length", kMaxWalMetadataLength));
  VESK_TRY_ASSIGN(data.token_dim, in.read_u32("token dimension"));
  uint32_t count;
  VESK_TRY_ASSIGN(count, in.read_u32("token count"));
  // The builder refuses a zero dimension, so a stored zero can only come from damage.
  if (data.token_dim == 0) {
    return Fail(ErrorCode::Corruption, "Token dimension 0 in multi-vector entry");
  }
  if (count > kMaxWalTokens) return std::unexpected(damaged("Token count", count, kMaxWalTokens));
  // Checked against the bytes left before anything is allocated.
  const uint64_t floats = uint64_t{data.token_dim} * count;
  if (floats * 4 > in.remaining()) {
    return Fail(ErrorCode::Corruption, "Multi-vector entry ends inside its tokens");
  }
  VESK_TRY_ASSIGN(data.tokens, read_floats(in, floats, "tokens"));
  return read_to_the_end(in, std::move(data));
}

Result<WalInsertEdgeData> parse_wal_insert_edge(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalInsertEdgeData data;
  VESK_TRY_ASSIGN(data.from, read_string_id(in));
  VESK_TRY_ASSIGN(data.to, read_string_id(in));
  VESK_TRY_ASSIGN(data.edge_type, read_string_id(in));
  // The weight is taken as raw bits with no range check, just as it was written.
  VESK_TRY_ASSIGN(data.weight, read_f32(in, "edge weight"));
  VESK_TRY_ASSIGN(data.metadata_json,
                  read_json_text(in, "Edge metadata length", kMaxWalMetadataLength));
  return read_to_the_end(in, std::move(data));
}

Result<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  WalDeleteEdgeData data;
  VESK_TRY_ASSIGN(data.from, read_string_id(in));
  VESK_TRY_ASSIGN(data.to, read_string_id(in));
  VESK_TRY_ASSIGN(data.edge_type, read_string_id(in));
  return read_to_the_end(in, std::move(data));
}

}  // namespace vesk
