// Write-ahead log entries: the 20-byte entry header, the entry constructors and the payload
// readers.
//
// On disk an entry is: type u8, 3 zero bytes, timestamp u64, payload length u32, CRC-32 of the
// payload u32 (0 for an empty payload), then the payload. Payload strings are a u32 byte length
// and UTF-8 bytes; all integers are little-endian.
//
// The constructors refuse what the readers would refuse (an identifier over 65,536 bytes, a
// vector over 1,048,576 floats, metadata over 16 MiB, a document over 65,535 tokens, a payload
// over the reader's limit), so an acknowledged entry always reads back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk {

enum class WalEntryType : uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  SparseVector = 5,
  // A multi-vector document: identifier, metadata and its stored token vectors. Replay encodes
  // the tokens again, so the record and its tokens come back together or not at all.
  InsertMultiVector = 6,
  Checkpoint = 100,
};

bool is_known_wal_entry_type(uint8_t type);

struct WalEntryHeader;
// Whether `payload` reads as the entry type the header names, to its last byte; false for an
// unknown type. The checksum covers the payload only, so a damaged type byte shows only here.
bool wal_payload_reads_as_its_type(const WalEntryHeader& header,
                                   std::span<const uint8_t> payload);

inline constexpr uint32_t kMaxWalStringLength = 65536;
inline constexpr uint32_t kMaxWalVectorFloats = 1048576;
inline constexpr uint32_t kMaxWalMetadataLength = 16777216;
// (dimension, weight) pairs of one sparse vector entry.
inline constexpr uint32_t kMaxWalSparsePairs = 4194304;
// Tokens of one multi-vector entry.
inline constexpr uint32_t kMaxWalTokens = 65535;
// Largest payload a reader accepts; anything longer is taken for damage.
inline constexpr uint32_t kMaxWalPayloadLength = 104857600;

struct WalEntryHeader {
  static constexpr size_t kSize = 20;

  // The raw type byte: readers meet types this build does not know.
  uint8_t entry_type = 0;
  uint64_t timestamp = 0;
  uint32_t data_len = 0;
  uint32_t checksum = 0;

  WalEntryType type() const { return static_cast<WalEntryType>(entry_type); }
  std::array<uint8_t, kSize> encode() const;
  static WalEntryHeader decode(std::span<const uint8_t, kSize> bytes);
  // Whether `payload` matches the header's length and checksum.
  bool verifies(std::span<const uint8_t> payload) const;
};

struct WalEntry {
  WalEntryHeader header;
  std::vector<uint8_t> data;

  // `metadata_json` is compact JSON text; empty means no metadata.
  static Result<WalEntry> insert_node(std::string_view id, std::span<const float> vector,
                                      std::string_view metadata_json);
  static Result<WalEntry> delete_node(std::string_view id);
  // `tokens` holds `token_dim` floats per token, back to back.
  static Result<WalEntry> insert_multi_vector(std::string_view id, std::string_view metadata_json,
                                              uint32_t token_dim, std::span<const float> tokens);
  static Result<WalEntry> insert_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type, float weight,
                                      std::optional<std::string_view> metadata_json);
  static Result<WalEntry> delete_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type);
  // The sparse vector of the record `id`, as parallel lists of dimensions and weights of equal
  // length; `sparse_only`, when given, is one byte after them: whether the record was written
  // by its sparse vector alone (1) or has a dense vector of its own (0).
  static Result<WalEntry> sparse_vector(std::string_view id, std::span<const uint32_t> indices,
                                        std::span<const float> values,
                                        std::optional<bool> sparse_only = std::nullopt);
  static WalEntry checkpoint();
};

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::string metadata_json;  // empty: no metadata
};

struct WalSparseVectorData {
  std::string id;
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::optional<bool> sparse_only;  // absent when the entry does not say
};

struct WalDeleteData {
  std::string id;
};

struct WalMultiVectorData {
  std::string id;
  std::string metadata_json;  // empty: no metadata
  uint32_t token_dim = 0;
  std::vector<float> tokens;  // token_dim floats per token
};

struct WalInsertEdgeData {
  std::string from;
  std::string to;
  std::string edge_type;
  float weight = 0;
  std::string metadata_json;  // empty: none
};

struct WalDeleteEdgeData {
  std::string from;
  std::string to;
  std::string edge_type;
};

// The parsers read one payload of their type to its last byte (bytes left over fail).
Result<WalInsertData> parse_wal_insert(std::span<const uint8_t> payload);
Result<WalDeleteData> parse_wal_delete(std::span<const uint8_t> payload);
Result<WalSparseVectorData> parse_wal_sparse_vector(std::span<const uint8_t> payload);
Result<WalMultiVectorData> parse_wal_multi_vector(std::span<const uint8_t> payload);
Result<WalInsertEdgeData> parse_wal_insert_edge(std::span<const uint8_t> payload);
Result<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const uint8_t> payload);

}  // namespace vesk
