/*
 * Builds stores. with_defaults makes an empty in-memory store whose record store has the given
 * dimension. The options builder and the multi-vector constructor both start from it: the builder
 * then sets the index, quantization, memory and text settings, and the multi-vector constructor
 * adds the encoder and the token storage. A configured text search gets an in-memory text index
 * during build, and a failure there returns the error instead of a store.
 */
#include "vector/store/vector_store.h"

#include <cstdint>

namespace vesk {

VectorStore VectorStore::with_defaults(size_t dimensions) {
  VectorStore store;
  store.records_ = RecordStore(static_cast<uint32_t>(dimensions));
  return store;
}

Result<VectorStore> VectorStoreOptions::build() const {
  // Records hold their dimension as u32; a wider one could never be matched by any vector.
  if (dimensions > UINT32_MAX) return Fail(ErrorCode::InvalidArgument, "dimensions overflow u32");
  VectorStore store = VectorStore::with_defaults(dimensions);
  store.hnsw_m_ = m.value_or(kDefaultM);
  store.hnsw_ef_construction_ = ef_construction.value_or(kDefaultEfConstruction);
  store.hnsw_ef_search_ = ef_search.value_or(kDefaultEfSearch);
  store.distance_metric_ = metric.value_or(Metric::L2);
  store.pending_quantization_ = quantization;
  // Rescoring follows quantization unless it is set itself: quantization on and rescore unset
  // gives rescore on.
  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = oversample.value_or(kDefaultOversample);
  store.max_memory_bytes_ = max_memory_bytes;
  store.text_search_config_ = text_search_config;
  // The configuration is also kept above, so a later enable_text_search_with_config without a
  // budget reuses its writer budget; enabling then finds this index and changes nothing.
  if (text_search_config) {
    auto index = TextIndex::open_in_memory_with_config(*text_search_config);
    if (!index) return std::unexpected(index.error());
    store.text_.index.emplace(std::move(*index));
  }
  return store;
}

Result<VectorStore> VectorStoreOptions::open(const std::string& path) const {
  return VectorStore::open_with_options(path, *this);
}

Result<VectorStore> VectorStore::multi_vector_with(size_t token_dimension,
                                                   const MultiVectorConfig& config) {
  auto encoder = MuveraEncoder::create(token_dimension, config);
  if (!encoder) return std::unexpected(encoder.error());
  // The record dimension is the encoder's output dimension, not token_dimension: records hold
  // document encodings, while the token vectors go to the token storage sized by token_dimension.
  VectorStore store = with_defaults(encoder->fde_dimension());
  // Encodings are compared by inner product, whatever the default metric is.
  store.distance_metric_ = Metric::InnerProduct;
  store.muvera_encoder_.emplace(std::move(*encoder));
  store.tokens_.storage.emplace(token_dimension);
  return store;
}

}  // namespace vesk
