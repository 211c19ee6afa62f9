// The persisted blob of a SparseIndex, in the compact binary encoding:
//   posting list count; per list: dimension, element count, per element: slot, f32 weight;
//   vector count; per vector: slot, index count and indices, value count and f32 values;
//   the vector count again (u64).
// Map entries are written in iteration order, which readers must not depend on.
//
// The reader treats the bytes as untrusted: every count is checked against the bytes left
// (at the smallest encoded size of one element) before anything is allocated for it, and the
// stored vectors are checked for the invariants of SparseVector.
#include <cmath>

#include "common/str_cat.h"
#include "vector/sparse/sparse_index.h"
#include "storage/binary_encoding.h"
#include "storage/try_assign.h"

namespace vesk {

namespace {

constexpr uint64_t kMinPostingElementBytes = 5;  // varint slot + f32

// A count of elements of at least `min_bytes` each that the remaining input can hold.
Result<uint64_t> read_bounded_count(BinaryReader& in, uint64_t min_bytes) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, in.read_count());
  if (count > in.remaining() / min_bytes) {
    return Fail(ErrorCode::Corruption,
                str_cat("count ", count, " exceeds the ", in.remaining(), " bytes left"));
  }
  return count;
}

Result<std::vector<PostingElement>> read_posting_list(BinaryReader& in) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, read_bounded_count(in, kMinPostingElementBytes));
  std::vector<PostingElement> elements(count);
  for (PostingElement& e : elements) {
    VESK_TRY_ASSIGN(e.id, in.read_u32());
    VESK_TRY_ASSIGN(e.weight, in.read_f32());
  }
  return elements;
}

Result<std::vector<uint32_t>> read_indices(BinaryReader& in) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, read_bounded_count(in, 1));
  std::vector<uint32_t> indices(count);
  for (uint32_t& index : indices) VESK_TRY_ASSIGN(index, in.read_u32());
  return indices;
}

Result<std::vector<float>> read_values(BinaryReader& in) {
  uint64_t count;
  VESK_TRY_ASSIGN(count, read_bounded_count(in, 4));
  std::vector<float> values(count);
  for (float& value : values) VESK_TRY_ASSIGN(value, in.read_f32());
  return values;
}

struct DecodedIndex {
  SparseIndex::Postings postings;
  SparseIndex::Vectors vectors;
};

Result<DecodedIndex> decode(std::span<const uint8_t> bytes) {
  BinaryReader in(bytes);
  DecodedIndex decoded;
  uint64_t lists;
  VESK_TRY_ASSIGN(lists, read_bounded_count(in, 2));
  for (uint64_t i = 0; i < lists; ++i) {
    uint32_t dim;
    VESK_TRY_ASSIGN(dim, in.read_u32());
    std::vector<PostingElement> elements;
    VESK_TRY_ASSIGN(elements, read_posting_list(in));
    if (!decoded.postings.emplace(dim, std::move(elements)).second) {
      return Fail(ErrorCode::Corruption, str_cat("duplicate posting list for dimension ", dim));
    }
  }
  uint64_t count;
  VESK_TRY_ASSIGN(count, read_bounded_count(in, 3));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot;
    VESK_TRY_ASSIGN(slot, in.read_u32());
    std::vector<uint32_t> indices;
    VESK_TRY_ASSIGN(indices, read_indices(in));
    std::vector<float> values;
    VESK_TRY_ASSIGN(values, read_values(in));
    SparseVector v = SparseVector::from_parts(std::move(indices), std::move(values));
    if (!decoded.vectors.emplace(slot, std::move(v)).second) {
      return Fail(ErrorCode::Corruption, str_cat("duplicate vector for slot ", slot));
    }
  }
  if (auto len = in.read_u64(); !len) return std::unexpected(len.error());
  if (in.remaining() != 0) {
    return Fail(ErrorCode::Corruption, str_cat(in.remaining(), " trailing bytes"));
  }
  return decoded;
}

Result<void> check_vector(uint32_t slot, const SparseVector& v) {
  const auto indices = v.indices();
  const auto values = v.values();
  if (indices.size() != values.size()) {
    return Fail(ErrorCode::Corruption,
                str_cat("Corrupted SparseIndex: vector at slot ", slot, " has mismatched lengths"));
  }
  for (size_t i = 1; i < indices.size(); ++i) {
    if (indices[i - 1] >= indices[i]) {
      return Fail(ErrorCode::Corruption,
                  str_cat("Corrupted SparseIndex: vector at slot ", slot, " has unsorted indices"));
    }
  }
  for (float value : values) {
    if (!std::isfinite(value)) {
      return Fail(ErrorCode::Corruption, str_cat("Corrupted SparseIndex: vector at slot ", slot,
                                                 " has non-finite weight"));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> SparseIndex::to_bytes() const {
  BinaryWriter out;
  out.put_varint(postings_.size());
  for (const auto& [dim, elements] : postings_) {
    out.put_varint(dim);
    out.put_varint(elements.size());
    for (const PostingElement& e : elements) {
      out.put_varint(e.id);
      out.put_f32(e.weight);
    }
  }
  out.put_varint(vectors_.size());
  for (const auto& [slot, v] : vectors_) {
    out.put_varint(slot);
    out.put_varint(v.indices().size());
    for (uint32_t index : v.indices()) out.put_varint(index);
    out.put_varint(v.values().size());
    for (float value : v.values()) out.put_f32(value);
  }
  out.put_varint(len_);
  return out.take();
}

Result<SparseIndex> SparseIndex::from_bytes(std::span<const uint8_t> bytes) {
  auto decoded = decode(bytes);
  if (!decoded) {
    return Fail(ErrorCode::Corruption,
                str_cat("SparseIndex deserialize: ", decoded.error().message()));
  }
  for (const auto& [slot, v] : decoded->vectors) {
    if (auto checked = check_vector(slot, v); !checked) return std::unexpected(checked.error());
  }
  SparseIndex index;
  index.postings_ = std::move(decoded->postings);
  index.vectors_ = std::move(decoded->vectors);
  index.len_ = index.vectors_.size();
  for (const auto& [dim, elements] : index.postings_) {
    for (const PostingElement& e : elements) index.note_slot(e.id);
  }
  for (const auto& [slot, v] : index.vectors_) index.note_slot(slot);
  return index;
}

}  // namespace vesk
