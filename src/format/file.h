// VeskFile: the open database file of a persistent store (base path P), with its write-ahead
// log, its optional vectors file, and the paths of the records snapshot.
//
// Database file layout: VeskHeader at 0 (4,096 bytes); data segments from 8,192, each starting at
// a multiple of 8,192 (IndexMetadata first, then MultiVectors); the ManifestHeader at the next
// multiple of 8,192 (8,192 without segments; 4,096 in a newly created file), the encoded
// manifest, then the 64-byte VeskFooter, which ends the file.
//
// Invariants while open: the database file is held under an exclusive flock (a second open, in
// this process or another, fails with "Database is locked by another process"); `manifest` and
// `config` describe the file on disk, except for configuration put since the last checkpoint.
// Everything read from the file is checked against the file's size before it is used.
//
// A vectors file is updated in place only while its slots keep their numbers. A replacement is
// written as P.vecs.{generation}, and renamed over P.vecs after the database file that names the
// generation ("vec_file_generation") is in place; open completes a rename a crash interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "common/json_value.h"
#include "storage/file_io.h"
#include "format/header.h"
#include "format/manifest.h"
#include "storage/mapping.h"
#include "format/paths.h"
#include "format/persisted_muvera_config.h"
#include "format/records_source.h"
#include "format/stored_payloads.h"
#include "format/vectors_file.h"
#include "format/wal.h"

namespace vesk {

// Configuration key: the generation of the vectors file, counted up by every checkpoint that
// replaces the file rather than updating it in place.
inline constexpr std::string_view kVecFileGeneration = "vec_file_generation";

// What a checkpoint stores besides the records.
struct CheckpointOptions {
  std::optional<Bytes> hnsw_bytes;
  StoredPayloads payloads;
  // Configuration entries set on top of the file's own.
  ConfigMap config;
};

// A store's persisted state as read back from the database file and the vectors file.
struct VeskSnapshot {
  std::vector<std::optional<std::vector<float>>> vectors;  // by slot
  std::vector<std::pair<std::string, uint32_t>> id_to_slot;
  std::vector<uint32_t> deleted;
  std::vector<std::pair<uint32_t, JsonValue>> metadata;
  uint32_t dimensions = 0;
  std::optional<Bytes> hnsw_bytes;
  StoredPayloads payloads;
};

class VeskFile {
 public:
  // Creates (or empties) the database file of base path P, locks it and opens the log.
  static Result<VeskFile> create(const std::string& base_path, uint32_t dimensions);
  // Opens the existing database file of base path P, its vectors file when the configuration
  // says vectors live there, and the log.
  static Result<VeskFile> open(const std::string& base_path);

  VeskFile(VeskFile&&) noexcept = default;
  VeskFile& operator=(VeskFile&&) noexcept = default;

  // Rewrites the database file atomically (temporary, fsync, rename, directory fsync) with the
  // records and payloads given, marks the log with a Checkpoint entry and truncates it. On failure
  // the file at the path is the previous one.
  Result<void> write_vesk_manifest(const RecordsSource& records, const CheckpointOptions& options);
  Result<VeskSnapshot> load_persisted_snapshot() const;
  // Whether the records snapshot was modified at or after the database file.
  bool records_newer_than_vesk() const;
  Result<std::vector<WalEntry>> pending_wal_entries() const { return wal_.pending_entries(); }

  std::optional<uint64_t> get_config(std::string_view key) const;
  void put_config(std::string key, uint64_t value) { config_[std::move(key)] = value; }
  // Records that the index is SQ8-quantized.
  void put_quantization_mode();

  // Creates (or truncates) the vectors file at `length` bytes and keeps it mapped.
  Result<VectorsFile*> create_vectors_file(uint64_t length);
  // Creates the vectors file that replaces the current one at the next checkpoint, at `length`
  // bytes and mapped. Until the checkpoint's database file is in place the current vectors file
  // stays untouched, so a crash leaves the records and the vectors of one checkpoint together.
  Result<VectorsFile*> create_next_vectors_file(uint64_t length);
  VectorsFile* vectors_file() { return vec_file_ ? &*vec_file_ : nullptr; }
  const VectorsFile* vectors_file() const { return vec_file_ ? &*vec_file_ : nullptr; }

  const std::string& path() const { return path_; }
  const std::string& vec_path() const { return vec_path_; }
  const std::string& records_path() const { return records_path_; }
  VeskHeader& header() { return header_; }
  const VeskHeader& header() const { return header_; }
  const ConfigMap& config() const { return config_; }
  const VeskManifest& manifest() const { return manifest_; }
  const std::optional<Bytes>& hnsw_index_bytes() const { return hnsw_index_bytes_; }
  Wal& wal() { return wal_; }
  const Wal& wal() const { return wal_; }
  Roaring& accumulated_dirty() { return accumulated_dirty_; }
  const Roaring& accumulated_dirty() const { return accumulated_dirty_; }

 private:
  VeskFile(std::string base_path, FileHandle file, Wal wal);

  // The bytes of a data segment when its range lies within the mapped file.
  std::optional<std::span<const uint8_t>> segment_bytes(const NodeLocation& location) const;
  std::optional<Bytes> first_segment(SegmentType type) const;
  // Takes over a manifest read from the mapped file: its configuration (which overrides the
  // header) and its first IndexMetadata segment.
  void install_manifest(VeskManifest manifest);
  // The configuration a checkpoint stores: the current map with the counts, the header settings
  // and the vectors file set afresh, and the options' entries on top.
  ConfigMap checkpoint_config(uint64_t live_count, const CheckpointOptions& options) const;
  bool vectors_mapped() const {
    const std::optional<VectorsFile>& file = next_vec_file_ ? next_vec_file_ : vec_file_;
    return file && !file->bytes().empty();
  }
  // Renames the next vectors file into place once the database file naming it is installed.
  Result<void> install_next_vectors_file();
  // Fails when the file holds more slots than any store may have (100,000,000).
  Result<std::vector<std::optional<std::vector<float>>>> vectors_from_file(
      uint32_t dimensions) const;
  std::vector<std::optional<std::vector<float>>> vectors_from_segments(uint32_t& dimensions) const;

  std::string path_;
  FileHandle file_;
  MappedRegion mmap_;
  VeskHeader header_;
  ConfigMap config_;
  Wal wal_;
  std::optional<Bytes> hnsw_index_bytes_;
  VeskManifest manifest_;
  std::optional<VectorsFile> vec_file_;
  std::optional<VectorsFile> next_vec_file_;  // written, waiting for the checkpoint to install
  std::string vec_path_;
  std::string records_path_;
  Roaring accumulated_dirty_;
};

// The manifest that the footer's `manifest_offset` points to in the bytes of a database file,
// checked for bounds and CRC before it is decoded.
Result<VeskManifest> read_manifest(std::span<const uint8_t> file, uint64_t manifest_offset);

// D little-endian floats from the start of `bytes` (which holds at least 4 * D bytes).
std::vector<float> read_vector_from_bytes(std::span<const uint8_t> bytes, size_t dimensions);

}  // namespace vesk
