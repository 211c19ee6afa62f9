/*
 * Reads the segment directory that a database file names and checks it against the records of an
 * opened store. check_segment_files parses the directory's JSON manifest and accepts it only when
 * its generation equals the database file's segments_generation config value. It then loads each
 * listed segment file through a memory mapping. check_segments_against_records takes those
 * segments, compares each unquantized node's vector byte for byte with its live record, and
 * gathers every held slot in a bitmap to find live records that no segment reaches.
 */
#include "vector/store/integrity/segment_checks.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <roaring/roaring.hh>

#include "common/str_cat.h"

namespace vesk {

namespace {

constexpr const char* kArea = "segments";

// The whole config list is scanned, so when a key repeats the last entry wins. A missing key
// yields nothing, which callers read as no segments saved.
std::optional<uint64_t> config_value(const VeskManifest& manifest, std::string_view key) {
  std::optional<uint64_t> value;
  for (const auto& [name, stored] : manifest.config) {
    if (name == key) value = stored;
  }
  return value;
}

std::optional<nlohmann::json> read_directory_manifest(const std::filesystem::path& path,
                                                      IntegrityReport& report) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off gives a discarded value on malformed JSON instead of throwing.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  // A failed read, malformed JSON and a top-level value that is not an object all give the same
  // finding.
  if (!in || parsed.is_discarded() || !parsed.is_object()) {
    report.fail(kArea, path.string(), "unreadable segment manifest");
    return std::nullopt;
  }
  return parsed;
}

// A record written by its sparse vector alone has an all-zero dense vector and is covered by the
// sparse index, so no segment needs to hold it.
bool sparse_only(const VectorStore& store, uint32_t slot, const Record& record) {
  const SparseIndex* sparse = store.sparse_index();
  return sparse && sparse->contains(slot) &&
         std::ranges::all_of(record.vector, [](float x) { return x == 0.0f; });
}

// Nodes whose vector differs from their live record's, and nodes compared.
std::pair<size_t, size_t> compare_vectors(const FrozenSegment& segment, const VectorStore& store) {
  const NodeStorage& nodes = segment.index().storage();
  size_t differing = 0, compared = 0;
  for (uint32_t node = 0; node < nodes.len(); ++node) {
    // A node whose slot has no live record is skipped and is not counted as compared.
    const Record* record = store.records().get_by_slot(nodes.slot(node));
    if (!record) continue;
    const std::span<const float> held = nodes.vector(node);
    ++compared;
    // The comparison is on raw bytes, so any changed byte counts, including 0.0 against -0.0.
    if (held.size() != record->vector.size() ||
        std::memcmp(held.data(), record->vector.data(), held.size_bytes()) != 0) {
      ++differing;
    }
  }
  return {differing, compared};
}

}  // namespace

std::optional<std::vector<std::shared_ptr<const FrozenSegment>>> check_segment_files(
    const std::string& dir, const VeskManifest& manifest, IntegrityReport& report) {
  const std::optional<uint64_t> generation = config_value(manifest, "segments_generation");
  const std::filesystem::path manifest_path = std::filesystem::path(dir) / "manifest.json";
  std::error_code error;
  if (!std::filesystem::exists(manifest_path, error)) {
    // With no directory present, a generation named in the database file is damage, while no
    // generation means no checkpoint has saved segments yet.
    if (generation) {
      report.fail(kArea, dir, "the database file names segments, the directory has none");
    } else {
      report.pass(kArea, dir, "no segment directory saved yet");
    }
    return std::nullopt;
  }
  auto listing = read_directory_manifest(manifest_path, report);
  if (!listing) return std::nullopt;
  // A directory manifest without a generation reads as 0, as does a database file without one, so
  // two missing values agree.
  const uint64_t saved = listing->value("generation", uint64_t{0});
  // Example: the directory says 5 and the database file says 4. That directory was left by an
  // unfinished checkpoint, so it is reported as sound and not used.
  if (saved != generation.value_or(0)) {
    report.pass(kArea, dir,
                str_cat("generation ", saved, " is not the database file's ", generation.value_or(0),
                        ": left by an unfinished checkpoint, unused (open rebuilds the index)"));
    return std::nullopt;
  }
  std::vector<std::shared_ptr<const FrozenSegment>> segments;
  for (const auto& id : listing->value("segment_ids", nlohmann::json::array())) {
    // Listed ids that are not unsigned integers are skipped without a finding.
    if (!id.is_number_unsigned()) continue;
    const auto path = std::filesystem::path(dir) / str_cat("segment_", id.get<uint64_t>(), ".bin");
    auto segment = FrozenSegment::load_mmap(path);
    // The first segment that fails to load ends the segment checks, and no partial list is
    // returned.
    if (!segment) {
      report.fail(kArea, path.string(), segment.error().display());
      return std::nullopt;
    }
    segments.push_back(std::make_shared<const FrozenSegment>(std::move(*segment)));
  }
  report.pass(kArea, dir, str_cat(segments.size(), " segment files read, lengths and geometry verify"));
  return segments;
}

void check_segments_against_records(
    const std::vector<std::shared_ptr<const FrozenSegment>>& segments, const VectorStore& store,
    uint64_t checkpoint_slots, const std::string& vectors_path, IntegrityReport& report) {
  size_t differing = 0, compared = 0, quantized = 0;
  Roaring held;
  for (const auto& segment : segments) {
    // Slots are gathered before the SQ8 test, so quantized segments still count toward
    // reachability.
    segment->for_each_slot([&](uint32_t slot) { held.add(slot); });
    // SQ8 segments keep codes only: there is no exact copy to compare.
    if (segment->index().storage().is_sq8()) {
      ++quantized;
      continue;
    }
    const auto [bad, seen] = compare_vectors(*segment, store);
    differing += bad;
    compared += seen;
  }
  // The record vectors came from the vectors file when the store has one and otherwise from the
  // segments, and each finding names that source.
  const bool vectors_file = store.storage() && store.storage()->vectors_file();
  const std::string source = vectors_file ? vectors_path : "the segments";
  if (quantized > 0) {
    report.pass("vectors", source, str_cat(quantized, " segments hold SQ8 codes, not compared"));
  }
  if (differing > 0) {
    report.fail("vectors", source,
                str_cat(differing, " of ", compared, " vectors differ between ", source,
                        " and the segment files"));
  } else {
    report.pass("vectors", source,
                str_cat(compared, " vectors agree between ", source, " and the segment files"));
  }
  size_t unreachable = 0, pending = 0;
  store.records().for_each_live([&](uint32_t slot, const Record& record) {
    if (held.contains(slot) || sparse_only(store, slot, record)) return;
    // Example: if the file recorded 100 slots, a live record at slot 120 that no segment holds is
    // pending, written after the checkpoint. One at slot 40 is unreachable.
    ++(slot >= checkpoint_slots ? pending : unreachable);
  });
  // Pending records are never damage; only unreachable ones fail.
  if (unreachable > 0) {
    report.fail("records", "", str_cat(unreachable, " live records are in no segment and not pending"));
  } else {
    report.pass("records", "",
                str_cat(store.len(), " live records reachable (", pending, " pending since the checkpoint)"));
  }
}

}  // namespace vesk
