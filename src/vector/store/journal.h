// The store's journal: the log entries of acknowledged writes, their commit with one sync per
// write, the trigger of the automatic light checkpoint, and replay at open.
//
// A Journal is a view of the log of a persistent store (or of none, for an in-memory store: then
// it builds no entries and commits nothing). A write builds its LogBatch before it changes
// anything where it can, so that an entry the log would refuse fails the write up front; the
// batch keeps the first entry that could not be built and its commit fails with that error.
//
// Replay applies entries in log order through a LogReplayTarget. Record entries (insert, delete,
// multi-vector document) go to the target's record methods; every other kind is an entry of a
// record component (sparse vectors, edges), handed to the target's component_entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "format/wal.h"
#include "format/wal_entry.h"
#include "vector/graph/edge.h"
#include "vector/muvera/token_spans.h"
#include "vector/sparse/sparse_vector.h"

namespace vesk {

// Logged writes after which a write triggers the light checkpoint.
inline constexpr uint64_t kCheckpointEntries = 10000;

class LogBatch {
 public:
  void add(Result<WalEntry> entry);
  // Appends `later`'s entries (and its failure, when this batch has none).
  void append(LogBatch later);
  // The first entry that could not be built, if any.
  Result<void> status() const { return status_; }
  std::span<const WalEntry> entries() const { return entries_; }

 private:
  std::vector<WalEntry> entries_;
  Result<void> status_;
};

class Journal {
 public:
  // `wal` null: the store is in memory and nothing is logged.
  explicit Journal(Wal* wal) : wal_(wal) {}

  bool enabled() const { return wal_ != nullptr; }
  // The write of a record. A multi-vector store (`token_dim` given) logs the document's tokens
  // instead of its encoding; absent metadata is logged as an empty text.
  LogBatch record_write(std::string_view id, std::span<const float> vector,
                        const std::optional<JsonValue>& metadata,
                        std::span<const TokenSpan> tokens = {},
                        std::optional<size_t> token_dim = std::nullopt) const;
  // The sparse vector of the record `id`, whose dense vector is `dense_vector`. Whether the
  // record is sparse-only (written by its sparse vector alone) is logged where a reader could
  // not tell otherwise: only beside an all-zero dense vector, which entries without the flag
  // (those of earlier builds) were taken to mean. A non-zero vector is never sparse-only.
  LogBatch sparse_write(std::string_view id, const SparseVector& v,
                        std::span<const float> dense_vector, bool sparse_only) const;
  LogBatch edge_adds(std::span<const Edge> edges) const;
  LogBatch edge_removals(std::span<const EdgeKey> edges) const;
  LogBatch record_deletes(std::span<const std::string_view> ids) const;
  // Appends the batch's entries and syncs once; fails with the batch's error without appending.
  // Nothing happens for an in-memory store or an empty batch.
  Result<void> commit(const LogBatch& batch) const;
  // Whether enough entries piled up for a write to run the light checkpoint.
  bool checkpoint_due() const { return wal_ && wal_->entry_count() >= kCheckpointEntries; }

 private:
  Wal* wal_;
};

// Whether a replayed sparse entry leaves its record sparse-only: as its flag says, or, for an
// entry without the flag, when the record's dense vector is all zero (the reading of earlier
// builds, whose entries never carry it).
bool replayed_sparse_only(std::optional<bool> flag, std::span<const float> dense_vector);

// What replay applies entries to.
class LogReplayTarget {
 public:
  virtual ~LogReplayTarget() = default;
  virtual Result<void> insert_record(WalInsertData insert) = 0;
  virtual Result<void> delete_record(std::string_view id) = 0;
  virtual Result<void> insert_document(WalMultiVectorData document) = 0;
  virtual Result<void> component_entry(const WalEntry& entry) = 0;
};

// Applies `entries` in order; stops at the first entry that fails to apply.
Result<void> replay(std::span<const WalEntry> entries, LogReplayTarget& target);

}  // namespace vesk
