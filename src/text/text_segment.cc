/*
 * Writes and reads the byte form of a text segment. build_segment groups every document's word
 * numbers into per-word occurrence lists (gather_occurrences), keeps the words that occur sorted
 * by their bytes, and has encode_term turn each list into block headers, bit-packed gaps and
 * frequencies, and varint positions; the sections are written behind a header filled in last, and
 * a CRC-32 closes the file. TextSegment::open takes owned bytes or a mapping, and open_bytes runs
 * check_layout and then check_term on every term before handing the segment out. check_layout
 * records each section's offset, and the accessors read at those offsets with no further checks.
 */
#include "text/text_segment.h"

#include <algorithm>
#include <cstring>

#include "common/str_cat.h"
#include "storage/crc32.h"
#include "storage/little_endian.h"
#include "text/bit_packing.h"
#include "text/varint.h"

namespace vesk {

namespace {

constexpr uint32_t kMagic = 0x53585456;  // "VTXS"
// Version 1 kept each order key whole (8 bytes); version 2 keeps the smallest key in the header
// and each key as its distance from it, in 4 bytes whenever every distance fits (the keys of a
// segment are close together: they are handed out in increasing order), else in 8.
constexpr uint32_t kWholeOrdersVersion = 1;
constexpr uint32_t kVersion = 2;
// Nine u32 counts and sizes take bytes 0 to 35, the smallest order key (u64) bytes 36 to 43 and
// the key width (u32) bytes 44 to 47: 48 in all.
constexpr size_t kHeaderSize = 48;
// Where the header of version 2 keeps the smallest order key and the width of the stored keys.
constexpr size_t kOrderBaseAt = 36, kOrderWidthAt = 44;
// Five u32 fields (last document, postings offset, positions offset, largest frequency, shortest
// length), then the count, the two bit widths and one zero byte.
constexpr size_t kBlockHeaderSize = 24;
// A term entry is its document count and its first block number, u32 each.
constexpr size_t kEntrySize = 8;

// Lowest byte first; T must be an unsigned integer type so the shifts carry no sign.
template <class T>
void append_le(std::vector<uint8_t>& out, T value) {
  for (size_t k = 0; k < sizeof(T); ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// Where a word occurs in the documents of a segment being built.
struct Occurrence {
  uint32_t doc, position;
};

// Every occurrence of every word of `documents`, grouped by word (numbered below `word_count`),
// in document then position order within each group: `starts[w]` is where word w's group
// begins, `starts[word_count]` the end. Counting first puts each occurrence in its place at
// once, without a growing list per word.
void gather_occurrences(std::span<const SegmentDocument> documents, uint32_t word_count,
                        std::vector<size_t>& starts, std::vector<Occurrence>& occurrences) {
  starts.assign(size_t{word_count} + 1, 0);
  for (const SegmentDocument& document : documents) {
    for (uint32_t word : document.words) ++starts[word + 1];
  }
  // Running sums turn the counts into starts. Example: one document with words [2, 0, 2] and
  // word_count 3 counts [0, 1, 0, 2], sums to [0, 1, 1, 3]: word 0 takes [0, 1), word 1 nothing,
  // word 2 takes [1, 3).
  for (uint32_t w = 0; w < word_count; ++w) starts[w + 1] += starts[w];
  // One write cursor per word. Walking documents, then positions, in increasing order keeps each
  // group sorted without a sort. Every word number must be below word_count.
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  occurrences.resize(starts.back());
  for (uint32_t doc = 0; doc < documents.size(); ++doc) {
    const std::span<const uint32_t> words = documents[doc].words;
    for (uint32_t position = 0; position < words.size(); ++position) {
      occurrences[next[words[position]]++] = {doc, position};
    }
  }
}

// Appends the blocks of one term, given its occurrences, to the block headers, packed postings
// and positions; returns its number of documents.
uint32_t encode_term(std::span<const Occurrence> term, std::span<const uint32_t> lengths,
                     std::vector<uint8_t>& blocks, std::vector<uint8_t>& postings,
                     std::vector<uint8_t>& positions) {
  // `base` is one past the previous document, so the first gap is the first document itself and
  // later gaps are distance minus one. Example: documents 3, 4, 9 give gaps 3, 0, 4, and `base`
  // ends at 10.
  uint32_t base = 0, documents = 0;
  uint32_t gaps[kPostingBlockSize], frequencies[kPostingBlockSize];
  for (size_t next = 0; next < term.size();) {
    size_t count = 0;
    uint32_t max_frequency = 0, min_length = UINT32_MAX;
    // Taken before this block's positions are appended, so it is where they start in the stream.
    const uint32_t positions_offset = static_cast<uint32_t>(positions.size());
    for (; count < kPostingBlockSize && next < term.size(); ++count) {
      const uint32_t doc = term[next].doc;
      gaps[count] = doc - base;
      base = doc + 1;
      uint32_t frequency = 0, previous = 0;
      for (; next < term.size() && term[next].doc == doc; ++next, ++frequency) {
        const uint32_t position = term[next].position;
        // Positions in one document strictly increase, so after the first each is stored as its
        // distance minus one: 2, 5, 6 become 2, 2, 0.
        append_varint(positions, frequency == 0 ? position : position - previous - 1);
        previous = position;
      }
      // Every posting holds at least one occurrence, so frequency minus one is stored; check_term
      // adds the one back.
      frequencies[count] = frequency - 1;
      max_frequency = std::max(max_frequency, frequency);
      min_length = std::min(min_length, lengths[doc]);
    }
    documents += static_cast<uint32_t>(count);
    const uint8_t doc_bits = bits_needed({gaps, count});
    const uint8_t frequency_bits = bits_needed({frequencies, count});
    // One past the block's last document, less one, is that document.
    append_le<uint32_t>(blocks, base - 1);
    append_le<uint32_t>(blocks, static_cast<uint32_t>(postings.size()));
    append_le<uint32_t>(blocks, positions_offset);
    append_le<uint32_t>(blocks, max_frequency);
    append_le<uint32_t>(blocks, min_length);
    // A count of at most kPostingBlockSize (128) fits in a byte.
    for (uint8_t b : {static_cast<uint8_t>(count), doc_bits, frequency_bits, uint8_t{0}}) {
      blocks.push_back(b);
    }
    // Gaps first, then frequencies, both starting at the data offset written above.
    pack_bits({gaps, count}, doc_bits, postings);
    pack_bits({frequencies, count}, frequency_bits, postings);
  }
  return documents;
}

// How the order keys of a segment are stored: each as its distance from `base`, in `width` bytes.
struct OrderKeys {
  uint64_t base = 0;
  uint32_t width = 8;
};

OrderKeys order_keys(std::span<const SegmentDocument> documents) {
  // With no documents there are no keys to store; width 4 costs nothing.
  if (documents.empty()) return {0, 4};
  const auto [lowest, highest] = std::ranges::minmax(
      documents, {}, [](const SegmentDocument& d) { return d.order; });
  // Example: keys 1000 and 1005 give base 1000 with 0 and 5 stored in 4 bytes; keys spread wider
  // than UINT32_MAX need 8.
  return {lowest.order, highest.order - lowest.order <= UINT32_MAX ? 4u : 8u};
}

std::unexpected<Error> corrupt(std::string_view what) {
  return Fail(ErrorCode::Corruption, str_cat("Corrupt text segment: ", what));
}

}  // namespace

std::vector<uint8_t> build_segment(std::span<const SegmentDocument> documents,
                                   const WordNumbers& words) {
  std::vector<size_t> starts;
  std::vector<Occurrence> occurrences;
  gather_occurrences(documents, words.size(), starts, occurrences);
  std::vector<uint32_t> sorted;
  std::vector<std::string_view> terms(words.size());
  for (uint32_t t = 0; t < words.size(); ++t) {
    terms[t] = words.word(t);
    // Only words with at least one occurrence become terms.
    if (starts[t + 1] > starts[t]) sorted.push_back(t);
  }
  // string_view compares character by character as unsigned bytes, the order check_layout requires
  // and find_term's search relies on.
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });

  std::vector<uint32_t> lengths;
  lengths.reserve(documents.size());
  for (const SegmentDocument& d : documents) lengths.push_back(static_cast<uint32_t>(d.words.size()));
  // The header goes in front once the sizes are known.
  std::vector<uint8_t> body(kHeaderSize), id_bytes, term_bytes, entries, blocks, packed, positions;
  // Order keys are the first section after the header.
  const OrderKeys orders = order_keys(documents);
  for (const SegmentDocument& d : documents) {
    if (orders.width == 4) {
      append_le<uint32_t>(body, static_cast<uint32_t>(d.order - orders.base));
    } else {
      append_le<uint64_t>(body, d.order - orders.base);
    }
  }
  for (uint32_t length : lengths) append_le<uint32_t>(body, length);
  // Identifier ends are running totals: ids "ab" and "c" store ends 2 and 3, and the bytes follow
  // all the ends.
  for (const SegmentDocument& d : documents) {
    id_bytes.insert(id_bytes.end(), d.id.begin(), d.id.end());
    append_le<uint32_t>(body, static_cast<uint32_t>(id_bytes.size()));
  }
  body.insert(body.end(), id_bytes.begin(), id_bytes.end());
  for (uint32_t t : sorted) {
    term_bytes.insert(term_bytes.end(), terms[t].begin(), terms[t].end());
    append_le<uint32_t>(body, static_cast<uint32_t>(term_bytes.size()));
    // Block headers written so far, so this term's blocks start here.
    const uint32_t first_block = static_cast<uint32_t>(blocks.size() / kBlockHeaderSize);
    const std::span<const Occurrence> term(occurrences.data() + starts[t], starts[t + 1] - starts[t]);
    append_le<uint32_t>(entries, encode_term(term, lengths, blocks, packed, positions));
    append_le<uint32_t>(entries, first_block);
  }
  body.insert(body.end(), term_bytes.begin(), term_bytes.end());
  // These sections go after the term bytes in this order, the order check_layout lays out its
  // offsets.
  for (const auto* section : {&entries, &blocks, &packed, &positions}) {
    body.insert(body.end(), section->begin(), section->end());
  }

  size_t at = 0;  // the counts and sizes fill the header up to kOrderBaseAt
  // Written at offsets 0 through 32; check_layout reads the sizes back at 20, 24, 28 and 32.
  for (size_t value : {size_t{kMagic}, size_t{kVersion}, documents.size(), sorted.size(),
                       blocks.size() / kBlockHeaderSize, id_bytes.size(), term_bytes.size(),
                       packed.size(), positions.size()}) {
    store_le<uint32_t>(body, at, static_cast<uint32_t>(value));
    at += 4;
  }
  store_le<uint64_t>(body, kOrderBaseAt, orders.base);
  store_le<uint32_t>(body, kOrderWidthAt, orders.width);
  // The checksum covers the header and every section.
  append_le<uint32_t>(body, crc32_of(body));
  return body;
}

Result<TextSegment> TextSegment::open(std::vector<uint8_t> bytes) {
  TextSegment segment;
  segment.owned_ = std::move(bytes);
  return open_bytes(std::move(segment));
}

Result<TextSegment> TextSegment::open(MappedRegion mapping) {
  TextSegment segment;
  segment.mapping_ = std::move(mapping);
  return open_bytes(std::move(segment));
}

Result<TextSegment> TextSegment::open_bytes(TextSegment segment) {
  // check_layout goes first: check_term reads through the offsets it sets.
  if (auto checked = segment.check_layout(); !checked) return std::unexpected(checked.error());
  for (uint32_t t = 0; t < segment.term_count_; ++t) {
    if (auto checked = segment.check_term(t); !checked) return std::unexpected(checked.error());
  }
  return segment;
}

uint32_t TextSegment::u32_at(size_t at) const { return load_le<uint32_t>(bytes(), at); }

Result<void> TextSegment::check_layout() {
  const std::span<const uint8_t> all = bytes();
  // At least the header and the trailing checksum: 52 bytes.
  if (all.size() < kHeaderSize + 4) return corrupt("file too short");
  const uint32_t version = u32_at(4);
  if (u32_at(0) != kMagic || (version != kVersion && version != kWholeOrdersVersion)) {
    return corrupt("unknown format");
  }
  const size_t body = all.size() - 4;
  // The checksum is checked before any count is trusted.
  if (load_le<uint32_t>(all, body) != crc32_of(all.first(body))) return corrupt("checksum mismatch");
  doc_count_ = u32_at(8);
  term_count_ = u32_at(12);
  block_count_ = u32_at(16);
  // A version 1 file leaves order_base_ at 0 and order_width_ at 8, so order() reads whole u64
  // keys.
  if (version == kVersion) {
    order_base_ = load_le<uint64_t>(all, kOrderBaseAt);
    order_width_ = u32_at(kOrderWidthAt);
    if (order_width_ != 4 && order_width_ != 8) return corrupt("order key width");
  }
  // Section sizes in 64 bits: no product or sum of 32-bit counts can wrap.
  const uint64_t docs = doc_count_, terms = term_count_;
  // Listed in file order, each paired with the offset it sets below. Example: 2 documents of width
  // 4 take 8 bytes of keys, then 8 of lengths and 8 of identifier ends.
  const uint64_t sizes[] = {docs * order_width_, docs * 4, docs * 4, u32_at(20), terms * 4,
                            u32_at(24), terms * kEntrySize,
                            uint64_t{block_count_} * kBlockHeaderSize, u32_at(28), u32_at(32)};
  size_t* const starts[] = {&orders_at_, &lengths_at_, &id_ends_at_,  &ids_at_,    &term_ends_at_,
                            &terms_at_,  &entries_at_, &blocks_at_, &postings_at_, &positions_at_};
  uint64_t at = kHeaderSize;
  for (size_t s = 0; s < std::size(sizes); ++s) {
    *starts[s] = at;
    at += sizes[s];
  }
  // The sections must fill the body exactly, with no gap or spare bytes.
  if (at != body) return corrupt("section sizes do not match the file length");
  postings_size_ = u32_at(28);
  positions_size_ = u32_at(32);
  uint32_t previous = 0;
  for (uint32_t d = 0; d < doc_count_; ++d) {
    const uint32_t end = u32_at(id_ends_at_ + 4 * d);
    // Ends must not decrease (empty identifiers are allowed) and must stay inside the identifier
    // bytes.
    if (end < previous || end > u32_at(20)) return corrupt("identifier bounds");
    previous = end;
  }
  if (doc_count_ > 0 && previous != u32_at(20)) return corrupt("identifier bounds");
  previous = 0;
  uint32_t blocks = 0;
  for (uint32_t t = 0; t < term_count_; ++t) {
    const uint32_t end = u32_at(term_ends_at_ + 4 * t);
    if (end < previous || end > u32_at(24)) return corrupt("term bounds");
    previous = end;
    // Strictly increasing, so duplicate terms are rejected too.
    if (t > 0 && !(term(t - 1) < term(t))) return corrupt("terms out of order");
    const uint32_t frequency = document_frequency(t);
    // Each term's blocks must start where the previous term's ended; a term of n documents takes
    // ceil(n / 128) blocks, so 130 documents take 2.
    if (frequency == 0 || frequency > doc_count_ || first_block(t) != blocks) {
      return corrupt("term entry");
    }
    blocks += (frequency + kPostingBlockSize - 1) / kPostingBlockSize;
  }
  if (term_count_ > 0 && previous != u32_at(24)) return corrupt("term bounds");
  if (blocks != block_count_) return corrupt("block count");
  return {};
}

Result<void> TextSegment::check_term(uint32_t t) {
  uint32_t remaining = document_frequency(t), base = 0;
  uint32_t gaps[kPostingBlockSize], frequencies[kPostingBlockSize];
  for (uint32_t b = first_block(t); b < end_block(t); ++b) {
    const PostingBlock block = this->block(b);
    // Every block but the term's last is full: 130 documents give counts 128 and 2. Widths above
    // 32 cannot unpack into u32.
    if (block.count != std::min(remaining, kPostingBlockSize) || block.doc_bits > 32 ||
        block.frequency_bits > 32) {
      return corrupt("block header");
    }
    remaining -= block.count;
    const size_t doc_bytes = packed_size(block.count, block.doc_bits);
    // Summed in 64 bits so a large offset cannot wrap past the check.
    if (uint64_t{block.data_offset} + doc_bytes + packed_size(block.count, block.frequency_bits) >
        postings_size_) {
      return corrupt("block data out of bounds");
    }
    unpack_bits(postings_data() + block.data_offset, block.doc_bits, {gaps, block.count});
    unpack_bits(postings_data() + block.data_offset + doc_bytes, block.frequency_bits,
                {frequencies, block.count});
    size_t position_at = block.positions_offset;
    for (uint32_t i = 0; i < block.count; ++i) {
      // Widened so base plus gap cannot wrap before the range check.
      const uint64_t doc = uint64_t{base} + gaps[i];
      const uint64_t frequency = uint64_t{frequencies[i]} + 1;
      if (doc >= doc_count_) return corrupt("document out of range");
      base = static_cast<uint32_t>(doc) + 1;
      const uint32_t doc_length = length(static_cast<uint32_t>(doc));
      // The header's largest frequency and shortest length must bound every posting in the block.
      if (frequency > block.max_frequency || doc_length < block.min_length) {
        return corrupt("block bounds");
      }
      uint64_t position = 0;
      for (uint64_t k = 0; k < frequency; ++k) {
        auto gap = read_varint({positions_data(), positions_size_}, position_at);
        if (!gap) return corrupt("positions");
        // Undoes encode_term: the first position whole, each later one gap plus one, all below the
        // document's length.
        position += *gap + (k == 0 ? 0 : 1);
        if (position >= doc_length) return corrupt("position out of range");
      }
    }
    // The header's last document must be the one just decoded.
    if (base - 1 != block.last_doc) return corrupt("block last document");
    // encode_term writes the blocks' positions back to back, so the next block must start where
    // this one's end.
    if (b + 1 < end_block(t) && this->block(b + 1).positions_offset != position_at) {
      return corrupt("positions offset");
    }
  }
  return {};
}

uint64_t TextSegment::order(uint32_t doc) const {
  const size_t at = orders_at_ + size_t{order_width_} * doc;
  // The stored distance plus the base; in version 1 files the base is 0 and every key is a whole
  // u64.
  return order_base_ + (order_width_ == 4 ? u32_at(at) : load_le<uint64_t>(bytes(), at));
}
uint32_t TextSegment::length(uint32_t doc) const { return u32_at(lengths_at_ + 4 * doc); }

std::string_view TextSegment::id(uint32_t doc) const {
  // An identifier runs from the previous end (0 for the first document) to its own end.
  const uint32_t begin = doc == 0 ? 0 : u32_at(id_ends_at_ + 4 * (doc - 1));
  const uint32_t end = u32_at(id_ends_at_ + 4 * doc);
  return {reinterpret_cast<const char*>(bytes().data() + ids_at_ + begin), end - begin};
}

std::string_view TextSegment::term(uint32_t t) const {
  const uint32_t begin = t == 0 ? 0 : u32_at(term_ends_at_ + 4 * (t - 1));
  const uint32_t end = u32_at(term_ends_at_ + 4 * t);
  return {reinterpret_cast<const char*>(bytes().data() + terms_at_ + begin), end - begin};
}

int64_t TextSegment::find_term(std::string_view wanted) const {
  uint32_t low = 0, high = term_count_;
  // A lower-bound search: `low` ends at the first term not less than `wanted`, which holds it only
  // if they are equal.
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (term(middle) < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < term_count_ && term(low) == wanted ? int64_t{low} : -1;
}

uint32_t TextSegment::document_frequency(uint32_t t) const { return u32_at(entries_at_ + kEntrySize * t); }
uint32_t TextSegment::first_block(uint32_t t) const { return u32_at(entries_at_ + kEntrySize * t + 4); }
uint32_t TextSegment::end_block(uint32_t t) const {
  // The last term's blocks run to the end of all blocks.
  return t + 1 < term_count_ ? first_block(t + 1) : block_count_;
}

uint32_t TextSegment::last_doc(uint32_t index) const {
  return u32_at(blocks_at_ + kBlockHeaderSize * index);
}

PostingBlock TextSegment::block(uint32_t index) const {
  const size_t at = blocks_at_ + kBlockHeaderSize * index;
  const std::span<const uint8_t> all = bytes();
  // Fields in the order encode_term writes them; the final pad byte is not read.
  return {u32_at(at), u32_at(at + 4), u32_at(at + 8), u32_at(at + 12), u32_at(at + 16),
          all[at + 20], all[at + 21], all[at + 22]};
}

}  // namespace vesk
