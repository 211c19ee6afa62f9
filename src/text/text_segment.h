// TextSegment: an immutable piece of the inverted index, held in one file (or, for an in-memory
// index, one byte buffer) that is only ever read after it is written.
//
// A segment numbers its documents 0..doc_count-1 and keeps for each its identifier, its length
// in tokens (exact: BM25 uses it as is) and its order key (documents with equal scores come by
// increasing key). Its terms are sorted byte-wise; each term's postings are blocks of up to 128
// documents, gaps and frequencies bit-packed, with a header per block giving its last document,
// its largest frequency and its shortest document (bounds of the block's best score), and the
// word positions of each posting, varint gaps, in a stream of their own.
//
// Layout (little-endian): a 48-byte header (magic, version, the counts and section sizes, the
// smallest order key (u64) and the width of the stored keys (u32: 4 or 8)), then order keys
// (each its distance from the smallest key, in that width; version 1 files kept whole u64 keys,
// with neither smallest key nor width, and are still read), lengths (u32 per document),
// identifier ends (u32 per document) and identifier bytes, term ends (u32 per term) and term
// bytes, term entries (document count, first block: u32 each), block headers (24 bytes each),
// packed postings, positions, and a CRC-32 of everything before it. `open` checks the checksum,
// every length and offset, and decodes every block once, so a segment that opens can be read
// without further checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/mapping.h"
#include "text/word_numbers.h"

namespace vesk {

inline constexpr uint32_t kPostingBlockSize = 128;

// A document given to build_segment: its identifier and its words in order, as numbers of the
// WordNumbers given with it (views into storage the caller keeps).
struct SegmentDocument {
  std::string_view id;
  uint64_t order = 0;
  std::span<const uint32_t> words;
};

// The bytes of a segment holding `documents`, numbered in the order given, whose words are
// numbered by `words`. Words no document holds are left out.
std::vector<uint8_t> build_segment(std::span<const SegmentDocument> documents,
                                   const WordNumbers& words);

// A block header as read from the file.
struct PostingBlock {
  uint32_t last_doc;
  uint32_t data_offset;       // into the packed postings
  uint32_t positions_offset;  // into the positions stream
  uint32_t max_frequency;
  uint32_t min_length;
  uint8_t count;
  uint8_t doc_bits;
  uint8_t frequency_bits;
};

class TextSegment {
 public:
  // A segment over `bytes` (kept alive by the caller through `owner` or `mapping`).
  static Result<TextSegment> open(std::vector<uint8_t> bytes);
  static Result<TextSegment> open(MappedRegion mapping);

  TextSegment(TextSegment&&) noexcept = default;
  TextSegment& operator=(TextSegment&&) noexcept = default;

  uint32_t doc_count() const { return doc_count_; }
  uint32_t term_count() const { return term_count_; }
  uint64_t order(uint32_t doc) const;
  uint32_t length(uint32_t doc) const;
  std::string_view id(uint32_t doc) const;
  std::string_view term(uint32_t term) const;
  // The term's number, or -1 when the segment does not hold it.
  int64_t find_term(std::string_view term) const;
  uint32_t document_frequency(uint32_t term) const;
  // The term's blocks: [first, end).
  uint32_t first_block(uint32_t term) const;
  uint32_t end_block(uint32_t term) const;
  PostingBlock block(uint32_t index) const;
  // The last document of block `index` (its header's first field, read alone).
  uint32_t last_doc(uint32_t index) const;
  const uint8_t* postings_data() const { return bytes().data() + postings_at_; }
  const uint8_t* positions_data() const { return bytes().data() + positions_at_; }

 private:
  TextSegment() = default;
  static Result<TextSegment> open_bytes(TextSegment segment);
  std::span<const uint8_t> bytes() const {
    return mapping_.size() > 0 ? mapping_.bytes() : std::span<const uint8_t>(owned_);
  }
  uint32_t u32_at(size_t at) const;
  Result<void> check_layout();
  Result<void> check_term(uint32_t term);

  std::vector<uint8_t> owned_;
  MappedRegion mapping_;
  uint32_t doc_count_ = 0, term_count_ = 0, block_count_ = 0;
  uint64_t order_base_ = 0;
  uint32_t order_width_ = 8;
  size_t orders_at_ = 0, lengths_at_ = 0, id_ends_at_ = 0, ids_at_ = 0, term_ends_at_ = 0,
         terms_at_ = 0, entries_at_ = 0, blocks_at_ = 0, postings_at_ = 0, positions_at_ = 0;
  size_t postings_size_ = 0, positions_size_ = 0;
};

}  // namespace vesk
