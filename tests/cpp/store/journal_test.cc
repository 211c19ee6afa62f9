// The journal's own contracts: a batch commits whole or not at all, an in-memory journal logs
// nothing, and replay hands each entry kind to its place in log order.
#include "vector/store/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/paths.h"
#include "store_directory_fixture.h"

namespace vesk {
namespace {

class JournalTest : public testing::StoreDirectoryTest {};

TEST_F(JournalTest, ABatchWithAnEntryTheLogRefusesAppendsNothing) {
  auto wal = Wal::open(compute_wal_path(base_));
  ASSERT_TRUE(wal);
  // The journal writes into the WAL it is given; the test then counts that WAL's entries directly.
  const Journal journal(&*wal);
  // One character past the log's limit, so the WAL refuses this id.
  const std::string too_long(kMaxWalStringLength + 1, 'x');
  const std::vector<std::string_view> ids{"a", too_long, "b"};
  const LogBatch batch = journal.record_deletes(ids);
  // Only two entries are built because the over-long id is left out. The batch still remembers the
  // refusal, so its commit fails.
  EXPECT_EQ(batch.entries().size(), 2u);
  EXPECT_FALSE(journal.commit(batch));
  // Nothing reaches the log, not even the entries for "a" and "b": a batch commits whole or not at
  // all.
  EXPECT_EQ(wal->entry_count(), 0u);

  const std::vector<std::string_view> fine{"a", "b"};
  ASSERT_TRUE(journal.commit(journal.record_deletes(fine)));
  EXPECT_EQ(wal->entry_count(), 2u);
}

TEST_F(JournalTest, AnInMemoryJournalBuildsAndCommitsNothing) {
  // With no WAL, record_deletes builds no entries even for an over-long id, commit succeeds, and
  // no checkpoint ever falls due.
  const Journal journal(nullptr);
  const std::string too_long(kMaxWalStringLength + 1, 'x');
  const std::vector<std::string_view> ids{too_long};
  const LogBatch batch = journal.record_deletes(ids);
  EXPECT_TRUE(batch.entries().empty());
  EXPECT_TRUE(journal.commit(batch));
  EXPECT_FALSE(journal.checkpoint_due());
}

// Records each call as text.
class RecordingTarget final : public LogReplayTarget {
 public:
  std::vector<std::string> calls;

  Result<void> insert_record(WalInsertData insert) override {
    calls.push_back("insert " + insert.id);
    return {};
  }
  Result<void> delete_record(std::string_view id) override {
    // Failing before recording the call marks the point where replay must stop.
    if (id == "refused") return Fail(ErrorCode::Internal, "refused");
    calls.push_back("delete " + std::string(id));
    return {};
  }
  Result<void> insert_document(WalMultiVectorData document) override {
    calls.push_back("document " + document.id);
    return {};
  }
  Result<void> component_entry(const WalEntry& entry) override {
    // Entries without a dedicated handler arrive here and are recorded by their numeric entry
    // type.
    calls.push_back("component " + std::to_string(entry.header.entry_type));
    return {};
  }
};

TEST(JournalReplay, EachKindGoesToItsPlaceInLogOrderUntilOneFails) {
  const std::vector<float> vector{1, 2};
  const uint32_t indices[] = {3};
  const float values[] = {0.5f};
  const std::vector<WalEntry> entries{
      *WalEntry::insert_node("a", vector, ""),
      *WalEntry::sparse_vector("a", indices, values),
      WalEntry::checkpoint(),
      *WalEntry::insert_edge("a", "b", "r", 1.0f, std::nullopt),
      *WalEntry::insert_multi_vector("d", "", 2, vector),
      *WalEntry::delete_edge("a", "b", "r"),
      *WalEntry::delete_node("a"),
      *WalEntry::delete_node("refused"),
      *WalEntry::delete_node("never"),
  };
  RecordingTarget target;
  EXPECT_FALSE(replay(entries, target));
  // The checkpoint entry produces no call, and "never" is not reached after "refused" fails. Each
  // other kind lands in its handler in log order.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"insert a", "component 5", "component 3",
                                                    "document d", "component 4", "delete a"}));
}

TEST(JournalReplay, ASparseEntryWithoutTheFlagIsSparseOnlyBesideAZeroVectorOnly) {
  const std::vector<float> zero{0, 0}, dense{0, 1};
  struct Case {
    std::optional<bool> flag;
    const std::vector<float>& vector;
    bool sparse_only;
  };
  const Case cases[] = {{std::nullopt, zero, true},
                        {std::nullopt, dense, false},
                        {true, zero, true},
                        {false, zero, false}};
  for (const Case& c : cases) {
    // With no flag, a zero vector alone makes the entry sparse-only; a flag that is present
    // decides on its own.
    EXPECT_EQ(replayed_sparse_only(c.flag, c.vector), c.sparse_only)
        << c.flag.has_value() << " " << c.vector[1];
  }
}

}  // namespace
}  // namespace vesk
