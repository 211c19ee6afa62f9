// PostingCursor: reads one term's postings in a segment in document order, decoding a block only
// when it is entered and skipping whole blocks by their last document.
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
  uint32_t frequency() const { return frequencies_[index_] + 1; }
  void next();
  // Moves to the first document at or after `target` (never backwards).
  void advance(uint32_t target);
  // The word positions of the current document, in increasing order.
  void positions(std::vector<uint32_t>& out);
  // The largest frequency and the shortest document among all postings: bounds of any score.
  uint32_t max_frequency() const { return max_frequency_; }
  uint32_t min_length() const { return min_length_; }
  // The header of the only block that can hold `target`: the first, from the current block on,
  // whose last document is at or after it; nullptr past the last block. Nothing is decoded, and
  // the cursor stays where it is; targets must not decrease between calls.
  const PostingBlock* block_reaching(uint32_t target);

 private:
  void enter_block(uint32_t block);
  void finish() { doc_ = kEnd; }

  const TextSegment* segment_;
  uint32_t first_block_, block_, end_block_;
  // The block block_reaching last stopped at (end_block_ when it ran past the last) and its
  // header.
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  uint32_t reaching_block_ = kNoBlock;
  PostingBlock reaching_{};
  uint32_t index_ = 0, count_ = 0;
  uint32_t doc_ = kEnd;
  uint32_t max_frequency_ = 0, min_length_ = UINT32_MAX;
  // Positions are read up to the start of document `positions_index_` of the block.
  const uint8_t* positions_at_ = nullptr;
  uint32_t positions_index_ = 0;
  uint32_t docs_[kPostingBlockSize], frequencies_[kPostingBlockSize];
};

}  // namespace vesk
