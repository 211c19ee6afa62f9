/*
 * Builds, from a query plan, a tree of matchers over one segment and walks it in increasing
 * document order. Phrase leaves read posting cursors; And, Or and Not nodes combine their
 * children, each child already standing on its first match when its parent is built. The caller
 * reads doc(), then add_score sums the BM25 contributions of the scoring phrases at that document.
 * for_each_phrase_match walks a single phrase the same way without scoring.
 */
#include "text/plan_matcher.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "text/bm25.h"

namespace vesk {

namespace {

class EmptyMatcher final : public PlanMatcher {
 public:
  // Stands on kEnd from construction, so no advance ever has to move it; used when a phrase token
  // is missing from the segment.
  EmptyMatcher() { doc_ = kEnd; }
  void advance(uint32_t) override {}
  void add_score(double, double&) const override {}
};

// The documents holding the phrase's tokens at consecutive positions; its frequency is the
// number of positions where it starts.
class PhraseMatcher final : public PlanMatcher {
 public:
  PhraseMatcher(std::vector<PostingCursor> cursors, std::optional<double> idf)
      : cursors_(std::move(cursors)), idf_(idf) {}

  // A single word is at every document of its postings: its frequency is read only when asked.
  void advance(uint32_t target) override {
    for (;;) {
      target = common_doc(target);
      // A single cursor matches at every common document; several tokens match only where
      // occurrences finds a start, so otherwise the search resumes just past this document.
      // frequency_ caches that count for frequency().
      if (target == kEnd || cursors_.size() == 1 || (frequency_ = occurrences()) > 0) break;
      ++target;
    }
    doc_ = target;
  }

  void add_score(double norm, double& sum) const override {
    if (idf_) sum += bm25_term(*idf_, frequency(), norm);
  }
  uint32_t frequency() const {
    return cursors_.size() == 1 ? cursors_[0].frequency() : frequency_;
  }

 private:
  // The first document at or after `target` holding every token.
  uint32_t common_doc(uint32_t target) {
    // Leapfrog: a cursor landing past the target raises it and restarts the check. Example: cursor
    // 0 asked for 5 lands on 8, so target 8 and cursor 1 is next; if that lands on 10, target 10
    // and cursor 0 goes again.
    for (size_t i = 0; i < cursors_.size();) {
      cursors_[i].advance(target);
      if (cursors_[i].doc() == kEnd) return kEnd;
      if (cursors_[i].doc() != target) {
        target = cursors_[i].doc();
        // Cursor 0 is already on the new target when it raised it, so cursor 1 is checked next;
        // any later cursor sends the check back to cursor 0.
        i = i == 0 ? 1 : 0;
        continue;
      }
      ++i;
    }
    return target;
  }

  // Keeps each start of token 0 whose token i sits at start + i, using binary_search on the sorted
  // positions. Example: token 0 at {3, 9}, token 1 at {4, 12}: 3 stays, 9 goes, so frequency 1.
  // The loop stops once no start is left.
  uint32_t occurrences() {
    starts_.clear();
    cursors_[0].positions(starts_);
    for (size_t i = 1; i < cursors_.size() && !starts_.empty(); ++i) {
      cursors_[i].positions(scratch_);
      std::erase_if(starts_, [&](uint32_t start) {
        return !std::binary_search(scratch_.begin(), scratch_.end(), start + i);
      });
    }
    return static_cast<uint32_t>(starts_.size());
  }

  std::vector<PostingCursor> cursors_;
  std::optional<double> idf_;
  uint32_t frequency_ = 0;
  std::vector<uint32_t> starts_, scratch_;
};

class AndMatcher final : public PlanMatcher {
 public:
  explicit AndMatcher(std::vector<std::unique_ptr<PlanMatcher>> children)
      : children_(std::move(children)) {}

  void advance(uint32_t target) override {
    // The same leapfrog as common_doc over child matchers; a kEnd from any child ends the loop
    // with doc_ at kEnd.
    for (size_t i = 0; i < children_.size() && target != kEnd;) {
      children_[i]->advance(target);
      if (children_[i]->doc() != target) {
        target = children_[i]->doc();
        i = i == 0 ? 1 : 0;
        continue;
      }
      ++i;
    }
    doc_ = target;
  }

  void add_score(double norm, double& sum) const override {
    for (const auto& child : children_) child->add_score(norm, sum);
  }

 private:
  std::vector<std::unique_ptr<PlanMatcher>> children_;
};

class OrMatcher final : public PlanMatcher {
 public:
  explicit OrMatcher(std::vector<std::unique_ptr<PlanMatcher>> children)
      : children_(std::move(children)) {}

  void advance(uint32_t target) override {
    doc_ = kEnd;
    for (const auto& child : children_) {
      // Children already at or past the target stay put, since advance never moves backwards; the
      // node stands on the smallest child document.
      if (child->doc() < target) child->advance(target);
      doc_ = std::min(doc_, child->doc());
    }
  }

  void add_score(double norm, double& sum) const override {
    for (const auto& child : children_) {
      // Only children standing on the current document match there, so only they score.
      if (child->doc() == doc_) child->add_score(norm, sum);
    }
  }

 private:
  std::vector<std::unique_ptr<PlanMatcher>> children_;
};

// The documents of `kept` that `excluded` does not match; only `kept` scores.
class NotMatcher final : public PlanMatcher {
 public:
  NotMatcher(std::unique_ptr<PlanMatcher> kept, std::unique_ptr<PlanMatcher> excluded)
      : kept_(std::move(kept)), excluded_(std::move(excluded)) {}

  void advance(uint32_t target) override {
    for (;;) {
      kept_->advance(target);
      doc_ = kept_->doc();
      if (doc_ == kEnd) return;
      // excluded_ only ever moves forward because doc_ only grows; when it stands on doc_ that
      // document is skipped and kept_ tries the next one.
      excluded_->advance(doc_);
      if (excluded_->doc() != doc_) return;
      target = doc_ + 1;
    }
  }

  void add_score(double norm, double& sum) const override { kept_->add_score(norm, sum); }

 private:
  std::unique_ptr<PlanMatcher> kept_, excluded_;
};

// Declared ahead because build and build_unplaced call each other for child plans.
std::unique_ptr<PlanMatcher> build_unplaced(const QueryPlan& plan, const TextSegment& segment,
                                            const PhraseIdf& idf);

// A cursor per token of the phrase, or nullopt when the segment lacks one of them.
std::optional<std::vector<PostingCursor>> cursors_of(const QueryPlan& phrase,
                                                     const TextSegment& segment) {
  std::vector<PostingCursor> cursors;
  for (const std::string& token : phrase.tokens) {
    const int64_t term = segment.find_term(token);
    if (term < 0) return std::nullopt;
    cursors.emplace_back(segment, static_cast<uint32_t>(term));
  }
  // A phrase with no tokens gives nullopt too, which build_unplaced turns into an EmptyMatcher.
  if (cursors.empty()) return std::nullopt;
  return cursors;
}

// The matcher of `plan`, standing on its first match.
std::unique_ptr<PlanMatcher> build(const QueryPlan& plan, const TextSegment& segment,
                                   const PhraseIdf& idf) {
  std::unique_ptr<PlanMatcher> matcher = build_unplaced(plan, segment, idf);
  // Placing the root on its first match also relies on its children standing on theirs, which
  // recursive build gives them.
  matcher->advance(0);
  return matcher;
}

std::unique_ptr<PlanMatcher> build_unplaced(const QueryPlan& plan, const TextSegment& segment,
                                            const PhraseIdf& idf) {
  switch (plan.kind) {
    case QueryPlan::Kind::Phrase: {
      auto cursors = cursors_of(plan, segment);
      if (!cursors) return std::make_unique<EmptyMatcher>();
      // The idf is asked only for scoring phrases; a phrase without one still filters documents
      // but adds nothing in add_score.
      return std::make_unique<PhraseMatcher>(
          std::move(*cursors), plan.scoring ? std::optional<double>(idf(plan)) : std::nullopt);
    }
    case QueryPlan::Kind::And:
    case QueryPlan::Kind::Or: {
      std::vector<std::unique_ptr<PlanMatcher>> children;
      for (const QueryPlan& child : plan.children) children.push_back(build(child, segment, idf));
      if (plan.kind == QueryPlan::Kind::And) {
        return std::make_unique<AndMatcher>(std::move(children));
      }
      return std::make_unique<OrMatcher>(std::move(children));
    }
    case QueryPlan::Kind::Not:
      // A Not plan holds the kept plan first and the excluded plan second.
      return std::make_unique<NotMatcher>(build(plan.children[0], segment, idf),
                                          build(plan.children[1], segment, idf));
  }
  // Reached only for a kind value outside the enumerators handled above.
  return std::make_unique<EmptyMatcher>();
}

}  // namespace

void for_each_phrase_match(const QueryPlan& phrase, const TextSegment& segment,
                           const std::function<void(uint32_t, uint32_t)>& found) {
  auto cursors = cursors_of(phrase, segment);
  if (!cursors) return;
  PhraseMatcher matcher(std::move(*cursors), std::nullopt);
  // Stepping to doc + 1 leaves the current match; the loop ends when the matcher stands on kEnd.
  for (matcher.advance(0); matcher.doc() != PlanMatcher::kEnd; matcher.advance(matcher.doc() + 1)) {
    found(matcher.doc(), matcher.frequency());
  }
}

std::unique_ptr<PlanMatcher> match_plan(const QueryPlan& plan, const TextSegment& segment,
                                        const PhraseIdf& idf) {
  return build(plan, segment, idf);
}

}  // namespace vesk
