// NodeStorage: every node of one graph in fixed-size records, plus its upper-level lists.
//
// Node ids are dense from 0 in allocation order. Each record (layout in node_layout.h) keeps a
// node's level-0 neighbour list, vector, store slot and level together in one 64-byte aligned
// block, located by id * node_size; there is no per-node allocation for level 0. Upper-level
// lists are rare (about one node in 16 has level >= 1) and live in a hash map keyed by node id,
// each node's lists indexed by level - 1.
//
// SQ8 storage keeps one code byte per component in the record. Until its quantizer is trained,
// the f32 vectors wait in `training_buffer` (node n at n*d .. n*d + d - 1) and the records hold
// zero codes; the node-to-node and query distances then use those buffered vectors. Training
// runs once, when the buffer holds kTrainingVectors vectors or when requested explicitly: it
// fixes the parameters for the storage's whole life, encodes every buffered node into its
// record and releases the buffer. From then on each node n has its codes in the record, the
// squared norm of its decoded vector in norms()[n] and its code sum in sq8_sums()[n].
//
// Invariants: every access names a node id below len() (a fatal internal error otherwise); a
// level-0 list never holds more than 2*M ids. There is no internal locking: writers need
// exclusive access, readers shared access. Spans returned by the accessors stay valid until the
// next write to the storage.
//
// Persisted form (node_storage/serialization.cc): the records are written byte for byte and, when
// read back, used in place from a read-only file mapping (from_mmap); everything else - norms,
// SQ8 state and upper-level lists - travels in a separate auxiliary block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "compression/scalar_params.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/node_storage/node_layout.h"
#include "vector/hnsw/node_storage/storage_backing.h"
#include "vector/hnsw/node_storage/strided_vectors.h"

namespace vesk {

class NodeStorage {
 public:
  static constexpr uint8_t kDefaultMaxLevel = 8;
  // Untrained SQ8 storage trains its quantizer when it holds this many vectors.
  static constexpr size_t kTrainingVectors = 256;

  // Empty Owned storage with capacity 0, holding f32 vectors / SQ8 codes.
  static NodeStorage create(size_t dimensions, size_t m, uint8_t max_level = kDefaultMaxLevel);
  static NodeStorage create_sq8(size_t dimensions, size_t m, uint8_t max_level = kDefaultMaxLevel);

  // The record geometry a segment file stores beside its records.
  struct MappedGeometry {
    size_t len;
    size_t node_size;
    size_t neighbors_offset;
    size_t vector_offset;
    size_t metadata_offset;
    size_t dimensions;
    size_t max_neighbors;
  };

  // Storage whose `geometry.len` records are read in place from `records`, bytes of a read-only
  // mapping that `owner` keeps alive. The geometry must be one NodeStorage itself lays out for
  // its dimension and M = max_neighbors / 2, else a Storage error ("Invalid segment: ...").
  // Records that are not 64-byte aligned (files of the first version put them anywhere) are
  // copied into owned memory instead. Norms, SQ8 state and upper levels start empty until
  // deserialize_auxiliary fills them.
  static HNSWResult<NodeStorage> from_mmap(std::shared_ptr<const void> owner,
                                           std::span<const std::byte> records,
                                           const MappedGeometry& geometry);
  // The auxiliary block: storage mode, SQ8 state, norms, code sums and upper-level lists.
  std::vector<uint8_t> serialize_auxiliary() const;
  // Reads an auxiliary block into this storage (fresh from from_mmap). Fails with the reader's
  // texts, on a storage mode the records are not laid out for, and on node ids beyond len().
  // Its failures are the storage's errors (damaged bytes: Corruption); the segment reader wraps
  // them into its own.
  Result<void> deserialize_auxiliary(std::span<const uint8_t> bytes);
  // Whether the loaded state can be searched safely: the records are laid out for the storage
  // mode, and SQ8 storage is trained with a norm and a code sum for every node.
  HNSWResult<void> check_loaded() const;

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;
  // A copy in owned memory, writable whether this storage is owned or mapped.
  NodeStorage owned_copy() const;

  // --- shape ---
  size_t len() const { return len_; }
  const NodeLayout& layout() const { return layout_; }
  size_t dimensions() const { return layout_.dimensions; }
  size_t node_size() const { return layout_.node_size; }
  size_t max_neighbors() const { return layout_.max_neighbors; }
  size_t max_neighbors_upper() const { return layout_.max_neighbors_upper; }
  uint8_t max_level() const { return max_level_; }
  size_t capacity() const { return backing_.capacity(); }
  bool is_sq8() const { return sq8_; }
  bool sq8_trained() const { return sq8_trained_; }
  // Bytes of records, norms, SQ8 side lists and upper-level lists.
  size_t memory_usage() const;
  // The first len() records, byte for byte.
  std::span<const std::byte> as_bytes() const;

  // Returns the next node id (len()) and grows the records first when they are full.
  uint32_t allocate_node();
  // Room for `count` records in all, allocated exactly (a bulk build knows its size).
  void reserve(size_t count);
  // Releases the room past len() (a frozen graph never grows again).
  void shrink_to_fit();

  // --- vectors ---
  // Stores node n's vector: f32 values, SQ8 codes, or on untrained SQ8 storage the buffered copy
  // (training when the buffer reaches kTrainingVectors, whose failure is returned). Fails with
  // "Vector dimension mismatch" on a length other than d.
  std::expected<void, std::string> set_vector(uint32_t n, std::span<const float> vector);
  // Node n's f32 values in its record; full-precision storage only.
  std::span<const float> vector(uint32_t n) const;
  // Every node's f32 vector where it is held without conversion: the records, or the
  // training buffer of untrained SQ8 storage. Absent once only SQ8 codes exist. `count` may be
  // below len() when a node's vector was never stored.
  std::optional<StridedVectors> exact_vectors() const;
  // An owned copy of node n's f32 vector, absent when it is not available.
  std::optional<std::vector<float>> get_dequantized(uint32_t n) const;
  // Node n's SQ8 codes; SQ8 storage only.
  std::span<const uint8_t> quantized_vector(uint32_t n) const;
  // Writes node n's decoded vector into `out` (d values) without allocating; trained SQ8
  // storage only (a fatal internal error otherwise).
  void dequantize_into(uint32_t n, std::span<float> out) const;
  // Squared norm of each stored vector, indexed by node id.
  std::span<const float> norms() const { return norms_; }

  // --- SQ8 ---
  // Trains the quantizer from the buffered vectors and encodes every buffered node. On error
  // (no buffered vector, a dimension above ScalarParams::kMaxDimensions, full-precision or
  // already trained storage) nothing changes.
  std::expected<void, std::string> train_quantization();
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  // Code sum of each node, indexed by node id.
  std::span<const int32_t> sq8_sums() const { return sq8_sums_; }
  // `query` prepared for distance_sq8; absent unless trained and of length d.
  std::optional<QueryPrep> prepare_query(std::span<const float> query) const;
  // Estimated squared Euclidean distance from a prepared query to node n's decoded vector;
  // absent when untrained, n >= len(), node n has no norm or code sum, or `prep` is not of
  // length d.
  std::optional<float> distance_sq8(const QueryPrep& prep, uint32_t n) const;

  // --- slot and level ---
  uint32_t slot(uint32_t n) const;
  void set_slot(uint32_t n, uint32_t slot);
  uint8_t level(uint32_t n) const;
  void set_level(uint32_t n, uint8_t level);

  // --- neighbours ---
  // Node n's level-0 ids, read in place from its record. Inline: layer search reads one list
  // per expanded node.
  std::span<const uint32_t> neighbors(uint32_t n) const {
    if (n >= len_) node_out_of_bounds(n);
    const std::byte* at = data() + size_t{n} * layout_.node_size;
    uint16_t count;
    std::memcpy(&count, at, sizeof count);
    return {reinterpret_cast<const uint32_t*>(at + NodeLayout::kNeighborsOffset),
            std::min<size_t>(count, layout_.max_neighbors)};
  }
  // Hints the processor to load node n's level-0 list: its count and every id slot, so the
  // hint does not wait for the count. A node id beyond the nodes is ignored.
  void prefetch_neighbors(uint32_t n) const {
    if (n >= len_) return;
    const std::byte* at = data() + size_t{n} * layout_.node_size;
    const size_t bytes = NodeLayout::kNeighborsOffset + sizeof(uint32_t) * layout_.max_neighbors;
    for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
  }
  // Replaces node n's level-0 list; more than 2*M ids is a fatal internal error.
  void set_neighbors(uint32_t n, std::span<const uint32_t> ids);
  // Level 0: neighbors(n). Above: the stored list, empty when node n has none at that level.
  std::span<const uint32_t> neighbors_at_level(uint32_t n, size_t level) const {
    return level == 0 ? neighbors(n) : upper_neighbors(n, level);
  }
  // Makes node n hold at least `level` upper lists; longer sets are left as they are.
  void allocate_upper_levels(uint32_t n, size_t level);
  void set_neighbors_at_level(uint32_t n, size_t level, std::span<const uint32_t> ids);

  // Start of the record area; record n begins at n * node_size().
  const std::byte* data() const { return backing_.data(); }

  // --- renumbering (node_storage/renumbering.cc) ---
  // Whether renumber() may run: owned storage whose vectors are all in their records (not SQ8
  // storage still buffering vectors for training).
  bool can_renumber() const { return backing_.is_owned() && (!sq8_ || sq8_trained_); }
  // Moves node old_of_new[j] to id j, in place, for a permutation `old_of_new` of 0 .. len()-1:
  // records (slot field included, as it is), upper lists, norms and code sums move with their
  // node, and every neighbour id is rewritten to the new ids. Requires can_renumber(). Returns
  // the inverse map (`new_of_old`).
  std::vector<uint32_t> renumber(std::span<const uint32_t> old_of_new);

 private:
  NodeStorage(NodeLayout layout, uint8_t max_level, bool sq8)
      : layout_(layout), max_level_(max_level), sq8_(sq8) {}

  const std::byte* record(uint32_t n) const;
  std::byte* mutable_record(uint32_t n);
  void check_node(uint32_t n) const;
  [[noreturn]] void node_out_of_bounds(uint32_t n) const;
  std::span<const uint32_t> upper_neighbors(uint32_t n, size_t level) const;
  void set_full_precision_vector(uint32_t n, std::span<const float> vector);
  std::expected<void, std::string> buffer_training_vector(uint32_t n,
                                                         std::span<const float> vector);
  void set_sq8_vector(uint32_t n, std::span<const float> vector);
  size_t buffered_vectors() const;

  StorageBacking backing_;
  size_t len_ = 0;
  NodeLayout layout_;
  uint8_t max_level_;
  std::unordered_map<uint32_t, std::vector<std::vector<uint32_t>>> upper_neighbors_;
  bool sq8_;
  bool sq8_trained_ = false;
  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;
  std::vector<int32_t> sq8_sums_;
  std::vector<float> training_buffer_;
};

}  // namespace vesk
