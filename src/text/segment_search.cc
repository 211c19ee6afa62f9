#include "text/segment_search.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "text/bm25.h"

namespace vesk {

namespace {

// A bound may exceed the exact score it bounds by a few rounding steps: it is summed in another
// order. Documents are skipped only when their bound falls short by more than this fraction.
constexpr double kBoundSlack = 1e-9;

bool falls_short(double bound, const TopDocuments& top) {
  return top.full() && bound * (1.0 + kBoundSlack) < top.threshold();
}

bool is_single_word(const QueryPlan& plan) {
  return plan.kind == QueryPlan::Kind::Phrase && plan.tokens.size() == 1 && plan.scoring;
}

// The words of a plan that is one scoring word or an OR of them, in phrase order; nullopt for
// any other plan.
std::optional<std::vector<const QueryPlan*>> words_of(const QueryPlan& plan) {
  if (is_single_word(plan)) return std::vector<const QueryPlan*>{&plan};
  if (plan.kind != QueryPlan::Kind::Or) return std::nullopt;
  std::vector<const QueryPlan*> words;
  for (const QueryPlan& child : plan.children) {
    if (!is_single_word(child)) return std::nullopt;
    words.push_back(&child);
  }
  return words;
}

struct WordCursor {
  PostingCursor cursor;
  double idf;
  double bound;  // the best score the word can add to any document of the segment
};

// The best the first `count` words by bound can add to `doc`, from the blocks that can hold it
// (their largest frequency over their shortest document); the cursors are not moved.
double block_bounds(std::vector<WordCursor>& words, const std::vector<size_t>& by_bound,
                    size_t count, uint32_t doc, double average_length) {
  double bound = 0.0;
  for (size_t i = 0; i < count; ++i) {
    WordCursor& word = words[by_bound[i]];
    if (const PostingBlock* block = word.cursor.block_reaching(doc)) {
      bound += bm25_term(word.idf, block->max_frequency, bm25_norm(block->min_length, average_length));
    }
  }
  return bound;
}

void search_words(const std::vector<const QueryPlan*>& plans, const SegmentSearch& search,
                  const PhraseIdf& idf, double average_length, TopDocuments& top) {
  const TextSegment& segment = *search.segment;
  std::vector<WordCursor> words;  // in phrase order: scores are summed in that order
  for (const QueryPlan* plan : plans) {
    const int64_t term = segment.find_term(plan->tokens[0]);
    if (term < 0) continue;
    PostingCursor cursor(segment, static_cast<uint32_t>(term));
    const double word_idf = idf(*plan);
    const PostingCursor::Bounds bounds = cursor.bounds();
    const double bound = bm25_term(word_idf, bounds.max_frequency,
                                   bm25_norm(bounds.min_length, average_length));
    words.push_back({std::move(cursor), word_idf, bound});
  }
  // by_bound[0..essential) are the words whose bounds together fall short of the worst kept:
  // a document holding only those cannot enter, so only the others lead to candidates.
  std::vector<size_t> by_bound(words.size());
  std::iota(by_bound.begin(), by_bound.end(), size_t{0});
  std::sort(by_bound.begin(), by_bound.end(),
            [&](size_t a, size_t b) { return words[a].bound < words[b].bound; });
  std::vector<double> bound_below(words.size() + 1, 0.0);
  for (size_t i = 0; i < words.size(); ++i) {
    bound_below[i + 1] = bound_below[i] + words[by_bound[i]].bound;
  }
  size_t essential = 0;
  for (;;) {
    while (essential < words.size() && falls_short(bound_below[essential + 1], top)) ++essential;
    uint32_t doc = PostingCursor::kEnd;
    for (size_t i = essential; i < words.size(); ++i) {
      doc = std::min(doc, words[by_bound[i]].cursor.doc());
    }
    if (doc == PostingCursor::kEnd) return;
    if (!search.deleted->contains(doc)) {
      const double norm = bm25_norm(segment.length(doc), average_length);
      double present = 0.0;  // what the essential words give
      for (size_t i = essential; i < words.size(); ++i) {
        const WordCursor& word = words[by_bound[i]];
        if (word.cursor.doc() == doc) present += bm25_term(word.idf, word.cursor.frequency(), norm);
      }
      if (!falls_short(present + bound_below[essential], top) &&
          !falls_short(present + block_bounds(words, by_bound, essential, doc, average_length),
                       top)) {
        for (size_t i = 0; i < essential; ++i) words[by_bound[i]].cursor.advance(doc);
        double score = 0.0;
        for (const WordCursor& word : words) {
          if (word.cursor.doc() == doc) score += bm25_term(word.idf, word.cursor.frequency(), norm);
        }
        top.offer({score, segment.order(doc), search.index, doc});
      }
    }
    for (size_t i = essential; i < words.size(); ++i) {
      if (words[by_bound[i]].cursor.doc() == doc) words[by_bound[i]].cursor.next();
    }
  }
}

// The words of a plan that is an AND of scoring words only (every word required), in phrase
// order; nullopt for any other plan.
std::optional<std::vector<const QueryPlan*>> required_words_of(const QueryPlan& plan) {
  if (plan.kind != QueryPlan::Kind::And) return std::nullopt;
  std::vector<const QueryPlan*> words;
  for (const QueryPlan& child : plan.children) {
    if (!is_single_word(child)) return std::nullopt;
    words.push_back(&child);
  }
  return words;
}

// The best the words' blocks holding `doc` can give it, and the last document those blocks all
// reach (every document from `doc` to it has the same bound); nullopt when a word has no block
// left.
std::optional<std::pair<double, uint32_t>> block_bound(std::vector<WordCursor>& words,
                                                       uint32_t doc, double average_length) {
  double bound = 0.0;
  uint32_t reach = PostingCursor::kEnd;
  for (WordCursor& word : words) {
    const PostingBlock* block = word.cursor.block_reaching(doc);
    if (!block) return std::nullopt;
    bound += bm25_term(word.idf, block->max_frequency, bm25_norm(block->min_length, average_length));
    reach = std::min(reach, block->last_doc);
  }
  return std::pair(bound, reach);
}

// Documents holding every word: the rarest word proposes each candidate and the others skip to
// it. Once the kept documents are good enough, runs of documents whose blocks' stored maxima
// cannot lift them into the kept ones are skipped whole.
void search_required_words(const std::vector<const QueryPlan*>& plans, const SegmentSearch& search,
                           const PhraseIdf& idf, double average_length, TopDocuments& top) {
  const TextSegment& segment = *search.segment;
  std::vector<WordCursor> words;  // in phrase order: scores are summed in that order
  std::vector<uint32_t> frequencies;
  for (const QueryPlan* plan : plans) {
    const int64_t term = segment.find_term(plan->tokens[0]);
    if (term < 0) return;
    words.push_back({PostingCursor(segment, static_cast<uint32_t>(term)), idf(*plan), 0.0});
    frequencies.push_back(segment.document_frequency(static_cast<uint32_t>(term)));
  }
  std::vector<size_t> by_rarity(words.size());
  std::iota(by_rarity.begin(), by_rarity.end(), size_t{0});
  std::stable_sort(by_rarity.begin(), by_rarity.end(),
                   [&](size_t a, size_t b) { return frequencies[a] < frequencies[b]; });
  PostingCursor& lead = words[by_rarity[0]].cursor;
  for (uint32_t doc = lead.doc(); doc != PostingCursor::kEnd;) {
    uint32_t next = doc;
    for (size_t k = 1; k < by_rarity.size() && next == doc; ++k) {
      PostingCursor& cursor = words[by_rarity[k]].cursor;
      cursor.advance(doc);
      next = cursor.doc();
    }
    if (next != doc) {
      if (next == PostingCursor::kEnd) return;
      lead.advance(next);
      doc = lead.doc();
      continue;
    }
    if (top.full()) {
      const auto bound = block_bound(words, doc, average_length);
      if (!bound) return;
      if (falls_short(bound->first, top)) {
        if (bound->second == PostingCursor::kEnd) return;
        lead.advance(bound->second + 1);
        doc = lead.doc();
        continue;
      }
    }
    if (!search.deleted->contains(doc)) {
      const double norm = bm25_norm(segment.length(doc), average_length);
      double score = 0.0;
      for (const WordCursor& word : words) score += bm25_term(word.idf, word.cursor.frequency(), norm);
      top.offer({score, segment.order(doc), search.index, doc});
    }
    lead.next();
    doc = lead.doc();
  }
}

void search_matches(const QueryPlan& plan, const SegmentSearch& search, const PhraseIdf& idf,
                    double average_length, TopDocuments& top) {
  const TextSegment& segment = *search.segment;
  std::unique_ptr<PlanMatcher> matcher = match_plan(plan, segment, idf);
  for (uint32_t doc = matcher->doc(); doc != PlanMatcher::kEnd; doc = matcher->doc()) {
    if (!search.deleted->contains(doc)) {
      double score = 0.0;
      matcher->add_score(bm25_norm(segment.length(doc), average_length), score);
      top.offer({score, segment.order(doc), search.index, doc});
    }
    matcher->advance(doc + 1);
  }
}

}  // namespace

void search_segment(const QueryPlan& plan, const SegmentSearch& segment, const PhraseIdf& idf,
                    double average_length, TopDocuments& top) {
  if (auto words = words_of(plan)) {
    search_words(*words, segment, idf, average_length, top);
  } else if (auto required = required_words_of(plan)) {
    search_required_words(*required, segment, idf, average_length, top);
  } else {
    search_matches(plan, segment, idf, average_length, top);
  }
}

}  // namespace vesk
