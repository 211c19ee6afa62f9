/*
 * Tests the write-ahead log in two layers. WalEntry builders encode each entry type behind a
 * header of type, timestamp, length and payload checksum, and the parse_wal_* readers decode
 * payloads, with both sides enforcing the same length limits. Wal appends entries and replays
 * those after the last checkpoint entry through pending_entries. It skips entries that fail their
 * checksum or their parse, cuts a torn tail off at open, and keeps a truncation epoch, timestamp
 * and count in a 32-byte meta file beside the log. Log tests use the WalTest fixture's temporary
 * path and build logs with write_log before reopening them.
 */
#include "format/wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_fixtures.h"
#include "storage/crc32.h"
#include "storage/little_endian.h"

namespace vesk {
namespace {

using testing::read_file;
using testing::write_file;

// Builds the two-element vector {x, -x}. The builder's result is dereferenced, so only inputs
// within the limits may be passed.
WalEntry insert(const std::string& id, float x = 1.0f, std::string_view metadata = "") {
  return *WalEntry::insert_node(id, std::vector<float>{x, -x}, metadata);
}

// The identifiers of the pending InsertNode and DeleteNode entries, in order.
std::vector<std::string> pending_ids(const Wal& wal) {
  std::vector<std::string> ids;
  const auto entries = wal.pending_entries();
  for (const WalEntry& entry : *entries) {
    if (entry.header.type() == WalEntryType::InsertNode) {
      ids.push_back(parse_wal_insert(entry.data)->id);
    } else if (entry.header.type() == WalEntryType::DeleteNode) {
      // Deletes are prefixed with "-" so that a delete and an insert of the same id differ; other
      // entry types add nothing.
      ids.push_back("-" + parse_wal_delete(entry.data)->id);
    }
  }
  return ids;
}

TEST(WalEntry, MultiVectorDocumentsRoundTrip) {
  // Six floats at token dimension 3 make two tokens.
  const std::vector<float> tokens{0.5f, -2.0f, 3.0f, 4.0f, -0.0f, 1e-30f};
  const WalEntry entry = *WalEntry::insert_multi_vector("doc", "{\"k\":1}", 3, tokens);
  EXPECT_EQ(entry.header.type(), WalEntryType::InsertMultiVector);
  EXPECT_TRUE(is_known_wal_entry_type(entry.header.entry_type));
  auto document = parse_wal_multi_vector(entry.data);
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->id, "doc");
  EXPECT_EQ(document->metadata_json, "{\"k\":1}");
  EXPECT_EQ(document->token_dim, 3u);
  EXPECT_EQ(document->tokens, tokens);

  // Dimension 0 is refused, and so are 6 floats that dimension 4 does not divide. 65,536 one-float
  // tokens exceed the 65,535 token count limit.
  EXPECT_FALSE(WalEntry::insert_multi_vector("a", "", 0, {}).has_value());
  EXPECT_FALSE(WalEntry::insert_multi_vector("a", "", 4, tokens).has_value());
  EXPECT_EQ(WalEntry::insert_multi_vector("a", "", 1, std::vector<float>(65536)).error().message(),
            "Token count 65536 exceeds maximum 65535");
  // 25,601 tokens is under the count limit, yet this is refused. Its floats alone are 1024 ×
  // 25,601 × 4 = 104,861,696 bytes, just over the 104,857,600-byte payload length named by the
  // replay test.
  EXPECT_FALSE(
      WalEntry::insert_multi_vector("a", "", 1024, std::vector<float>(1024 * 25601)).has_value());
}

// Damaged multi-vector payloads (entries whose checksum still held) are refused, never read
// beyond their end.
TEST(WalEntry, DamagedMultiVectorPayloadsAreRefused) {
  // "a", no metadata, 2 tokens of dimension 2: id length 0, id 4, metadata length 5,
  // dimension 9, token count 13, floats from 17.
  const std::vector<uint8_t> good =
      WalEntry::insert_multi_vector("a", "", 2, std::vector<float>{1, 2, 3, 4})->data;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    size_t cut;  // bytes removed from the end
  };
  // Traced on the 33-byte payload: 3 tokens × dimension 2 need 24 bytes of floats where 16 remain.
  // Cutting 3 bytes ends inside the last float, and cutting 19 leaves 14 bytes, inside the count
  // at 13 to 16. Dimension 0xFFFFFFFF times 2 tokens no longer fits 32 bits.
  const Case cases[] = {{"token dimension 0", 9, 0, 0},
                        {"too many tokens", 13, 65536, 0},
                        {"tokens beyond the payload", 13, 3, 0},
                        {"huge dimension", 9, 0xFFFFFFFF, 0},
                        {"cut inside the tokens", 0, 1, 3},
                        {"cut inside the count", 0, 1, 19},
                        {"id length beyond the payload", 0, 1000, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = good;
    // A case either cuts bytes or overwrites one field, never both; a cut ignores at and value.
    if (c.cut) {
      payload.resize(payload.size() - c.cut);
    } else {
      store_le<uint32_t>(payload, c.at, c.value);
    }
    EXPECT_FALSE(parse_wal_multi_vector(payload).has_value()) << c.what;
  }
  // The untouched payload still parses, so each failure above comes from its edit.
  EXPECT_TRUE(parse_wal_multi_vector(good).has_value());
}

class WalTest : public testing::TempDirTest {
 protected:
  std::string log() const { return path("db.wal"); }

  // A log holding the given entries, closed again.
  void write_log(const std::vector<WalEntry>& entries) {
    auto wal = Wal::open(log());
    for (const WalEntry& entry : entries) ASSERT_TRUE(wal->append(entry));
    // The sync makes every entry reach the file before the Wal is destroyed at the end of this
    // scope.
    ASSERT_TRUE(wal->sync());
  }
};

TEST(WalEntry, PayloadsRoundTrip) {
  const std::vector<float> vector{0.5f, -2.0f, 3.0f};
  auto node = parse_wal_insert(WalEntry::insert_node("id\xC3\xA9", vector, "{\"k\":1}")->data);
  EXPECT_EQ(node->id, "id\xC3\xA9");
  EXPECT_EQ(node->vector, vector);
  EXPECT_EQ(node->metadata_json, "{\"k\":1}");

  EXPECT_EQ(parse_wal_delete(WalEntry::delete_node("gone")->data)->id, "gone");

  auto edge = parse_wal_insert_edge(WalEntry::insert_edge("a", "b", "cites", 0.25f, "[1]")->data);
  EXPECT_EQ(edge->from, "a");
  EXPECT_EQ(edge->to, "b");
  EXPECT_EQ(edge->edge_type, "cites");
  EXPECT_EQ(edge->weight, 0.25f);
  EXPECT_EQ(edge->metadata_json, "[1]");
  // Metadata given as std::nullopt reads back as an empty string, not as absent.
  EXPECT_EQ(parse_wal_insert_edge(
                WalEntry::insert_edge("a", "b", "t", 1.0f, std::nullopt)->data)->metadata_json,
            "");

  auto removed = parse_wal_delete_edge(WalEntry::delete_edge("a", "b", "cites")->data);
  EXPECT_EQ(removed->from, "a");
  EXPECT_EQ(removed->to, "b");
  EXPECT_EQ(removed->edge_type, "cites");
}

TEST(WalEntry, SparseVectorRoundTripsAndItsReaderRefusesDamage) {
  // Indices reach the largest uint32 value, 4294967295.
  const std::vector<uint32_t> indices{3, 70000, 4294967295u};
  const std::vector<float> values{0.5f, -1.0f, 0.0f};
  const WalEntry entry = *WalEntry::sparse_vector("doc", indices, values);
  EXPECT_EQ(entry.header.type(), WalEntryType::SparseVector);
  EXPECT_TRUE(is_known_wal_entry_type(5));
  auto sparse = parse_wal_sparse_vector(entry.data);
  EXPECT_EQ(sparse->id, "doc");
  EXPECT_EQ(sparse->indices, indices);
  EXPECT_EQ(sparse->values, values);

  // Index and value counts must match, so three indices with one value are refused.
  EXPECT_FALSE(WalEntry::sparse_vector("doc", indices, std::vector<float>{1.0f}));
  std::vector<uint8_t> payload = entry.data;
  // Offset 7, just past the 4-byte id length and the 3 bytes of "doc", holds the pair count.
  // 4,194,305 is one over the 4,194,304 limit, and 4 claims one pair more than the three written.
  store_le<uint32_t>(payload, 7, 4194305);
  EXPECT_EQ(parse_wal_sparse_vector(payload).error().message(),
            "Sparse vector length 4194305 exceeds maximum 4194304");
  store_le<uint32_t>(payload, 7, 4);  // one pair more than the payload holds
  EXPECT_NE(parse_wal_sparse_vector(payload).error().message().find("end of data"),
            std::string::npos);
}

TEST(WalEntry, SparseVectorCarriesTheSparseOnlyFlagOnlyWhenGiven) {
  const std::vector<uint32_t> indices{3};
  const std::vector<float> values{0.5f};
  // Without the flag the payload is the one earlier builds wrote and read.
  const size_t plain = WalEntry::sparse_vector("doc", indices, values)->data.size();
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional(true), std::optional(false)}) {
    const WalEntry entry = *WalEntry::sparse_vector("doc", indices, values, flag);
    // Passing true or false appends one byte. The reader returns exactly what was given, including
    // nullopt when the byte is absent.
    EXPECT_EQ(entry.data.size(), plain + (flag ? 1 : 0));
    auto parsed = parse_wal_sparse_vector(entry.data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sparse_only, flag);
    EXPECT_EQ(parsed->values, values);
  }
}

TEST(WalEntry, HeaderCarriesTypeLengthAndChecksum) {
  const WalEntry entry = *WalEntry::delete_node("x");
  EXPECT_EQ(entry.header.type(), WalEntryType::DeleteNode);
  // data_len 5 is the 4-byte id length plus the one byte of "x".
  EXPECT_EQ(entry.header.data_len, 5u);
  EXPECT_TRUE(entry.header.verifies(entry.data));
  const WalEntry checkpoint = WalEntry::checkpoint();
  EXPECT_TRUE(checkpoint.data.empty());
  // A checkpoint has no payload and a checksum of 0.
  EXPECT_EQ(checkpoint.header.checksum, 0u);
  WalEntryHeader header = entry.header;
  header.timestamp = 0x0102030405060708;
  // Encoded layout: byte 0 is the type code (2 for DeleteNode), bytes 1 to 3 are zero, the
  // timestamp starts at byte 4 with its low byte first, and data_len starts at byte 12.
  const auto bytes = header.encode();
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
  EXPECT_EQ(bytes[4], 0x08);
  EXPECT_EQ(bytes[12], 5);
  const WalEntryHeader decoded = WalEntryHeader::decode(bytes);
  EXPECT_EQ(decoded.timestamp, header.timestamp);
  EXPECT_EQ(decoded.checksum, header.checksum);
}

TEST(WalEntry, ConstructorsRefuseWhatReadersRefuse) {
  const std::string long_id(65537, 'x');
  const std::vector<float> long_vector(1048577);
  const std::string long_metadata(16777217, ' ');
  // Each is one over its limit: ids of 65,536 bytes, vectors of 1,048,576 floats, metadata of
  // 16,777,216 bytes.
  EXPECT_EQ(WalEntry::insert_node(long_id, {}, "").error().message(),
            "String ID length 65537 exceeds maximum 65536");
  EXPECT_EQ(WalEntry::insert_node("a", long_vector, "").error().message(),
            "Vector dimension 1048577 exceeds maximum 1048576");
  EXPECT_EQ(WalEntry::insert_node("a", {}, long_metadata).error().message(),
            "Metadata length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(WalEntry::insert_edge("a", "b", "t", 1, long_metadata).error().message(),
            "Edge metadata length 16777217 exceeds maximum 16777216");
  // The id limit also applies to an edge's target id, and it is inclusive: exactly 65,536 bytes is
  // accepted.
  EXPECT_FALSE(WalEntry::delete_edge("a", long_id, "t").has_value());
  EXPECT_TRUE(WalEntry::delete_node(std::string(65536, 'x')).has_value());
}

TEST(WalEntry, ReadersEnforceLimitsAndReportDamage) {
  // A payload holding only a 4-byte length, with none of the bytes it announces.
  auto payload_with_length = [](uint32_t length) {
    std::vector<uint8_t> bytes(4);
    store_le<uint32_t>(bytes, 0, length);
    return bytes;
  };
  EXPECT_EQ(parse_wal_delete(payload_with_length(65537)).error().message(),
            "String ID length 65537 exceeds maximum 65536");
  std::vector<uint8_t> vector_payload = WalEntry::insert_node("a", {}, "")->data;
  // Offset 6 holds this payload's vector dimension and offset 10 its metadata length. The reader
  // reports the limit rather than missing data, so it checks the limit first.
  store_le<uint32_t>(vector_payload, 6, 1048577);
  EXPECT_EQ(parse_wal_insert(vector_payload).error().message(),
            "Vector dimension 1048577 exceeds maximum 1048576");
  std::vector<uint8_t> metadata_payload = WalEntry::insert_node("a", {}, "")->data;
  store_le<uint32_t>(metadata_payload, 10, 16777217);
  EXPECT_EQ(parse_wal_insert(metadata_payload).error().message(),
            "Metadata length 16777217 exceeds maximum 16777216");
  std::vector<uint8_t> edge_payload = WalEntry::insert_edge("a", "b", "t", 1, "")->data;
  // With empty edge metadata, its length field is the payload's last 4 bytes.
  store_le<uint32_t>(edge_payload, edge_payload.size() - 4, 16777217);
  EXPECT_EQ(parse_wal_insert_edge(edge_payload).error().message(),
            "Edge metadata length 16777217 exceeds maximum 16777216");
  // A length of 3 over no data reports end of data, and 0xFF is never valid UTF-8.
  EXPECT_NE(parse_wal_delete(payload_with_length(3)).error().message().find("end of data"),
            std::string::npos);
  std::vector<uint8_t> bad_utf8 = payload_with_length(1);
  bad_utf8.push_back(0xFF);
  EXPECT_NE(parse_wal_delete(bad_utf8).error().message().find("UTF-8"), std::string::npos);
}

TEST_F(WalTest, AppendedEntriesAreReadBackInOrderWithTimestamps) {
  auto wal = Wal::open(log());
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->entry_count(), 0u);
  ASSERT_TRUE(wal->append(insert("a")));
  ASSERT_TRUE(wal->append(*WalEntry::delete_node("a")));
  ASSERT_TRUE(wal->append(insert("b", 2.0f, "null")));
  EXPECT_EQ(wal->entry_count(), 3u);
  EXPECT_EQ(pending_ids(*wal), (std::vector<std::string>{"a", "-a", "b"}));
  const auto entries = *wal->pending_entries();
  // Timestamps count from 0, one per appended entry, across entry types.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].header.timestamp, i);
  EXPECT_EQ(parse_wal_insert(entries[2].data)->metadata_json, "null");
  // The default empty metadata reads back as "", while "null" is kept as given.
  EXPECT_EQ(parse_wal_insert(entries[0].data)->metadata_json, "");
}

TEST_F(WalTest, ReopenWithoutMetaRecordScansTheEntries) {
  write_log({insert("a"), insert("b")});
  auto wal = Wal::open(log());
  // Without a meta record, open scans the entries: count 2 and next timestamp 2, since the last
  // one used was 1, and epoch 0.
  EXPECT_EQ(wal->entry_count(), 2u);
  EXPECT_EQ(wal->next_timestamp(), 2u);
  EXPECT_EQ(wal->truncation_epoch(), 0u);
  EXPECT_EQ(pending_ids(*wal), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WalTest, OnlyEntriesAfterTheLastCheckpointArePending) {
  write_log({insert("a"), WalEntry::checkpoint(), insert("b"), WalEntry::checkpoint(), insert("c"),
             insert("d")});
  // Both checkpoints are replayed past; only the entries after the second remain pending.
  EXPECT_EQ(pending_ids(*Wal::open(log())), (std::vector<std::string>{"c", "d"}));
}

TEST_F(WalTest, EntryWithFlippedPayloadBitIsSkipped) {
  write_log({insert("a"), insert("b"), insert("c")});
  std::vector<uint8_t> bytes = read_file(log());
  // All three entries have the same size, so each is a third of the file.
  const size_t entry_size = bytes.size() / 3;
  bytes[entry_size + WalEntryHeader::kSize + 4] ^= 0x01;  // inside "b"'s payload
  write_file(log(), bytes);
  auto wal = Wal::open(log());
  // Only the damaged entry is lost, and replay continues with "c".
  EXPECT_EQ(pending_ids(*wal), (std::vector<std::string>{"a", "c"}));
}

// The checksum covers the payload only: an entry that passes it but does not read as its type
// (a damaged type byte, or a damaged length field inside the payload) is skipped and counted.
TEST_F(WalTest, EntryThatDoesNotReadAsItsTypeIsSkippedAndCounted) {
  std::vector<uint8_t> payload(4);
  store_le<uint32_t>(payload, 0, 65537);
  // The checksum is computed over this payload, so the entry passes it. Its id length of 65,537
  // then fails the DeleteNode reader.
  WalEntry damaged;
  damaged.header.entry_type = static_cast<uint8_t>(WalEntryType::DeleteNode);
  damaged.header.data_len = 4;
  damaged.header.checksum = crc32_of(payload);
  damaged.data = payload;
  WalEntry retyped = insert("c");
  // Changing only the type leaves the checksum valid, but an insert payload does not parse as a
  // delete.
  retyped.header.entry_type = static_cast<uint8_t>(WalEntryType::DeleteNode);
  write_log({insert("a"), damaged, retyped, insert("b")});
  auto wal = Wal::open(log());
  EXPECT_EQ(pending_ids(*wal), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wal->damage().skipped_entries, 2u);
}

// A crash can leave the last append incomplete. Open cuts the log back to its last whole entry,
// so that entries appended afterwards are not hidden behind the torn bytes at the next replay.
struct TornTail {
  const char* name;
  size_t bytes_kept_of_last_entry;  // of the last entry's bytes
  std::vector<uint8_t> garbage;     // appended after that
};

class TornTailTest : public WalTest, public ::testing::WithParamInterface<TornTail> {};

TEST_P(TornTailTest, IsCutAtOpenAndLaterAppendsReplay) {
  write_log({insert("a"), insert("b")});
  // Both entries have the same size, so half the file is exactly the first entry.
  const size_t one_entry = read_file(log()).size() / 2;
  std::vector<uint8_t> bytes = read_file(log());
  bytes.resize(one_entry + GetParam().bytes_kept_of_last_entry);
  bytes.insert(bytes.end(), GetParam().garbage.begin(), GetParam().garbage.end());
  write_file(log(), bytes);
  {
    auto wal = Wal::open(log());
    ASSERT_TRUE(wal);
    // Open cut the file back to the first entry's end, dropping the partial second entry and any
    // garbage.
    EXPECT_EQ(std::filesystem::file_size(log()), one_entry);
    EXPECT_FALSE(wal->damage().entries_lost());  // never acknowledged: not damage
    EXPECT_EQ(pending_ids(*wal), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(wal->append(insert("c")));
    ASSERT_TRUE(wal->sync());
  }
  // Reopening replays "c" right after "a", so nothing was left between them.
  EXPECT_EQ(pending_ids(*Wal::open(log())), (std::vector<std::string>{"a", "c"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornTailTest,
    ::testing::Values(TornTail{"PayloadCutShort", WalEntryHeader::kSize + 3, {}},
                      TornTail{"HeaderCutShort", 11, {}},
                      TornTail{"ZeroFilledEntry", 0, std::vector<uint8_t>(64, 0)},
                      TornTail{"GarbageHeader", 0, std::vector<uint8_t>(40, 0xEE)},
                      TornTail{"OversizedLength", 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalTest, TruncationAdvancesTheEpochInTheMetaFile) {
  {
    auto wal = Wal::open(log());
    ASSERT_TRUE(wal->append(insert("a")));
    ASSERT_TRUE(wal->truncate());
    ASSERT_TRUE(wal->truncate());
    // Two truncations advance the epoch to 2. The timestamp counter is not reset, so after one
    // append the next timestamp is still 1.
    EXPECT_EQ(wal->truncation_epoch(), 2u);
    EXPECT_EQ(wal->entry_count(), 0u);
    EXPECT_EQ(wal->next_timestamp(), 1u);  // keeps counting
    EXPECT_TRUE(pending_ids(*wal).empty());
  }
  const std::vector<uint8_t> meta = read_file(meta_path(log()));
  // The meta record is four little-endian 64-bit fields; after truncation the first three are zero
  // and the last holds the epoch.
  ASSERT_EQ(meta.size(), 32u);
  EXPECT_EQ(load_le<uint64_t>(meta, 0) | load_le<uint64_t>(meta, 8) | load_le<uint64_t>(meta, 16),
            0u);
  EXPECT_EQ(load_le<uint64_t>(meta, 24), 2u);
  // An empty log reopens at epoch 0; one with entries after the truncation at the stored epoch.
  EXPECT_EQ(Wal::open(log())->truncation_epoch(), 0u);
  write_log({insert("b")});
  auto reopened = Wal::open(log());
  EXPECT_EQ(reopened->truncation_epoch(), 2u);
  EXPECT_EQ(reopened->entry_count(), 0u);  // as the meta record says
  EXPECT_EQ(pending_ids(*reopened), (std::vector<std::string>{"b"}));
}

TEST_F(WalTest, MetaRecordWithoutEpochReadsEpochZero) {
  write_log({insert("a")});
  std::vector<uint8_t> meta(24);
  // A 24-byte record without the epoch field. The value at 8 is the last timestamp used, so the
  // next is 42, and the value at 16 is the entry count.
  store_le<uint64_t>(meta, 8, 41);
  store_le<uint64_t>(meta, 16, 5);
  write_file(meta_path(log()), meta);
  auto wal = Wal::open(log());
  EXPECT_EQ(wal->next_timestamp(), 42u);
  EXPECT_EQ(wal->entry_count(), 5u);
  EXPECT_EQ(wal->truncation_epoch(), 0u);
}

TEST_F(WalTest, UnknownTypeInsideTheLogFailsOpenOnlyWithoutMetaRecord) {
  WalEntry unknown = *WalEntry::delete_node("u");
  // Type 7 is not a known type, and the payload and checksum are unchanged.
  unknown.header.entry_type = 7;
  write_log({insert("a"), unknown, insert("b")});
  std::filesystem::remove(meta_path(log()));
  // Without a meta record, open scans the log and fails at the unknown type. With a 32-byte record
  // present, open succeeds and replay passes over the unknown entry.
  EXPECT_EQ(Wal::open(log()).error().message(), "Unknown WAL entry type: 7");
  write_file(meta_path(log()), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(pending_ids(*Wal::open(log())), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WalTest, ReplayRefusesAKnownEntryWithAnOversizedLength) {
  auto wal = Wal::open(log());
  ASSERT_TRUE(wal->append(insert("a")));
  WalEntryHeader header;
  header.entry_type = static_cast<uint8_t>(WalEntryType::InsertNode);
  // One byte over kMaxWalPayloadLength, with no payload behind it. It is written while the Wal is
  // still open, and pending_entries rereads the file and refuses it.
  header.data_len = kMaxWalPayloadLength + 1;
  std::vector<uint8_t> bytes = read_file(log());
  const auto encoded = header.encode();
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  write_file(log(), bytes);
  EXPECT_EQ(wal->pending_entries().error().message(),
            "WAL entry has suspicious data_len: 104857601 bytes");
}

}  // namespace
}  // namespace vesk
