// DeletedDocuments: the deleted documents of one segment, one bit per document number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

class DeletedDocuments {
 public:
  DeletedDocuments() = default;
  explicit DeletedDocuments(uint32_t doc_count) : words_((size_t{doc_count} + 63) / 64, 0) {}

  bool contains(uint32_t doc) const { return words_[doc / 64] >> (doc % 64) & 1; }
  void insert(uint32_t doc) {
    if (!contains(doc)) ++count_;
    words_[doc / 64] |= uint64_t{1} << (doc % 64);
  }
  uint32_t count() const { return count_; }
  // One bit per document, least significant first, in (doc_count + 7) / 8 bytes.
  std::vector<uint8_t> to_bytes(uint32_t doc_count) const {
    std::vector<uint8_t> out((size_t{doc_count} + 7) / 8);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(words_[i / 8] >> (i % 8 * 8));
    return out;
  }
  static DeletedDocuments from_bytes(const uint8_t* bytes, uint32_t doc_count) {
    DeletedDocuments set(doc_count);
    for (uint32_t doc = 0; doc < doc_count; ++doc) {
      if (bytes[doc / 8] >> (doc % 8) & 1) set.insert(doc);
    }
    return set;
  }

 private:
  std::vector<uint64_t> words_;
  uint32_t count_ = 0;
};

}  // namespace vesk
