/*
 * Maps each term to a Roaring bitmap of slots. The stored form is a u32 term count, then for each
 * term its string and its bitmap. Every count and length read back is checked against a limit.
 */
#include "vector/metadata/keyword_index.h"

#include <algorithm>

#include "storage/portable_bitmap.h"
#include "vector/metadata/slot_bitmaps.h"

namespace vesk {

namespace {
constexpr uint32_t MAX_TERMS = 100'000'000;
constexpr uint32_t MAX_TERM_BYTES = 65'536;
// A stored term count is untrusted: the map is pre-sized for at most this many terms and grows
// only with terms actually read.
constexpr uint32_t MAX_PRESIZED_TERMS = 1'024;
}  // namespace

void KeywordIndex::insert(std::string_view term, uint32_t slot) {
  auto it = terms_.find(term);
  // A new term first gets an empty bitmap, which the slot is then added to.
  if (it == terms_.end()) it = terms_.emplace(std::string(term), Roaring()).first;
  it->second.add(slot);
}

const Roaring* KeywordIndex::get(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : &it->second;
}

void KeywordIndex::remove(uint32_t slot) {
  // The helper drops any term whose bitmap empties, which keeps the rule that no term maps to an
  // empty bitmap.
  remove_slot_dropping_empty(terms_, slot);
}

Result<void> KeywordIndex::serialize(ByteWriter& writer) const {
  auto written = writer.put_length("term count", terms_.size());
  // The loop condition stops at the first failed write and returns that error.
  for (auto it = terms_.begin(); written && it != terms_.end(); ++it) {
    written = writer.put_string("term length", it->first);
    if (written) written = write_bitmap(writer, it->second, "bitmap length");
  }
  return written;
}

Result<KeywordIndex> KeywordIndex::deserialize(ByteReader& reader) {
  auto count = reader.read_limited_u32("term count", MAX_TERMS);
  if (!count) return std::unexpected(count.error());
  KeywordIndex index;
  // A count of 5 reserves 5 entries and a count of 1,000,000 reserves 1,024, so a corrupt count
  // cannot force a large allocation before any term is read.
  index.terms_.reserve(std::min(*count, MAX_PRESIZED_TERMS));
  for (uint32_t i = 0; i < *count; ++i) {
    auto term = reader.read_string("term length", MAX_TERM_BYTES, "term");
    if (!term) return std::unexpected(term.error());
    auto bitmap = read_bitmap(reader, "bitmap length");
    if (!bitmap) return std::unexpected(bitmap.error());
    // A term that appears twice in the bytes keeps the last bitmap read.
    index.terms_.insert_or_assign(std::move(*term), std::move(*bitmap));
  }
  return index;
}

}  // namespace vesk
