// Top-k search of one segment: offers to a TopDocuments every live match of a query plan that can still
// enter it, with its exact BM25 score.
//
// A plan that is one word, or an OR of words only (the common shape), is searched with
// block-max MaxScore: the words are sorted by the best score each can give, and once the kept
// documents are good enough, documents holding only the weakest words are never scored (their
// bound falls short of the worst kept); nor is a document that the weakest words' blocks, by
// their stored maxima, cannot lift into the kept ones. A plan requiring every one of its words
// walks the rarest word's postings, the others skipping to each of its documents, and skips
// runs of documents that the words' blocks cannot lift into the kept ones. Every other plan is
// matched document by document.
#pragma once

#include <cstdint>

#include "text/deleted_documents.h"
#include "text/plan_matcher.h"
#include "text/text_segment.h"
#include "text/top_documents.h"

namespace vesk {

struct SegmentSearch {
  const TextSegment* segment;
  const DeletedDocuments* deleted;
  uint32_t index;  // the segment's place, copied into every ScoredDocument
};

void search_segment(const QueryPlan& plan, const SegmentSearch& segment, const PhraseIdf& idf,
                    double average_length, TopDocuments& top);

}  // namespace vesk
