// Persistence of a multi-vector store's documents: the encoder configuration and token storage
// in the database file, the logged documents replayed at open, the repair of a token storage
// that disagrees with the record slots, and merging another store's documents.
//
// A document is its record (the encoding) plus its tokens at the same slot. Every path that
// brings records back - the database file, the log, a merge - brings their tokens with them, and
// open ends with entry i of the token storage belonging to slot i whatever it found on disk, so
// that no recovered store rejects later inserts with a slot mismatch.
#include "common/json_text.h"
#include "common/str_cat.h"
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

MultiVectorConfig config_of(const PersistedMuveraConfig& stored) {
  MultiVectorConfig config;
  config.repetitions = stored.repetitions;
  config.partition_bits = stored.partition_bits;
  config.seed = stored.seed;
  config.d_proj = stored.d_proj;
  config.pool_factor = stored.pool_factor;
  config.max_tokens = stored.max_tokens;
  return config;
}

PersistedMuveraConfig persisted_config(const MuveraEncoder& encoder) {
  const MultiVectorConfig& config = encoder.config();
  PersistedMuveraConfig stored;
  stored.repetitions = config.repetitions;
  stored.partition_bits = config.partition_bits;
  stored.seed = config.seed;
  stored.token_dim = encoder.token_dimension();
  stored.d_proj = config.d_proj;
  stored.pool_factor = config.pool_factor;
  stored.max_tokens = config.max_tokens;
  return stored;
}

TokenSpans split_tokens(std::span<const float> flat, size_t dim) {
  TokenSpans tokens;
  tokens.reserve(flat.size() / dim);
  for (size_t at = 0; at + dim <= flat.size(); at += dim) tokens.push_back(flat.subspan(at, dim));
  return tokens;
}

}  // namespace

Result<void> VectorStore::restore_multi_vector(const ConfigMap& config,
                                               const StoredPayloads& payloads) {
  const std::optional<PersistedMuveraConfig> persisted = PersistedMuveraConfig::read_from(config);
  if (!persisted) return {};
  const PersistedMuveraConfig& stored = *persisted;
  auto encoder = MuveraEncoder::create(stored.token_dim, config_of(stored));
  if (!encoder) return Fail(ErrorCode::Corruption, str_cat("Failed to restore multi-vector encoder: ", encoder.error().message()));
  if (records_.dimensions() != 0 && records_.dimensions() != encoder->fde_dimension()) {
    return Fail(ErrorCode::Corruption, str_cat("Multi-vector encoding dimension ", encoder->fde_dimension(),
                        " does not match the stored dimension ", records_.dimensions()));
  }
  auto storage =
      MultiVecStorage::from_bytes(payloads.get(Payload::MultiVectorTokens).value_or(Bytes()),
                                  payloads.get(Payload::MultiVectorOffsets).value_or(Bytes()),
                                  stored.token_dim);
  if (!storage) {
    return Fail(ErrorCode::Corruption, str_cat("Failed to deserialize MultiVecStorage: ", storage.error().message()));
  }
  records_.set_dimensions(static_cast<uint32_t>(encoder->fde_dimension()));
  muvera_encoder_.emplace(std::move(*encoder));
  tokens_.storage.emplace(std::move(*storage));
  return {};
}

Result<void> VectorStore::replay_multi_vector_insert(WalMultiVectorData document,
                                                     Roaring& pending) {
  // Tokens of another dimension cannot belong to this store (a damaged entry whose checksum
  // still held): skipped like any entry that does not verify.
  if (!muvera_encoder_ || document.token_dim != muvera_encoder_->token_dimension()) return {};
  const TokenSpans tokens = split_tokens(document.tokens, document.token_dim);
  if (!tokens_.storage->check_capacity(tokens.size())) return {};
  std::optional<JsonValue> metadata;
  if (!document.metadata_json.empty()) {
    if (auto parsed = parse_json_text(document.metadata_json)) metadata = std::move(*parsed);
  }
  align_token_storage(pending);
  if (auto old_slot = records_.get_slot(document.id)) pending.add(*old_slot);
  auto slot = records_.set(std::move(document.id), muvera_encoder_->encode_document(tokens),
                           std::move(metadata));
  if (!slot) return std::unexpected(slot.error());
  // Cannot fail: the capacity was checked and every token has the storage's dimension.
  (void)tokens_.storage->add(tokens);
  pending.add(*slot);
  return {};
}

void VectorStore::align_token_storage(Roaring& pending) {
  if (!tokens_.storage) return;
  const uint32_t slots = records_.slot_count();
  if (tokens_.storage->len() > slots) tokens_.storage->resize_entries(slots);
  for (auto slot = static_cast<uint32_t>(tokens_.storage->len()); slot < slots; ++slot) {
    std::optional<std::string_view> id = records_.get_id(slot);
    if (!id || !records_.is_live(slot) || records_.get_slot(*id) != slot) continue;
    // A document whose tokens never reached disk cannot be scored; keeping its encoding alone
    // would leave a record that reranking silently skips.
    records_.remove(std::string(*id));
    pending.add(slot);
  }
  tokens_.storage->resize_entries(slots);
}

void VectorStore::add_multi_vector_config(CheckpointOptions& options) const {
  if (muvera_encoder_) persisted_config(*muvera_encoder_).write_to(options.config);
}

Result<void> VectorStore::check_mergeable(const VectorStore& other) const {
  if (is_multi_vector() != other.is_multi_vector()) {
    return Fail(
        ErrorCode::InvalidArgument,
        "Cannot merge a multi-vector database with a single-vector one: a multi-vector document "
        "needs its token vectors");
  }
  if (!is_multi_vector()) return {};
  if (muvera_encoder_->token_dimension() != other.muvera_encoder_->token_dimension() ||
      muvera_encoder_->config() != other.muvera_encoder_->config()) {
    return Fail(
        ErrorCode::InvalidArgument,
        "Cannot merge multi-vector databases of different token dimensions or multi_vector "
        "settings: their encodings are not comparable");
  }
  if (tokens_.storage->len() != records_.slot_count()) {
    return Fail(ErrorCode::Internal, str_cat("Internal error: slot mismatch RecordStore=", records_.slot_count(),
                        " MultiVecStorage=", tokens_.storage->len(),
                        ". This indicates a bug - please report it."));
  }
  return {};
}

Result<uint32_t> VectorStore::merge_record(const VectorStore& other, uint32_t slot,
                                           const Record& record, std::string id) {
  if (!tokens_.storage) return records_.set(std::move(id), record.vector, record.metadata);
  // Same configuration on both sides (check_mergeable), so the encoding is copied as it is.
  std::optional<TokenSpans> tokens = other.tokens_.storage->get_tokens(slot);
  if (!tokens) return Fail(ErrorCode::Corruption, str_cat("Multi-vector document '", record.id, "' has no tokens"));
  if (auto fits = tokens_.storage->check_capacity(tokens->size()); !fits) {
    return std::unexpected(fits.error());
  }
  auto new_slot = records_.set(std::move(id), record.vector, record.metadata);
  if (!new_slot) return new_slot;
  (void)tokens_.storage->add(*tokens);
  return new_slot;
}

}  // namespace vesk
