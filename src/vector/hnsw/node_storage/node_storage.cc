/*
 * Keeps fixed-size node records in a backing that grows, or that is mapped, alongside side data.
 * That side data is a map of upper-level lists per node, squared norms and SQ8 code sums indexed
 * by node, and, for SQ8 storage before training, an f32 buffer. Until kTrainingVectors are
 * buffered, SQ8 storage zeroes each record's codes and keeps the input in that buffer.
 * train_quantization then fits the parameters, encodes every buffered vector into its record and
 * frees the buffer. Access by node id goes through record() or mutable_record(), which abort on
 * ids at or beyond len_.
 */
#include "vector/hnsw/node_storage/node_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "vector/hnsw/internal_error.h"

namespace vesk {

namespace {

// Bytes the map spends per upper level of a node, besides the ids themselves.
constexpr size_t kUpperListOverhead = 24;

// Copying with memcpy reads fields at any byte offset without alignment or aliasing trouble, since
// records are raw bytes.
template <typename T>
T load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <typename T>
void store(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

// Grows the list with value-initialised entries so that index n exists; it never shrinks the list.
template <typename T>
void extend_to(std::vector<T>& list, uint32_t n) {
  if (list.size() <= n) list.resize(size_t{n} + 1, T{});
}

}  // namespace

NodeStorage NodeStorage::create(size_t dimensions, size_t m, uint8_t max_level) {
  return NodeStorage(NodeLayout::full_precision(dimensions, m), max_level, false);
}

NodeStorage NodeStorage::create_sq8(size_t dimensions, size_t m, uint8_t max_level) {
  return NodeStorage(NodeLayout::sq8(dimensions, m), max_level, true);
}

NodeStorage NodeStorage::owned_copy() const {
  // The copy gets the same layout, level cap and mode, then len_ records from the backing and
  // every side container.
  NodeStorage copy(layout_, max_level_, sq8_);
  copy.backing_ = backing_.owned_copy(len_, layout_.node_size);
  copy.len_ = len_;
  copy.upper_neighbors_ = upper_neighbors_;
  copy.sq8_trained_ = sq8_trained_;
  copy.sq8_params_ = sq8_params_;
  copy.norms_ = norms_;
  copy.sq8_sums_ = sq8_sums_;
  copy.training_buffer_ = training_buffer_;
  return copy;
}

size_t NodeStorage::memory_usage() const {
  // The total is records plus side arrays plus an estimate for the upper-list map: 24 bytes per
  // list besides its ids.
  size_t bytes = backing_.bytes(layout_.node_size);
  bytes += sizeof(float) * (norms_.size() + training_buffer_.size());
  bytes += sizeof(int32_t) * sq8_sums_.size();
  for (const auto& [node, lists] : upper_neighbors_) {
    bytes += kUpperListOverhead * lists.size();
    for (const auto& list : lists) bytes += sizeof(uint32_t) * list.size();
  }
  return bytes;
}

std::span<const std::byte> NodeStorage::as_bytes() const {
  // Exactly len_ records, with no capacity beyond them.
  return {data(), len_ * layout_.node_size};
}

uint32_t NodeStorage::allocate_node() {
  // Ids are u32, so the highest id handed out is UINT32_MAX - 1.
  if (len_ >= std::numeric_limits<uint32_t>::max()) fatal_internal_error("Node offset overflow");
  // The backing grows only when every slot is taken.
  if (len_ == backing_.capacity()) backing_.grow(len_, layout_.node_size);
  return static_cast<uint32_t>(len_++);
}

void NodeStorage::reserve(size_t count) { backing_.reserve(len_, layout_.node_size, count); }

void NodeStorage::shrink_to_fit() {
  backing_.shrink_to_fit(len_, layout_.node_size);
  norms_.shrink_to_fit();
  sq8_sums_.shrink_to_fit();
}

void NodeStorage::check_node(uint32_t n) const {
  if (n >= len_) node_out_of_bounds(n);
}

void NodeStorage::node_out_of_bounds(uint32_t n) const {
  fatal_internal_error("Node ID " + std::to_string(n) + " out of bounds (len=" +
                       std::to_string(len_) + ")");
}

const std::byte* NodeStorage::record(uint32_t n) const {
  check_node(n);
  return data() + size_t{n} * layout_.node_size;
}

std::byte* NodeStorage::mutable_record(uint32_t n) {
  check_node(n);
  return backing_.mutable_data() + size_t{n} * layout_.node_size;
}

// --- vectors ---

std::expected<void, std::string> NodeStorage::set_vector(uint32_t n,
                                                         std::span<const float> vector) {
  // The dimension check comes before any write, so a mismatch leaves the node untouched.
  if (vector.size() != layout_.dimensions) return std::unexpected("Vector dimension mismatch");
  if (!sq8_) {
    set_full_precision_vector(n, vector);
    return {};
  }
  // Before training, SQ8 storage only buffers the vector, and may train on this call.
  if (!sq8_trained_) return buffer_training_vector(n, vector);
  if (!sq8_params_) return std::unexpected("SQ8 params missing despite trained flag");
  set_sq8_vector(n, vector);
  return {};
}

void NodeStorage::set_full_precision_vector(uint32_t n, std::span<const float> vector) {
  std::byte* at = mutable_record(n) + layout_.vector_offset;
  std::memcpy(at, vector.data(), vector.size_bytes());
  // Left to right from -0.0 with each product rounded: the order is part of the stored value.
  float norm = -0.0f;
  for (float x : vector) norm += x * x;
  // A norm is kept for every full-precision vector, indexed by node id.
  extend_to(norms_, n);
  norms_[n] = norm;
}

// Node n's vector goes to n*d, so buffer positions always match node ids; a node stored out of
// order leaves zero vectors for the gap (graphs store nodes in order, so none arises there).
std::expected<void, std::string> NodeStorage::buffer_training_vector(
    uint32_t n, std::span<const float> vector) {
  std::byte* codes = mutable_record(n) + layout_.vector_offset;
  // Zeroed codes give the record defined bytes until training encodes the real vector.
  std::memset(codes, 0, layout_.dimensions);
  // For example, d=4 and n=3 start at 12, and the buffer grows to 16 floats, padding any gap with
  // zeros.
  const size_t start = size_t{n} * layout_.dimensions;
  if (training_buffer_.size() < start + vector.size()) {
    training_buffer_.resize(start + vector.size(), 0.0f);
  }
  std::copy(vector.begin(), vector.end(), training_buffer_.begin() + start);
  // The call that brings the count to kTrainingVectors trains, and its error, if any, is that
  // call's result.
  if (buffered_vectors() < kTrainingVectors) return {};
  return train_quantization();
}

size_t NodeStorage::buffered_vectors() const {
  const size_t d = layout_.dimensions;
  // With d=0 the buffer stays empty, so the node count stands in instead of dividing by zero.
  return d == 0 ? len_ : training_buffer_.size() / d;
}

// Encodes into node n's record and keeps the node's norm and code sum beside it.
void NodeStorage::set_sq8_vector(uint32_t n, std::span<const float> vector) {
  auto* codes = reinterpret_cast<uint8_t*>(mutable_record(n) + layout_.vector_offset);
  const std::span<uint8_t> code_span(codes, layout_.dimensions);
  sq8_params_->encode(vector, code_span);
  extend_to(norms_, n);
  extend_to(sq8_sums_, n);
  // The norm comes from the decoded codes rather than the input, so it matches the values
  // distance_sq8 works on.
  norms_[n] = sq8_params_->dequantized_norm_squared(code_span);
  sq8_sums_[n] = code_sum(code_span);
}

std::expected<void, std::string> NodeStorage::train_quantization() {
  if (!sq8_) return std::unexpected("SQ8 training requires SQ8 storage");
  if (sq8_trained_) return std::unexpected("SQ8 parameters are already trained");
  if (!backing_.is_owned()) fatal_internal_error("Cannot mutate mmap-backed storage");
  const size_t d = layout_.dimensions;
  // Only nodes both allocated and buffered take part in training and encoding.
  const size_t count = std::min(buffered_vectors(), len_);
  auto params =
      ScalarParams::train_with_percentiles(std::span(training_buffer_).first(count * d), d);
  if (!params) return std::unexpected(params.error().message());
  sq8_params_ = *params;
  sq8_trained_ = true;
  for (uint32_t n = 0; n < count; ++n) {
    set_sq8_vector(n, std::span(training_buffer_).subspan(size_t{n} * d, d));
  }
  // Swapping with an empty vector releases the buffer's memory; clearing it would keep the
  // capacity.
  std::vector<float>().swap(training_buffer_);
  return {};
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  // A nullopt here means no estimate is available: storage that is untrained or lacks parameters,
  // or a query of the wrong length.
  if (!sq8_trained_ || !sq8_params_ || query.size() != layout_.dimensions) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

std::optional<float> NodeStorage::distance_sq8(const QueryPrep& prep, uint32_t n) const {
  // Any missing parameter or per-node side entry, or a node id at or beyond len_, yields nullopt
  // instead of an estimate.
  if (!sq8_trained_ || !sq8_params_ || n >= len_ || n >= norms_.size() ||
      n >= sq8_sums_.size() || prep.quantized.size() != layout_.dimensions) {
    return std::nullopt;
  }
  return sq8_params_->distance_sq8(prep, quantized_vector(n), norms_[n], sq8_sums_[n]);
}

std::span<const float> NodeStorage::vector(uint32_t n) const {
  // SQ8 records hold codes, not floats, so asking for a float view aborts.
  if (sq8_) fatal_internal_error("get_vector_ref not supported for SQ8, use get_dequantized()");
  return {reinterpret_cast<const float*>(record(n) + layout_.vector_offset), layout_.dimensions};
}

std::optional<StridedVectors> NodeStorage::exact_vectors() const {
  const size_t d = layout_.dimensions;
  if (!sq8_) {
    // Full precision: the vectors start at record 0's vector field, spaced one node_size apart.
    return StridedVectors{data() + layout_.vector_offset, layout_.node_size, d, len_};
  }
  // Trained SQ8 storage has no f32 vectors to offer.
  if (sq8_trained_) return std::nullopt;
  // Untrained SQ8: the buffered f32 rows, spaced d floats apart, limited to nodes both buffered
  // and allocated.
  return StridedVectors{reinterpret_cast<const std::byte*>(training_buffer_.data()),
                        d * sizeof(float), d, std::min(buffered_vectors(), len_)};
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t n) const {
  check_node(n);
  if (sq8_trained_) {
    if (!sq8_params_) return std::nullopt;
    std::vector<float> values(layout_.dimensions);
    dequantize_into(n, values);
    return values;
  }
  const auto vectors = exact_vectors();
  // An untrained node that was never buffered has nothing to return.
  if (!vectors || n >= vectors->count) return std::nullopt;
  const float* v = vectors->at(n);
  return std::vector<float>(v, v + vectors->dimensions);
}

std::span<const uint8_t> NodeStorage::quantized_vector(uint32_t n) const {
  if (!sq8_) fatal_internal_error("quantized_vector() only available in SQ8 mode");
  return {reinterpret_cast<const uint8_t*>(record(n) + layout_.vector_offset),
          layout_.dimensions};
}

void NodeStorage::dequantize_into(uint32_t n, std::span<float> out) const {
  if (!sq8_params_ || out.size() != layout_.dimensions) {
    fatal_internal_error("dequantize_into() needs trained SQ8 storage and d values");
  }
  const std::span<const uint8_t> codes = quantized_vector(n);
  // Each code is decoded on its own with the trained parameters.
  for (size_t i = 0; i < codes.size(); ++i) out[i] = sq8_params_->decode(codes[i]);
}

// --- slot and level ---

uint32_t NodeStorage::slot(uint32_t n) const {
  // The slot is the first four bytes at metadata_offset; the level is the byte after it.
  return load<uint32_t>(record(n) + layout_.metadata_offset);
}

void NodeStorage::set_slot(uint32_t n, uint32_t slot) {
  store(mutable_record(n) + layout_.metadata_offset, slot);
}

uint8_t NodeStorage::level(uint32_t n) const {
  return load<uint8_t>(record(n) + layout_.metadata_offset + 4);
}

void NodeStorage::set_level(uint32_t n, uint8_t level) {
  store(mutable_record(n) + layout_.metadata_offset + 4, level);
}

// --- neighbours ---

void NodeStorage::set_neighbors(uint32_t n, std::span<const uint32_t> ids) {
  // Lists longer than 2*M abort the process rather than being truncated.
  if (ids.size() > layout_.max_neighbors) {
    fatal_internal_error("Too many neighbors: " + std::to_string(ids.size()) + " > " +
                         std::to_string(layout_.max_neighbors));
  }
  std::byte* at = mutable_record(n);
  // Only the u16 count at offset 0 is written; ids stored beyond the new count keep their old
  // bytes.
  store(at, static_cast<uint16_t>(ids.size()));
  std::memcpy(at + NodeLayout::kNeighborsOffset, ids.data(), ids.size_bytes());
}

std::span<const uint32_t> NodeStorage::upper_neighbors(uint32_t n, size_t level) const {
  check_node(n);
  const auto it = upper_neighbors_.find(n);
  // A node with fewer stored upper lists than `level` yields an empty span; `level` must be at
  // least 1.
  if (it == upper_neighbors_.end() || it->second.size() < level) return {};
  return it->second[level - 1];
}

void NodeStorage::allocate_upper_levels(uint32_t n, size_t level) {
  check_node(n);
  auto& lists = upper_neighbors_[n];
  // Growing only, so the lists of existing levels are kept.
  if (lists.size() < level) lists.resize(level);
}

void NodeStorage::set_neighbors_at_level(uint32_t n, size_t level,
                                         std::span<const uint32_t> ids) {
  // Level 0 lives in the record, and upper levels live in the map.
  if (level == 0) return set_neighbors(n, ids);
  if (!backing_.is_owned()) fatal_internal_error("Cannot mutate mmap-backed storage");
  allocate_upper_levels(n, level);
  upper_neighbors_[n][level - 1].assign(ids.begin(), ids.end());
}

}  // namespace vesk
