// MultiVecStorage: the token vectors of every multi-vector document, keyed by record slot.
//
// All tokens sit back to back in one float array; offsets[i] = (first token, token count) of
// the document stored with record slot i. Invariants: offsets has one entry per record slot of
// the owning store (every multi-vector insert appends exactly one), each entry's tokens lie
// within `vectors`, and a document's tokens are contiguous. Tokens of replaced or deleted
// documents stay until compact().
//
// Persisted form: vectors_to_bytes (every float, 4 bytes little-endian) and offsets_to_bytes
// (per entry, start as u32 then count as u16, little-endian). from_bytes refuses byte strings
// that do not decode into whole values or whose entries reach beyond the stored tokens, so a
// damaged file never leads to an out-of-bounds read.
//
// Safe for concurrent readers; writers need exclusive access (the store lock provides both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "vector/muvera/token_spans.h"

namespace vesk {

class MultiVecStorage {
 public:
  static constexpr size_t kMaxTokensPerDocument = 65'535;  // the u16 token count
  static constexpr uint64_t kMaxStart = 4'294'967'295;    // the u32 first-token index
  static constexpr uint64_t kMaxSlot = 4'294'967'295;     // the u32 record slot

  struct Entry {
    uint32_t start;  // index of the first token, counted in tokens
    uint16_t count;
  };

  explicit MultiVecStorage(size_t dim) : dim_(dim) {}

  // Whether add() would accept a document of `token_count` tokens; fails with
  // "Multi-vector slot overflow (>4B docs)", "Multi-vector offset overflow" or
  // "Token count overflow (>65K tokens per doc)".
  Result<void> check_capacity(size_t token_count) const;
  // Appends a document and returns its slot (the position of its entry). Besides the capacity
  // limits, fails with "Token {i} has dimension {length} but expected {dim}" for a token of the
  // wrong length. A failure changes nothing.
  Result<uint32_t> add(std::span<const TokenSpan> tokens);

  // The tokens of `slot` (empty for a document of no tokens), or none without an entry. The
  // spans stay valid until the next add() or compact().
  std::optional<TokenSpans> get_tokens(uint32_t slot) const;

  size_t len() const { return offsets_.size(); }
  size_t dimension() const { return dim_; }
  size_t token_count() const { return dim_ == 0 ? 0 : vectors_.size() / dim_; }
  std::span<const Entry> offsets() const { return offsets_; }

  std::vector<uint8_t> vectors_to_bytes() const;
  std::vector<uint8_t> offsets_to_bytes() const;
  // Fails, in this order, with "Vector bytes not aligned to f32", "Offset bytes not aligned to
  // (u32, u16)", "Vector count {floats} not divisible by dimension {dim}", or
  // "Multi-vector entry {slot} (start {start}, {count} tokens) lies beyond the {tokens} stored
  // tokens".
  static Result<MultiVecStorage> from_bytes(std::span<const uint8_t> vector_bytes,
                                            std::span<const uint8_t> offset_bytes, size_t dim);

  // Makes the entry count `entries`: later entries are dropped (their tokens stay until
  // compact()), missing ones are added with no tokens. Used to bring a storage back in line
  // with its record slots when the two disagree at open.
  void resize_entries(size_t entries);

  // Keeps the entries of the slots that `new_slot_of` maps (indexed by old slot; UINT32_MAX or
  // beyond its end = dropped), ordered by new slot, with their tokens copied densely in that
  // order; the tokens of dropped entries are released.
  void compact(std::span<const uint32_t> new_slot_of);

 private:
  std::vector<float> vectors_;
  std::vector<Entry> offsets_;
  size_t dim_;
};

}  // namespace vesk
