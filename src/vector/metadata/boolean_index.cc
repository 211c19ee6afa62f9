/*
 * Keeps one bitmap of slots per boolean value, and stores them as the true bitmap followed by the
 * false one.
 */
#include "vector/metadata/boolean_index.h"

#include "storage/portable_bitmap.h"

namespace vesk {

// Taking the slot out of the other bitmap keeps it in at most one of them, so reinserting a slot
// with the opposite value moves it.
void BooleanIndex::insert(bool value, uint32_t slot) {
  (value ? true_docs_ : false_docs_).add(slot);
  (value ? false_docs_ : true_docs_).remove(slot);
}

void BooleanIndex::remove(uint32_t slot) {
  true_docs_.remove(slot);
  false_docs_.remove(slot);
}

Result<void> BooleanIndex::serialize(ByteWriter& writer) const {
  auto written = write_bitmap(writer, true_docs_, "true bitmap");
  if (!written) return written;
  return write_bitmap(writer, false_docs_, "false bitmap");
}

// Reads in the order serialize writes. On any failure the partly built index is dropped and only
// the error returns.
Result<BooleanIndex> BooleanIndex::deserialize(ByteReader& reader) {
  BooleanIndex index;
  auto true_docs = read_bitmap(reader, "true bitmap");
  if (!true_docs) return std::unexpected(true_docs.error());
  auto false_docs = read_bitmap(reader, "false bitmap");
  if (!false_docs) return std::unexpected(false_docs.error());
  index.true_docs_ = std::move(*true_docs);
  index.false_docs_ = std::move(*false_docs);
  return index;
}

}  // namespace vesk
