/*
 * Stores and serialises the token vectors of multi-vector documents. add appends a document's
 * floats to one shared array and pushes one (start, count) entry, and get_tokens slices spans back
 * out of that array. The byte methods write and read both arrays as fixed-width little-endian
 * words. from_bytes checks sizes and every entry before copying floats, so any storage it returns
 * keeps the header's invariants. compact rebuilds both arrays from a slot map, and resize_entries
 * pads or trims the entry list.
 */
#include "vector/muvera/multi_vec_storage.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/str_cat.h"

namespace vesk {

namespace {

// Bytes per persisted entry: a 4-byte start followed by a 2-byte count.
constexpr size_t kEntryBytes = 6;

// Appends the low `bytes` bytes of value, lowest first; e.g. 0x01020304 with 4 bytes gives 04 03
// 02 01, whatever the host's byte order.
void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Inverse of put_le; the caller must make sure all `bytes` bytes are in range.
uint32_t get_le(const uint8_t* in, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint32_t{in[i]} << (8 * i);
  return value;
}

}  // namespace

// Each limit is checked against what the next add would store: the current entry count becomes the
// new slot, the current token count becomes its start, and token_count must fit the u16 count.
Result<void> MultiVecStorage::check_capacity(size_t token_count) const {
  if (offsets_.size() > kMaxSlot) {
    return Fail(ErrorCode::InvalidArgument, "Multi-vector slot overflow (>4B docs)");
  }
  if (this->token_count() > kMaxStart) {
    return Fail(ErrorCode::InvalidArgument, "Multi-vector offset overflow");
  }
  if (token_count > kMaxTokensPerDocument) {
    return Fail(ErrorCode::InvalidArgument, "Token count overflow (>65K tokens per doc)");
  }
  return {};
}

Result<uint32_t> MultiVecStorage::add(std::span<const TokenSpan> tokens) {
  // Capacity and every token's length are checked before anything is appended, so a failing call
  // leaves both arrays untouched.
  if (auto fits = check_capacity(tokens.size()); !fits) return std::unexpected(fits.error());
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != dim_) {
      return Fail(ErrorCode::InvalidArgument, str_cat("Token ", i, " has dimension ",
                                                      tokens[i].size(), " but expected ", dim_));
    }
  }
  // Slot and start are read before the append. start counts tokens, not floats: a document stored
  // after 3 tokens of dimension 128 gets start 3, which is float 384.
  const auto slot = static_cast<uint32_t>(offsets_.size());
  const auto start = static_cast<uint32_t>(token_count());
  for (const TokenSpan token : tokens) vectors_.insert(vectors_.end(), token.begin(), token.end());
  offsets_.push_back({start, static_cast<uint16_t>(tokens.size())});
  return slot;
}

std::optional<TokenSpans> MultiVecStorage::get_tokens(uint32_t slot) const {
  if (slot >= offsets_.size()) return std::nullopt;
  const Entry entry = offsets_[slot];
  TokenSpans tokens;
  tokens.reserve(entry.count);
  // start is widened before the multiply so that start * dim cannot wrap in 32 bits.
  const float* first = vectors_.data() + size_t{entry.start} * dim_;
  for (size_t t = 0; t < entry.count; ++t) tokens.emplace_back(first + t * dim_, dim_);
  return tokens;
}

std::vector<uint8_t> MultiVecStorage::vectors_to_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(vectors_.size() * sizeof(float));
  // bit_cast carries each float's exact bit pattern, NaN payloads included, into the stored bytes.
  for (float v : vectors_) put_le(bytes, std::bit_cast<uint32_t>(v), 4);
  return bytes;
}

std::vector<uint8_t> MultiVecStorage::offsets_to_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(offsets_.size() * kEntryBytes);
  for (const Entry& entry : offsets_) {
    put_le(bytes, entry.start, 4);
    put_le(bytes, entry.count, 2);
  }
  return bytes;
}

Result<MultiVecStorage> MultiVecStorage::from_bytes(std::span<const uint8_t> vector_bytes,
                                                    std::span<const uint8_t> offset_bytes,
                                                    size_t dim) {
  if (vector_bytes.size() % sizeof(float) != 0) {
    return Fail(ErrorCode::Corruption, "Vector bytes not aligned to f32");
  }
  if (offset_bytes.size() % kEntryBytes != 0) {
    return Fail(ErrorCode::Corruption, "Offset bytes not aligned to (u32, u16)");
  }
  const size_t floats = vector_bytes.size() / sizeof(float);
  // An empty vector array is accepted with any dim, including 0. Otherwise dim must be nonzero and
  // divide the float count; e.g. 384 floats with dim 128 give 3 tokens.
  if (floats != 0 && (dim == 0 || floats % dim != 0)) {
    return Fail(ErrorCode::Corruption,
                str_cat("Vector count ", floats, " not divisible by dimension ", dim));
  }
  MultiVecStorage storage(dim);
  const uint64_t stored_tokens = storage.dim_ == 0 ? 0 : floats / dim;
  storage.offsets_.reserve(offset_bytes.size() / kEntryBytes);
  for (size_t at = 0; at < offset_bytes.size(); at += kEntryBytes) {
    const Entry entry{get_le(&offset_bytes[at], 4),
                      static_cast<uint16_t>(get_le(&offset_bytes[at + 4], 2))};
    // The sum is taken in 64 bits so a start near UINT32_MAX cannot wrap. An entry with count 0
    // may start exactly at stored_tokens.
    if (uint64_t{entry.start} + entry.count > stored_tokens) {
      return Fail(
          ErrorCode::Corruption,
          str_cat("Multi-vector entry ", at / kEntryBytes, " (start ", entry.start, ", ",
                  entry.count, " tokens) lies beyond the ", stored_tokens, " stored tokens"));
    }
    storage.offsets_.push_back(entry);
  }
  // Floats are decoded only after every entry has passed, so a bad entry fails before the larger
  // copy.
  storage.vectors_.resize(floats);
  for (size_t i = 0; i < floats; ++i) {
    storage.vectors_[i] = std::bit_cast<float>(get_le(&vector_bytes[i * sizeof(float)], 4));
  }
  return storage;
}

void MultiVecStorage::resize_entries(size_t entries) {
  // An entry of no tokens starting at 0 lies within any storage.
  offsets_.resize(entries, Entry{0, 0});
}

// Gathers the surviving entries with their new slots and sorts them by new slot. It then copies
// each entry's tokens densely and gives it a start equal to the number of tokens copied before it.
// Because an entry's position in the rebuilt list is its slot, the new slots are expected to run
// 0..m-1. The new arrays are built aside and moved in only at the end, so the old vectors_ stays
// readable while copying.
void MultiVecStorage::compact(std::span<const uint32_t> new_slot_of) {
  struct Kept {
    uint32_t new_slot;
    Entry entry;
  };
  std::vector<Kept> kept;
  // Old slots past the end of new_slot_of are dropped, just like those mapped to UINT32_MAX.
  const size_t mapped = std::min(offsets_.size(), new_slot_of.size());
  for (size_t old_slot = 0; old_slot < mapped; ++old_slot) {
    const uint32_t new_slot = new_slot_of[old_slot];
    if (new_slot != std::numeric_limits<uint32_t>::max()) {
      kept.push_back({new_slot, offsets_[old_slot]});
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return a.new_slot < b.new_slot; });

  std::vector<float> vectors;
  std::vector<Entry> offsets;
  offsets.reserve(kept.size());
  // Running token offset: kept counts 2, 5, 1 get starts 0, 2, 7.
  uint32_t start = 0;
  for (const Kept& k : kept) {
    offsets.push_back({start, k.entry.count});
    start += k.entry.count;
    const auto first = vectors_.begin() + static_cast<ptrdiff_t>(size_t{k.entry.start} * dim_);
    vectors.insert(vectors.end(), first,
                   first + static_cast<ptrdiff_t>(size_t{k.entry.count} * dim_));
  }
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
}

}  // namespace vesk
