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
  if (block_ < end_block_) {
    enter_block(block_);
  } else {
    finish();
  }
}

PostingCursor::Bounds PostingCursor::bounds() const {
  Bounds bounds;
  for (uint32_t b = first_block_; b < end_block_; ++b) {
    const PostingBlock header = segment_->block(b);
    bounds.max_frequency = std::max(bounds.max_frequency, header.max_frequency);
    bounds.min_length = std::min(bounds.min_length, header.min_length);
  }
  return bounds;
}

void PostingCursor::enter_block(uint32_t block) {
  block_ = block;
  const PostingBlock header = segment_->block(block);
  // Gaps run from the previous block's last document (from 0 in the term's first block).
  const uint32_t base = block == first_block_ ? 0 : segment_->last_doc(block - 1) + 1;
  count_ = header.count;
  const uint8_t* data = segment_->postings_data() + header.data_offset;
  unpack_bits(data, header.doc_bits, {docs_, count_});
  frequencies_at_ = data + packed_size(count_, header.doc_bits);
  frequency_bits_ = header.frequency_bits;
  frequencies_decoded_ = false;
  docs_[0] += base;
  for (uint32_t i = 1; i < count_; ++i) docs_[i] += docs_[i - 1] + 1;
  positions_at_ = segment_->positions_data() + header.positions_offset;
  positions_index_ = 0;
  index_ = 0;
  doc_ = docs_[0];
}

void PostingCursor::decode_frequencies() const {
  if (frequencies_decoded_) return;
  unpack_bits(frequencies_at_, frequency_bits_, {frequencies_, count_});
  frequencies_decoded_ = true;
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
    const uint32_t block = block_holding(target);
    if (block == end_block_) return finish();
    enter_block(block);
  }
  // The first document at or after the target, which the block holds. A target is often one of
  // the next few documents (two frequent words walked together); otherwise a binary search
  // whose steps are selects rather than branches, as far targets are hard to predict.
  for (const uint32_t near = std::min(count_, index_ + 4); index_ < near; ++index_) {
    if (docs_[index_] >= target) {
      doc_ = docs_[index_];
      return;
    }
  }
  const uint32_t* first = docs_ + index_;
  for (uint32_t length = count_ - index_; length > 1;) {
    const uint32_t half = length / 2;
    first = first[half - 1] < target ? first + half : first;
    length -= half;
  }
  index_ = static_cast<uint32_t>(first - docs_) + (*first < target ? 1 : 0);
  doc_ = docs_[index_];
}

uint32_t PostingCursor::block_holding(uint32_t target) const {
  // Blocks before `low` end before the target; `high` is end_block_ or ends at or after it.
  uint32_t low = block_ + 1, high = low;
  for (uint32_t step = 1; high < end_block_ && segment_->last_doc(high) < target; step *= 2) {
    low = high + 1;
    high = std::min(end_block_, high + step);
  }
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (segment_->last_doc(middle) < target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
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
  decode_frequencies();
  // The positions of the documents before this one are passed over by counting the last bytes
  // of their values.
  uint32_t values = 0;
  for (; positions_index_ < index_; ++positions_index_) values += frequencies_[positions_index_] + 1;
  for (; values > 0; ++positions_at_) values -= (*positions_at_ & 0x80) == 0 ? 1 : 0;
  out.clear();
  const uint8_t* at = positions_at_;
  uint32_t position = 0;
  for (uint32_t k = 0; k <= frequencies_[index_]; ++k) {
    position += read_checked_varint(at) + (k == 0 ? 0 : 1);
    out.push_back(position);
  }
}

}  // namespace vesk
