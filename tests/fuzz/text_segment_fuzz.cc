// Mutation fuzzing of the text segment reader (TextSegment::open), meant to run under
// AddressSanitizer and UndefinedBehaviorSanitizer:
//
//   cmake -S . -B build-asan -DVESKDB_BUILD_PYTHON=OFF -DVESKDB_BUILD_FUZZ=ON \
//         -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer"
//   cmake --build build-asan -j2 --target text_segment_fuzz
//   build-asan/text_segment_fuzz [iterations] [seed]
//
// Valid segments (empty, one document, two with order keys far apart, many documents over
// several posting blocks) are mutated - bytes flipped or overwritten with boundary values, the
// file cut, extended or fully random - and, half of the time, given a correct checksum again,
// so that the structural checks behind it are reached. An open must either fail with an error
// or give a segment, and every segment that opens is read whole: every term's postings with
// their positions, and a phrase of two of its terms.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/crc32.h"
#include "storage/little_endian.h"
#include "text/plan_matcher.h"
#include "text/posting_cursor.h"
#include "text/text_segment.h"

namespace {

using namespace vesk;

std::vector<std::vector<uint8_t>> seeds(std::mt19937_64& rng) {
  std::vector<std::vector<uint8_t>> out;
  WordNumbers words;
  for (const char* word : {"x", "y", "w0", "w1", "w2", "w3", "w4", "w5"}) words.number(word);
  out.push_back(build_segment({}, words));
  const std::vector<uint32_t> xyx = {0, 1, 0};
  const std::vector<SegmentDocument> one = {{"a", 1, xyx}};
  out.push_back(build_segment(one, words));
  // Order keys too far apart for 4-byte distances are kept in 8 bytes.
  const std::vector<SegmentDocument> far_apart = {{"a", 0, xyx}, {"b", uint64_t{1} << 40, xyx}};
  out.push_back(build_segment(far_apart, words));
  std::vector<std::string> ids;
  std::vector<std::vector<uint32_t>> tokens;
  for (uint64_t d = 0; d < 400; ++d) {
    ids.push_back("doc" + std::to_string(d));
    tokens.emplace_back();
    for (size_t t = rng() % 12; t > 0; --t) tokens.back().push_back(2 + rng() % 6);
  }
  std::vector<SegmentDocument> many;
  for (uint64_t d = 0; d < 400; ++d) many.push_back({ids[d], d + 1, tokens[d]});
  out.push_back(build_segment(many, words));
  return out;
}

void mutate(std::vector<uint8_t>& bytes, std::mt19937_64& rng) {
  static const uint8_t kBoundary[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  switch (rng() % 6) {
    case 0:  // cut
      bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
      break;
    case 1:  // extend
      bytes.resize(bytes.size() + 1 + rng() % 64, static_cast<uint8_t>(rng()));
      break;
    case 2:  // all random
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      break;
    default:  // a few bytes flipped or set to boundary values
      for (size_t n = 1 + rng() % 4; n > 0 && !bytes.empty(); --n) {
        uint8_t& b = bytes[rng() % bytes.size()];
        b = rng() % 2 ? static_cast<uint8_t>(b ^ (1u << (rng() % 8))) : kBoundary[rng() % 5];
      }
  }
  if (bytes.size() >= 4 && rng() % 2) {
    const size_t body = bytes.size() - 4;
    store_le<uint32_t>(bytes, body, crc32_of(std::span<const uint8_t>(bytes).first(body)));
  }
}

// Reads everything a search could read.
size_t read_all(const TextSegment& segment) {
  size_t seen = 0;
  std::vector<uint32_t> positions;
  for (uint32_t term = 0; term < segment.term_count(); ++term) {
    for (PostingCursor cursor(segment, term); cursor.doc() != PostingCursor::kEnd; cursor.next()) {
      cursor.positions(positions);
      seen += positions.size() + segment.id(cursor.doc()).size() + segment.length(cursor.doc());
    }
  }
  if (segment.term_count() >= 2) {
    QueryPlan phrase{QueryPlan::Kind::Phrase,
                     {std::string(segment.term(0)), std::string(segment.term(1))}, true, {}};
    for_each_phrase_match(phrase, segment, [&](uint32_t, uint32_t frequency) { seen += frequency; });
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 100000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const std::vector<std::vector<uint8_t>> valid = seeds(rng);
  long opened = 0;
  size_t checksum = 0;
  for (long i = 0; i < iterations; ++i) {
    std::vector<uint8_t> bytes = valid[rng() % valid.size()];
    mutate(bytes, rng);
    auto segment = TextSegment::open(std::move(bytes));
    if (!segment) continue;
    ++opened;
    checksum += read_all(*segment);
  }
  std::printf("%ld iterations, %ld opened, %zu read\n", iterations, opened, checksum);
  return 0;
}
