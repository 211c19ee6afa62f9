#include "text/posting_cursor.h"

#include <algorithm>

#include "text/bit_packing.h"
#include "text/varint.h"

namespace vesk {

PostingCursor::PostingCursor(const TextSegment& segment, uint32_t term)
    : segment_(&segment),
      first_block_(segment.first_block(term)),
      block_(first_block_),
      end_block_(segment.end_block(term)) {
  for (uint32_t b = block_; b < end_block_; ++b) {
    const PostingBlock header = segment.block(b);
    max_frequency_ = std::max(max_frequency_, header.max_frequency);
    min_length_ = std::min(min_length_, header.min_length);
  }
  if (block_ < end_block_) {
    enter_block(block_);
  } else {
    finish();
  }
}

void PostingCursor::enter_block(uint32_t block) {
  block_ = block;
  const PostingBlock header = segment_->block(block);
  // Gaps run from the previous block's last document (from 0 in the term's first block).
  const uint32_t base = block == first_block_ ? 0 : segment_->block(block - 1).last_doc + 1;
  count_ = header.count;
  const uint8_t* data = segment_->postings_data() + header.data_offset;
  unpack_bits(data, header.doc_bits, {docs_, count_});
  unpack_bits(data + packed_size(count_, header.doc_bits), header.frequency_bits,
              {frequencies_, count_});
  docs_[0] += base;
  for (uint32_t i = 1; i < count_; ++i) docs_[i] += docs_[i - 1] + 1;
  positions_at_ = segment_->positions_data() + header.positions_offset;
  positions_index_ = 0;
  index_ = 0;
  doc_ = docs_[0];
}

void PostingCursor::next() {
  if (doc_ == kEnd) return;
  if (++index_ < count_) {
    doc_ = docs_[index_];
  } else if (block_ + 1 < end_block_) {
    enter_block(block_ + 1);
  } else {
    finish();
  }
}

void PostingCursor::advance(uint32_t target) {
  if (doc_ >= target) return;
  if (docs_[count_ - 1] < target) {
    uint32_t block = block_ + 1;
    while (block < end_block_ && segment_->block(block).last_doc < target) ++block;
    if (block == end_block_) return finish();
    enter_block(block);
  }
  index_ = static_cast<uint32_t>(std::lower_bound(docs_ + index_, docs_ + count_, target) - docs_);
  doc_ = docs_[index_];
}

const PostingBlock* PostingCursor::block_reaching(uint32_t target) {
  if (doc_ == kEnd) return nullptr;
  uint32_t block = block_;
  if (reaching_block_ != kNoBlock && reaching_block_ >= block_) {
    if (reaching_block_ == end_block_) return nullptr;
    if (reaching_.last_doc >= target) return &reaching_;
    block = reaching_block_ + 1;
  }
  for (; block < end_block_; ++block) {
    reaching_ = segment_->block(block);
    if (reaching_.last_doc >= target) {
      reaching_block_ = block;
      return &reaching_;
    }
  }
  reaching_block_ = end_block_;
  return nullptr;
}

void PostingCursor::positions(std::vector<uint32_t>& out) {
  for (; positions_index_ < index_; ++positions_index_) {
    for (uint32_t k = 0; k <= frequencies_[positions_index_]; ++k) read_checked_varint(positions_at_);
  }
  out.clear();
  const uint8_t* at = positions_at_;
  uint32_t position = 0;
  for (uint32_t k = 0; k <= frequencies_[index_]; ++k) {
    position += read_checked_varint(at) + (k == 0 ? 0 : 1);
    out.push_back(position);
  }
}

}  // namespace vesk
