// Durability benchmark.
//
// 1. Single durable writes, alternating round by round in one run:
//    - "store set": VectorStore::set on a store with a database file attached (index insert, one
//      log append, one fsync per call);
//    - "log only": Wal::append of the same InsertNode entry plus Wal::sync;
//    - "sqlite": one-row INSERT (id TEXT PRIMARY KEY, vector BLOB of the same size, metadata TEXT)
//      per autocommit transaction, journal_mode=WAL, synchronous=FULL.
// 2. Checkpoint of N records of dimension D (N from the command line, e.g. 100000 1000000):
//    the vectors file written in full (create, every slot, msync, fsync), the database file
//    rewritten (write_vesk_manifest: identifiers, deleted bitmap, metadata JSON, the metadata
//    index bytes, fsync, rename, log checkpoint and truncation), and the records snapshot.
//
// Usage: durability_bench DIR [N ...]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "vector/store/record_store_source.h"
#include "vector/store/vector_store.h"
#include "format/records_snapshot.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDims = 128;
constexpr size_t kWritesPerRound = 500;
constexpr int kRounds = 5;

// Elapsed wall time on the steady clock, so the rates below are not affected by system clock
// changes.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Draws kDims standard normal values. Every round seeds its generator with the round number, so
// store set, log only and sqlite write identical vectors within one round.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Builds the metadata object written with record i: "n" is i and "tag" cycles through ten values,
// e.g. i = 23 gives "t3".
JsonValue metadata_of(size_t i) {
  return JsonValue::object({{"n", JsonValue::unsigned_integer(i)},
                            {"tag", JsonValue::string("t" + std::to_string(i % 10))}});
}

// Wipes and recreates the directory, so every round starts from an empty store, log or SQLite file
// and never replaces rows left by an earlier round.
void fresh_dir(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// The store is persisted before the clock starts, so attaching the database file is not timed.
// Each set then pays its own durable write, and the rate is 500 writes divided by the loop's
// elapsed seconds.
double store_set_round(const std::filesystem::path& dir, int round) {
  fresh_dir(dir);
  VectorStore store = VectorStore::with_defaults(kDims);
  if (!store.persist((dir / "db").string())) std::abort();
  std::mt19937 rng(round);
  const auto start = Clock::now();
  for (size_t i = 0; i < kWritesPerRound; ++i) {
    if (!store.set("id" + std::to_string(i), random_vector(rng), metadata_of(i))) std::abort();
  }
  return kWritesPerRound / seconds_since(start);
}

// Writes the same InsertNode entry the store would log, with metadata serialized to JSON text.
// Each write is appended and synced before the next one, which isolates the cost of the log from
// the index insert.
double log_only_round(const std::filesystem::path& dir, int round) {
  fresh_dir(dir);
  auto wal = Wal::open((dir / "db.wal").string());
  std::mt19937 rng(round);
  const auto start = Clock::now();
  for (size_t i = 0; i < kWritesPerRound; ++i) {
    const std::vector<float> v = random_vector(rng);
    auto entry = WalEntry::insert_node("id" + std::to_string(i), v, to_json_text(metadata_of(i)));
    if (!wal->append(*entry) || !wal->sync()) std::abort();
  }
  return kWritesPerRound / seconds_since(start);
}

// The statement is prepared once and reset after each step so it can be bound again.
// SQLITE_TRANSIENT makes SQLite copy the id, blob and metadata, whose buffers die at the end of
// each iteration. The blob size is v.size() * 4, or 512 bytes for 128 floats.
double sqlite_round(const std::filesystem::path& dir, int round) {
  fresh_dir(dir);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE v (id TEXT PRIMARY KEY, vec BLOB, meta TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v VALUES (?, ?, ?)", -1, &insert, nullptr);
  std::mt19937 rng(round);
  const auto start = Clock::now();
  for (size_t i = 0; i < kWritesPerRound; ++i) {
    const std::vector<float> v = random_vector(rng);
    const std::string id = "id" + std::to_string(i);
    const std::string meta = to_json_text(metadata_of(i));
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, meta.data(), static_cast<int>(meta.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  // The rate is taken before finalize and close, so teardown is not timed.
  const double rate = kWritesPerRound / seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rate;
}

// Takes its argument by value and sorts the copy, then returns the middle element; with kRounds =
// 5 that is index 2. It expects a non-empty vector.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each round runs all three methods in turn on the same directory. The ratios divide each median
// by the SQLite median, and "best" is the highest rate of any single round.
void single_writes(const std::filesystem::path& dir) {
  std::vector<double> store, log, sqlite;
  for (int round = 0; round < kRounds; ++round) {
    store.push_back(store_set_round(dir, round));
    log.push_back(log_only_round(dir, round));
    sqlite.push_back(sqlite_round(dir, round));
  }
  const double s = median(store), l = median(log), q = median(sqlite);
  std::printf("single durable writes, dim %zu, %zu per round, median of %d rounds (ops/s):\n",
              kDims, kWritesPerRound, kRounds);
  std::printf("  store set  %9.0f  (%.2fx sqlite)   best %9.0f\n", s, s / q,
              *std::max_element(store.begin(), store.end()));
  std::printf("  log only   %9.0f  (%.2fx sqlite)   best %9.0f\n", l, l / q,
              *std::max_element(log.begin(), log.end()));
  std::printf("  sqlite     %9.0f                    best %9.0f\n", q,
              *std::max_element(sqlite.begin(), sqlite.end()));
}

// Fills an in-memory record store and its metadata index with a fixed seed before any timing. The
// three timed phases then write the vectors file, the database file and the records snapshot.
void checkpoint(const std::filesystem::path& dir, size_t count) {
  fresh_dir(dir);
  RecordStore records(kDims);
  MetadataIndex metadata_index;
  std::mt19937 rng(7);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t slot = *records.set("id" + std::to_string(i), random_vector(rng), metadata_of(i));
    metadata_index.insert_record(slot, records.get_by_slot(slot)->metadata);
  }
  const std::string base = (dir / "db").string();
  auto file = VeskFile::create(base, kDims);
  if (!file) std::abort();

  auto start = Clock::now();
  // The size is slot_count × kDims × 4 bytes, so 100000 slots give 51,200,000 bytes. The uint64_t
  // keeps the product from overflowing 32 bits.
  auto vectors = file->create_vectors_file(uint64_t{records.slot_count()} * kDims * 4);
  if (!vectors) std::abort();
  for (uint32_t slot = 0; slot < records.slot_count(); ++slot) {
    if (!(*vectors)->write_slot(slot, kDims, *records.get_vector(slot))) std::abort();
  }
  // Both sync_all and fsync must succeed before the vectors phase counts as done.
  if (!(*vectors)->sync_all() || !(*vectors)->fsync()) std::abort();
  const double vectors_seconds = seconds_since(start);

  start = Clock::now();
  CheckpointOptions options;
  // The serialized metadata index travels as a payload inside the manifest write, so it is part of
  // the database-file time.
  options.payloads.put(Payload::MetadataIndex, *metadata_index.to_bytes());
  const RecordStoreSource source(records);
  if (auto written = file->write_vesk_manifest(source, options); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    std::abort();
  }
  const double database_seconds = seconds_since(start);

  start = Clock::now();
  if (!write_records_snapshot(file->records_path(), source, records.dirty_slots(), 0)) std::abort();
  const double snapshot_seconds = seconds_since(start);

  // Sizes are read from disk after writing and reported in units of 10^6 bytes.
  std::printf("checkpoint of %zu records, dim %zu: vectors file %.3f s (%.0f MB), database file "
              "%.3f s (%.1f MB), records snapshot %.3f s (%.1f MB), total %.3f s\n",
              count, kDims, vectors_seconds, std::filesystem::file_size(file->vec_path()) / 1e6,
              database_seconds, std::filesystem::file_size(file->path()) / 1e6, snapshot_seconds,
              std::filesystem::file_size(file->records_path()) / 1e6,
              vectors_seconds + database_seconds + snapshot_seconds);
}

}  // namespace

// Exits with 2 when no directory is given. Each further argument runs one checkpoint into the same
// subdirectory, in order, and std::stoul throws on non-numeric input. The whole directory is
// removed at the end.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [N ...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  single_writes(dir / "writes");
  for (int i = 2; i < argc; ++i) checkpoint(dir / "checkpoint", std::stoul(argv[i]));
  std::filesystem::remove_all(dir);
  return 0;
}
