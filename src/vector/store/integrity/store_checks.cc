/*
 * Checks the data that travels with records. The field index stored in the database file and the
 * one of the opened store are each compared with an index rebuilt from records, and sparse vectors
 * are matched to live records. Every edge must appear in its target's incoming list, and a sample
 * of documents must be found by a phrase search of their own text. check_stored_field_index works
 * from the decoded manifest alone, and check_record_components runs the other four checks in turn,
 * each adding at most one finding.
 */
#include "vector/store/integrity/store_checks.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/json_text.h"
#include "common/str_cat.h"

namespace vesk {

namespace {

// Documents searched for at most: each costs a search.
constexpr size_t kTextSample = 1000;

void report_field_index(bool equal, const std::string& what, IntegrityReport& report) {
  if (equal) {
    report.pass("field index", "", str_cat(what, " equals one rebuilt from the records"));
  } else {
    report.fail("field index", "", str_cat(what, " differs from one rebuilt from the records"));
  }
}

void check_opened_field_index(const VectorStore& store, IntegrityReport& report) {
  // The rebuilt index is keyed by the same live slots, so equality also requires the open index to
  // hold no deleted slots.
  MetadataIndex rebuilt;
  store.records().for_each_live([&](uint32_t slot, const Record& record) {
    if (record.metadata) rebuilt.index_json(slot, *record.metadata);
  });
  report_field_index(rebuilt == store.metadata_index(), "the open store's index", report);
}

void check_sparse(const VectorStore& store, IntegrityReport& report) {
  const SparseIndex* sparse = store.sparse_index();
  if (!sparse) return;
  size_t orphans = 0;
  // A sparse vector is an orphan when its slot gives no record through get_by_slot.
  for (const auto& [slot, vector] : sparse->vectors()) {
    if (!store.records().get_by_slot(slot)) ++orphans;
  }
  if (orphans > 0) {
    report.fail("sparse", "", str_cat(orphans, " sparse vectors belong to no live record"));
  } else {
    report.pass("sparse", "", str_cat(sparse->vectors().size(), " sparse vectors belong to live records"));
  }
}

bool listed_incoming(const EdgeStore& edges, const Edge& edge) {
  // The mirror must match on source and weight among the target's incoming edges of the same type.
  return std::ranges::any_of(edges.get_incoming(edge.to_id, edge.edge_type), [&](const Edge& e) {
    return e.from_id == edge.from_id && e.weight == edge.weight;
  });
}

void check_edges(const VectorStore& store, IntegrityReport& report) {
  const std::vector<Edge> edges = store.edges().all_edges();
  if (edges.empty()) return;
  size_t unmirrored = 0, foreign_ends = 0;
  for (const Edge& edge : edges) {
    if (!listed_incoming(store.edges(), edge)) ++unmirrored;
    // Each bool adds 0 or 1, so an edge with both ends unknown adds 2. These are counted only and
    // never fail the check.
    foreign_ends += !store.contains(edge.from_id) + !store.contains(edge.to_id);
  }
  // A stored edge count that differs from the listed edges fails the check even when every edge is
  // mirrored.
  if (unmirrored > 0 || edges.size() != store.edge_count()) {
    report.fail("edges", "", str_cat(unmirrored, " of ", edges.size(),
                                     " edges are missing from their target's list or the count"));
  } else {
    report.pass("edges", "", str_cat(edges.size(), " edges listed from both ends (", foreign_ends,
                                     " endpoints name no record)"));
  }
}

// The record's text as one phrase query.
std::string phrase_of(const std::string& text) {
  std::string phrase = "\"";
  // A quote inside the text would end the phrase early, so it becomes a space. For example, the
  // text a"b gives the query "a b".
  for (char c : text) phrase.push_back(c == '"' ? ' ' : c);
  return phrase + "\"";
}

void check_text(VectorStore& store, IntegrityReport& report) {
  if (!store.has_text_search()) return;
  size_t searched = 0, missing = 0;
  std::unordered_set<std::string> dangling;
  for (const StoredItem& item : store.items()) {
    // Stops after kTextSample documents that returned hits; documents skipped below do not count
    // toward the limit.
    if (searched == kTextSample) break;
    const JsonValue* text = item.metadata.is_object() ? item.metadata.find("text") : nullptr;
    if (!text || !text->is_string()) continue;
    // The limit is one above the live count, so any document of a deleted record that still
    // matches can come back too.
    auto hits = store.search_text(phrase_of(text->as_string()), store.len() + 1);
    if (!hits || hits->empty()) continue;  // a text of no searchable words
    ++searched;
    bool found = false;
    for (const auto& [id, score] : *hits) {
      found |= id == item.id;
      // Any hit whose id is not in the store belongs to a deleted record, and each such id is
      // counted once.
      if (!store.contains(id)) dangling.insert(id);
    }
    missing += !found;
  }
  if (missing > 0 || !dangling.empty()) {
    report.fail("text", "", str_cat(missing, " of ", searched, " documents not found; ",
                                    dangling.size(), " documents of deleted records found"));
  } else {
    report.pass("text", "", str_cat(searched, " documents found by their own text"));
  }
}

}  // namespace

void check_stored_field_index(const VeskManifest& manifest, IntegrityReport& report) {
  if (!manifest.metadata_index) return;
  auto stored = MetadataIndex::from_bytes(*manifest.metadata_index);
  if (!stored) {
    report.fail("field index", "", str_cat("stored index: ", stored.error().message()));
    return;
  }
  std::unordered_set<uint32_t> live;
  // Live slots are the ones the file maps to ids. Metadata of any other slot belongs to a deleted
  // record and is left out.
  for (const auto& [slot, id] : manifest.index_to_id) live.insert(slot);
  MetadataIndex rebuilt;
  for (const auto& [slot, json] : manifest.metadata) {
    if (!live.contains(slot)) continue;
    auto value = parse_json_text(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    // Metadata that fails to parse is left out of the rebuilt index, so it shows up as a mismatch
    // only when the stored index includes it.
    if (value) rebuilt.index_json(slot, *value);
  }
  report_field_index(rebuilt == *stored, "the stored index", report);
}

void check_record_components(VectorStore& store, IntegrityReport& report) {
  check_opened_field_index(store, report);
  check_sparse(store, report);
  check_edges(store, report);
  check_text(store, report);
}

}  // namespace vesk
