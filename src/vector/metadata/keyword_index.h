// KeywordIndex: exact-match index of one string field, from whole term to the slots holding it.
//
// Invariants: a slot is held by at most one term (callers remove a slot before re-indexing
// it); no term maps to an empty bitmap - removal drops terms whose bitmap empties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <roaring/roaring.hh>

#include "common/error.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"
#include "storage/string_map.h"

namespace vesk {

class KeywordIndex {
 public:
  using Terms = StringMap<Roaring>;

  void insert(std::string_view term, uint32_t slot);
  // The term's slots, or nullptr when no slot holds the term.
  const Roaring* get(std::string_view term) const;
  void remove(uint32_t slot);

  const Terms& terms() const { return terms_; }

  Result<void> serialize(ByteWriter& writer) const;
  static Result<KeywordIndex> deserialize(ByteReader& reader);

  friend bool operator==(const KeywordIndex&, const KeywordIndex&) = default;

 private:
  Terms terms_;
};

}  // namespace vesk
