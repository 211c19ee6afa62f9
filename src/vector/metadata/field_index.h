// FieldIndex: the index of one metadata field, of the kind fixed by the first indexable value
// the field ever held: keyword (strings), boolean or numeric.
//
// The variant order gives the kind byte of the stored format (0 keyword, 1 boolean, 2 numeric).
#pragma once

#include <cstdint>
#include <variant>

#include "common/error.h"
#include "vector/metadata/boolean_index.h"
#include "storage/byte_reader.h"
#include "storage/byte_writer.h"
#include "vector/metadata/keyword_index.h"
#include "vector/metadata/numeric_index.h"

namespace vesk {

class FieldIndex {
 public:
  enum class Kind : uint8_t { Keyword = 0, Boolean = 1, Numeric = 2 };

  explicit FieldIndex(KeywordIndex index) : index_(std::move(index)) {}
  explicit FieldIndex(BooleanIndex index) : index_(std::move(index)) {}
  explicit FieldIndex(NumericIndex index) : index_(std::move(index)) {}

  Kind kind() const { return static_cast<Kind>(index_.index()); }

  // The inner index when the field is of that kind, else nullptr.
  template <class Index>
  const Index* as() const { return std::get_if<Index>(&index_); }
  template <class Index>
  Index* as() { return std::get_if<Index>(&index_); }
  const KeywordIndex* keyword() const { return as<KeywordIndex>(); }
  const BooleanIndex* boolean() const { return as<BooleanIndex>(); }
  const NumericIndex* numeric() const { return as<NumericIndex>(); }

  void remove(uint32_t slot);

  // The kind byte followed by the kind's body.
  Result<void> serialize(ByteWriter& writer) const;
  static Result<FieldIndex> deserialize(ByteReader& reader);

  friend bool operator==(const FieldIndex&, const FieldIndex&) = default;

 private:
  std::variant<KeywordIndex, BooleanIndex, NumericIndex> index_;
};

}  // namespace vesk
