// Sparse vectors in a VectorStore: writes (sparse only, or riding on a dense write), the sparse
// search with its filter paths, and the reciprocal-rank fusion of dense and sparse results.
//
// Durability: a sparse write on a persistent store logs the sparse vector right after its
// record's insert entry, both under one sync, and replay puts it back at the record's slot; so an
// acknowledged sparse write survives a crash exactly as its record does. The light checkpoint,
// which does not save the sparse index, becomes a full one once the index exists
// (sparse_component.h).
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/float_order.h"
#include "common/str_cat.h"
#include "vector/metadata/default_metadata.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

constexpr const char* kNotEnabled = "Sparse index not enabled. Call enable_sparse() first";
constexpr const char* kMultiVectorStore =
    "Sparse vectors are not supported on a multi-vector store: its records are token documents";
constexpr const char* kUnknownDimension =
    "A sparse-only record needs the store's vector dimension: open with dimensions=N or store a "
    "dense vector first";
// The rank constant of reciprocal rank fusion.
constexpr float kRrfConstant = 60.0f;
// Candidates fetched per wanted result by the filter fallback and by each side of a fusion.
constexpr size_t kOverfetch = 4;

size_t overfetched(size_t k) {
  size_t n = 0;
  if (__builtin_mul_overflow(k, kOverfetch, &n)) return std::numeric_limits<size_t>::max();
  return n;
}

std::vector<Hit> negated(std::span<const SlotScore> hits) {
  std::vector<Hit> out;
  out.reserve(hits.size());
  for (const SlotScore& hit : hits) out.push_back({hit.slot, -hit.score});
  return out;
}

// Fused scores by identifier, in first-seen order; each identifier keeps the metadata of the
// result it was first seen in.
class RankFusion {
 public:
  void add(std::span<const SearchResult> ranked, float weight) {
    for (size_t rank = 0; rank < ranked.size(); ++rank) {
      const float share = weight / (static_cast<float>(rank) + kRrfConstant + 1.0f);
      auto [entry, fresh] = position_.try_emplace(ranked[rank].id, fused_.size());
      if (fresh) fused_.emplace_back(ranked[rank].id, 0.0f, ranked[rank].metadata);
      float& score = fused_[entry->second].distance;  // the score until finish()
      score = score + share;
    }
  }
  std::vector<SearchResult> finish(size_t k) && {
    for (SearchResult& result : fused_) result.distance = -result.distance;
    std::stable_sort(fused_.begin(), fused_.end(), [](const SearchResult& a, const SearchResult& b) {
      return total_order_less(a.distance, b.distance);
    });
    if (fused_.size() > k) fused_.erase(fused_.begin() + static_cast<ptrdiff_t>(k), fused_.end());
    return std::move(fused_);
  }

 private:
  std::unordered_map<std::string, size_t> position_;
  std::vector<SearchResult> fused_;
};

}  // namespace

Result<void> VectorStore::enable_sparse() {
  if (sparse_.index) return {};
  sparse_.enable();
  if (!storage_) return {};
  // No log entry records that the index exists: the database file must hold it now.
  auto written = flush_internal(false);
  if (!written && !sparse_.stored) sparse_.index.reset();
  return written;
}

Result<void> VectorStore::set_sparse(std::string id, const SparseVector& v,
                                     std::optional<JsonValue> metadata) {
  if (muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kMultiVectorStore);
  JsonValue stored = metadata ? std::move(*metadata) : JsonValue::empty_object();
  const std::optional<uint32_t> existing = records_.get_slot(id);
  if (!existing && records_.dimensions() == 0) return Fail(ErrorCode::InvalidArgument, kUnknownDimension);
  const std::vector<float> zeros(existing ? 0 : records_.dimensions(), 0.0f);
  const std::span<const float> vector = existing ? *records_.get_vector(*existing) : zeros;
  // An existing record keeps its standing: a dense record stays one, a sparse-only one stays
  // sparse-only.
  const bool sparse_only = !existing || sparse_.is_sparse_only(*existing);
  LogBatch log = record_log(id, vector, stored);
  log.append(journal().sparse_write(id, v, vector, sparse_only));
  if (auto logged = journal().commit(log); !logged) return logged;

  uint32_t slot;
  if (existing) {
    slot = *existing;
    metadata_index_.update_record_metadata(slot, stored);
    if (auto updated = records_.update_metadata(slot, std::move(stored)); !updated) return updated;
    // The write carries no text: the record's document goes, as with any replacement.
    text_.written(id, true, TextOfWrite::Dropped);
  } else {
    auto created = records_.set(std::move(id), zeros, std::move(stored));
    if (!created) return std::unexpected(created.error());
    slot = *created;
    metadata_index_.insert_record(slot, records_.get_by_slot(slot)->metadata);
  }
  sparse_.enable().insert(slot, v);
  sparse_.set_sparse_only(slot, sparse_only);
  return checkpoint_after_logged_write();
}

Result<void> VectorStore::set_hybrid_sparse(std::string id, std::vector<float> vector,
                                            const SparseVector& v,
                                            std::optional<JsonValue> metadata) {
  if (muvera_encoder_) return Fail(ErrorCode::InvalidArgument, kMultiVectorStore);
  auto slot = set_vector_record(std::move(id), std::move(vector), std::move(metadata), {}, &v);
  if (!slot) return std::unexpected(slot.error());
  return {};
}

LogBatch VectorStore::sparse_standing_log(std::string_view id, uint32_t slot) {
  if (!sparse_.index || !sparse_.is_sparse_only(slot)) return {};
  const std::optional<SparseVector> v = sparse_.index->get(slot);
  if (!v) return {};
  return journal().sparse_write(id, *v, *records_.get_vector(slot), true);
}

Result<std::vector<SearchResult>> VectorStore::sparse_search(const SparseVector& query, size_t k,
                                                             const MetadataFilter* filter) const {
  if (!sparse_.index) return Fail(ErrorCode::InvalidArgument, kNotEnabled);
  if (!filter) return slots_to_search_results(records_, negated(sparse_.index->search(query, k)));
  if (std::optional<Roaring> allowed = filter->evaluate_bitmap(metadata_index_)) {
    return slots_to_search_results(
        records_, negated(sparse_.index->search_with_bitmap(query, k, *allowed)));
  }
  // The index cannot list the matches: filter a wider unfiltered result.
  std::vector<SlotScore> kept;
  for (const SlotScore& hit : sparse_.index->search(query, overfetched(k))) {
    if (kept.size() >= k) break;
    if (hit.slot >= records_.slot_count() || !records_.is_live(hit.slot)) continue;
    const Record* record = records_.get_by_slot(hit.slot);
    if (filter->matches(record && record->metadata ? *record->metadata : DEFAULT_METADATA())) {
      kept.push_back(hit);
    }
  }
  return slots_to_search_results(records_, negated(kept));
}

Result<std::vector<SearchResult>> VectorStore::hybrid_sparse_search(
    std::span<const float> dense_query, const SparseVector& sparse_query, size_t k, float alpha,
    const MetadataFilter* filter) const {
  alpha = std::clamp(alpha, 0.0f, 1.0f);
  const size_t n = overfetched(k);
  RankFusion fusion;
  if (alpha > 0.0f) {
    SearchOptions options;
    options.filter = filter;
    auto dense = search_with_options(dense_query, n, options);
    if (!dense) return dense;
    fusion.add(*dense, alpha);
  }
  if (alpha < 1.0f) {
    auto sparse = sparse_search(sparse_query, n, filter);
    if (!sparse) return sparse;
    fusion.add(*sparse, 1.0f - alpha);
  }
  return std::move(fusion).finish(k);
}

}  // namespace vesk
