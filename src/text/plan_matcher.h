// PlanMatcher: the documents of one segment that match a query plan (text_query.h), in
// increasing order, with the BM25 contributions of the plan's scoring phrases.
//
// A matcher stands on its current document, the first match at or after the last target; once
// past the last match it stands on kEnd. Deleted documents are not its concern: a document
// matches or not by its own words only, so the caller skips deleted ones at the root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "text/posting_cursor.h"
#include "text/text_query.h"
#include "text/text_segment.h"

namespace vesk {

class PlanMatcher {
 public:
  static constexpr uint32_t kEnd = PostingCursor::kEnd;
  virtual ~PlanMatcher() = default;

  uint32_t doc() const { return doc_; }
  // Moves to the first match at or after `target` (never backwards).
  virtual void advance(uint32_t target) = 0;
  // Adds to `sum`, in phrase order, the contributions of the scoring phrases under this node
  // at the current document, given that document's length norm (bm25.h).
  virtual void add_score(double norm, double& sum) const = 0;

 protected:
  uint32_t doc_ = 0;
};

// The idf of a scoring phrase of the plan.
using PhraseIdf = std::function<double(const QueryPlan& phrase)>;

// Calls `found(doc, frequency)` for each document of `segment` holding `phrase` (a Phrase plan),
// in increasing order, with the phrase's occurrences there.
void for_each_phrase_match(const QueryPlan& phrase, const TextSegment& segment,
                           const std::function<void(uint32_t, uint32_t)>& found);

// A matcher of `plan` over `segment`, standing on its first match.
std::unique_ptr<PlanMatcher> match_plan(const QueryPlan& plan, const TextSegment& segment,
                                        const PhraseIdf& idf);

}  // namespace vesk
