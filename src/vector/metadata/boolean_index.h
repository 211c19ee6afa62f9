// BooleanIndex: the slots whose field holds true and those whose field holds false.
//
// Invariant: a slot is in at most one of the two bitmaps.
#pragma once

#include <cstdint>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"

namespace vesk {

class BooleanIndex {
 public:
  // Adds the slot to the bitmap of `value` and takes it out of the other one.
  void insert(bool value, uint32_t slot);
  void remove(uint32_t slot);

  const Roaring& docs(bool value) const { return value ? true_docs_ : false_docs_; }

  Result<void> serialize(ByteWriter& writer) const;
  static Result<BooleanIndex> deserialize(ByteReader& reader);

  friend bool operator==(const BooleanIndex&, const BooleanIndex&) = default;

 private:
  Roaring true_docs_;
  Roaring false_docs_;
};

}  // namespace vesk
