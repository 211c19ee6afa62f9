// PostingCursor: reads one term's postings in a segment in document order, decoding a block's
// documents only when it is entered (its frequencies only when one is asked for) and skipping
// whole blocks by their last document.
#pragma once

#include <cstdint>
#include <vector>

#include "text/text_segment.h"

namespace vesk {

class PostingCursor {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  PostingCursor(const TextSegment& segment, uint32_t term);

  // The current document, kEnd once past the last.
  uint32_t doc() const { return doc_; }
  uint32_t frequency() const {
    decode_frequencies();
    return frequencies_[index_] + 1;
  }
  void next();
  // Moves to the first document at or after `target` (never backwards).
  void advance(uint32_t target);
  // The word positions of the current document, in increasing order.
  void positions(std::vector<uint32_t>& out);
  // The largest frequency and the shortest document among all postings: bounds of any score
  // (read from every block header of the term).
  struct Bounds {
    uint32_t max_frequency = 0, min_length = UINT32_MAX;
  };
  Bounds bounds() const;
  // The header of the only block that can hold `target`: the first, from the current block on,
  // whose last document is at or after it; nullptr past the last block. Nothing is decoded, and
  // the cursor stays where it is; targets must not decrease between calls.
  const PostingBlock* block_reaching(uint32_t target);

 private:
  void enter_block(uint32_t block);
  void finish() { doc_ = kEnd; }
  // The first block from `block_` + 1 on whose last document is at or after `target`, or
  // end_block_: galloping, then a binary search.
  uint32_t block_holding(uint32_t target) const;
  void decode_frequencies() const;

  const TextSegment* segment_;
  uint32_t first_block_, block_, end_block_;
  // The block block_reaching last stopped at (end_block_ when it ran past the last) and its
  // header.
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  uint32_t reaching_block_ = kNoBlock;
  PostingBlock reaching_{};
  uint32_t index_ = 0, count_ = 0;
  uint32_t doc_ = kEnd;
  // Positions are read up to the start of document `positions_index_` of the block.
  const uint8_t* positions_at_ = nullptr;
  uint32_t positions_index_ = 0;
  uint32_t docs_[kPostingBlockSize];
  // Decoded on first use in each block: most blocks entered by skipping are left unscored.
  const uint8_t* frequencies_at_ = nullptr;
  uint8_t frequency_bits_ = 0;
  mutable bool frequencies_decoded_ = false;
  mutable uint32_t frequencies_[kPostingBlockSize];
};

}  // namespace vesk
