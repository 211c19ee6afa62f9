// The full checkpoint of the database file: a complete new file is written under a temporary
// name, synced and renamed over the old one.
//
// The temporary is locked from its creation, and its descriptor becomes the database file's
// descriptor after the rename, so the path is never unlocked while this store holds it. The
// Checkpoint entry goes into the log only after the rename: a crash before it leaves the
// logged entries to be replayed on top of whichever file is in place (replaying an entry the
// file already holds changes nothing), so no acknowledged write falls between the two.
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "common/json_text.h"
#include "common/str_cat.h"
#include "format/file.h"
#include "format/footer.h"

namespace vesk {

namespace {

constexpr uint64_t kSegmentAlignment = 8192;
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

uint64_t align_up(uint64_t offset) {
  return (offset + kSegmentAlignment - 1) / kSegmentAlignment * kSegmentAlignment;
}

// Writes the segments at 8,192-aligned offsets and returns their locations; `end` becomes the
// offset just past the last one.
Result<std::vector<NodeLocation>> write_segments(const FileHandle& file,
                                                 const CheckpointOptions& options, uint64_t& end) {
  std::vector<NodeLocation> nodes;
  uint64_t offset = kSegmentAlignment;
  std::vector<std::pair<const std::optional<Bytes>*, SegmentType>> segments = {
      {&options.hnsw_bytes, SegmentType::IndexMetadata}};
  for (const PayloadPlace& place : kPayloadPlaces) {
    if (!place.field) segments.emplace_back(&options.payloads.get(place.kind), *place.segment);
  }
  for (const auto& [bytes, type] : segments) {
    if (!*bytes) continue;
    if ((*bytes)->size() >= kU32Limit) {
      return Fail(ErrorCode::InvalidArgument, str_cat("Segment data of ", (*bytes)->size(),
                                                      " bytes exceeds the largest u32 byte count"));
    }
    if (auto written = file.write_all_at(offset, **bytes); !written) {
      return std::unexpected(written.error());
    }
    nodes.push_back({offset, static_cast<uint32_t>((*bytes)->size()), type});
    offset = align_up(offset + (*bytes)->size());
  }
  end = offset;
  return nodes;
}

VeskManifest build_manifest(const RecordsSource& records, const CheckpointOptions& options,
                            std::vector<NodeLocation> nodes, ConfigMap config) {
  VeskManifest manifest;
  manifest.nodes = std::move(nodes);
  manifest.deleted = records.deleted();
  manifest.id_to_index.reserve(records.live_count());
  manifest.index_to_id.reserve(records.live_count());
  records.for_each_id([&](std::string_view id, uint32_t slot) {
    manifest.max_node_id = std::max(manifest.max_node_id, slot);
    manifest.id_to_index.emplace_back(std::string(id), slot);
    manifest.index_to_id.emplace_back(slot, std::string(id));
  });
  records.for_each_metadata([&](uint32_t slot, const JsonValue& metadata) {
    const std::string json = to_json_text(metadata);
    manifest.metadata.emplace_back(slot, Bytes(json.begin(), json.end()));
  });
  manifest.config = std::move(config);
  for (const PayloadPlace& place : kPayloadPlaces) {
    if (place.field) manifest.*place.field = options.payloads.get(place.kind);
  }
  return manifest;
}

// ManifestHeader and manifest at `offset`, then the footer; the file ends after the footer.
Result<void> write_manifest_and_footer(const FileHandle& file, const Bytes& manifest,
                                       uint64_t offset) {
  if (manifest.size() >= kU32Limit) {
    return Fail(ErrorCode::InvalidArgument, str_cat("Manifest of ", manifest.size(),
                                                    " bytes exceeds the largest u32 byte count"));
  }
  const auto header = ManifestHeader::describe(manifest).encode();
  const uint64_t data_offset = offset + header.size();
  const uint64_t total_len = data_offset + manifest.size();
  const auto footer = encode_footer({offset, total_len});
  for (auto [at, bytes] : {std::pair{offset, std::span<const uint8_t>(header)},
                           std::pair{data_offset, std::span<const uint8_t>(manifest)},
                           std::pair{total_len, std::span<const uint8_t>(footer)}}) {
    if (auto written = file.write_all_at(at, bytes); !written) return written;
  }
  return file.set_length(total_len + footer.size());
}

}  // namespace

ConfigMap VeskFile::checkpoint_config(uint64_t live_count, const CheckpointOptions& options) const {
  ConfigMap config = config_;
  config["count"] = live_count;
  config["dimensions"] = header_.dimensions;
  config["hnsw_m"] = header_.hnsw_m;
  config["hnsw_ef_construction"] = header_.hnsw_ef_construction;
  config["hnsw_ef_search"] = header_.hnsw_ef_search;
  config["metric"] = header_.metric.to_byte();
  if (vectors_mapped()) {
    config["vec_file"] = 1;
    if (next_vec_file_) config[std::string(kVecFileGeneration)] += 1;
  } else {
    config.erase("vec_file");
  }
  for (const auto& [key, value] : options.config) config[key] = value;
  return config;
}

Result<void> VeskFile::write_vesk_manifest(const RecordsSource& records,
                                           const CheckpointOptions& options) {
  const std::string temporary = path_ + ".tmp";
  auto file = FileHandle::open(temporary, O_RDWR | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  if (auto locked = file->lock_exclusive(); !locked) return locked;
  VeskHeader header = header_;
  header.count = records.live_count();
  if (auto written = file->write_all_at(0, encode_header(header)); !written) return written;
  uint64_t manifest_offset = 0;
  auto nodes = write_segments(*file, options, manifest_offset);
  if (!nodes) return std::unexpected(nodes.error());
  VeskManifest manifest = build_manifest(records, options, std::move(*nodes),
                                         checkpoint_config(records.live_count(), options));
  if (auto written = write_manifest_and_footer(*file, encode_manifest(manifest), manifest_offset);
      !written) {
    return written;
  }
  if (auto synced = file->sync(); !synced) return synced;
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  auto mapping = MappedRegion::map(*file, *size, false);
  if (!mapping) return std::unexpected(mapping.error());
  if (auto renamed = rename_durably(temporary, path_); !renamed) return renamed;
  // The records snapshot is now older than the database file. Its modification time could still
  // equal the new file's (coarse file-system clocks), which would make an open prefer it; it goes.
  ::unlink(records_path_.c_str());

  file_ = std::move(*file);
  mmap_ = std::move(*mapping);
  header_ = header;
  install_manifest(std::move(manifest));
  if (auto installed = install_next_vectors_file(); !installed) return installed;
  if (auto logged = wal_.append(WalEntry::checkpoint()); !logged) return logged;
  if (auto synced = wal_.sync(); !synced) return synced;
  if (auto truncated = wal_.truncate(); !truncated) return truncated;
  accumulated_dirty_ = Roaring();
  return {};
}

}  // namespace vesk
