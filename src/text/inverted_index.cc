/*
 * Keeps a full-text index as numbered read-only segments, each paired with its deletion bits, plus
 * an id-to-location map, the set of live orders and the document and token totals BM25 needs. add
 * and remove only queue changes. commit replays the queue onto a Draft of copies, and install
 * builds the new segment, merges the newest segments while their sizes are close, writes the
 * manifest when on disk and only then swaps everything into the state. search scores each
 * segment's matches with shared idf values and ranks them in a TopDocuments. open rebuilds the
 * lookups from the manifest and segment files.
 */
#include "text/inverted_index.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <roaring/roaring64map.hh>
#include <unordered_map>
#include <unordered_set>

#include "common/str_cat.h"
#include "storage/file_io.h"
#include "storage/mapping.h"
#include "text/bm25.h"
#include "text/live_word_counts.h"
#include "text/posting_cursor.h"
#include "text/segment_manifest.h"
#include "text/segment_search.h"
#include "text/text_segment.h"
#include "text/top_documents.h"

namespace vesk {

namespace {

// A segment paired with its number and the deletions in effect. The segment is a const object
// shared between states; only the deletions differ from state to state.
struct LiveSegment {
  uint64_t number;
  std::shared_ptr<const TextSegment> segment;
  DeletedDocuments deleted;
  // Shared by the states that see the same deletions of the segment.
  std::shared_ptr<LiveWordCounts> word_counts = std::make_shared<LiveWordCounts>();
};

struct Location {
  // The segment is stored by number rather than by position in the list, so a Location stays valid
  // when earlier segments are dropped.
  uint64_t segment;  // the segment's number
  uint32_t doc;
};

// One queued change: a replacement document, whose words are `count` numbers of the queued
// words from `first` on, or a deletion.
struct Change {
  std::string id;
  bool deletion = false;
  // first and count index pending_tokens; both stay 0 for a deletion.
  size_t first = 0, count = 0;
};

uint32_t live_count(const LiveSegment& segment) {
  // A segment of 10 documents with 3 deleted has 7 live.
  return segment.segment->doc_count() - segment.deleted.count();
}

// The live documents of `segments` with their words back in order, for the segment that
// replaces them. Identifiers are views into the segments, words numbers of `words`.
struct MergedDocuments {
  WordNumbers words;
  std::vector<uint32_t> tokens;  // every document's words, one after the other
  std::vector<SegmentDocument> documents;
};

void gather_live_documents(std::span<const LiveSegment> segments, MergedDocuments& merged) {
  // The first pass gives each live document its range in tokens; lengths 4 and 2 give starts 0 and
  // 4 and a total of 6.
  std::vector<size_t> starts;  // per merged document: where its words go in `tokens`
  size_t total = 0;
  for (const LiveSegment& live : segments) {
    for (uint32_t doc = 0; doc < live.segment->doc_count(); ++doc) {
      if (live.deleted.contains(doc)) continue;
      merged.documents.push_back({live.segment->id(doc), live.segment->order(doc), {}});
      starts.push_back(total);
      total += live.segment->length(doc);
    }
  }
  merged.tokens.resize(total);
  std::vector<uint32_t> positions;
  size_t first = 0;  // the first merged document of the current segment
  for (const LiveSegment& live : segments) {
    const TextSegment& segment = *live.segment;
    // slots maps each document of this segment to its start in tokens, or SIZE_MAX if deleted.
    // next counts live documents so they line up with the order of the first pass.
    std::vector<size_t> slots(segment.doc_count(), SIZE_MAX);
    for (uint32_t doc = 0, next = 0; doc < segment.doc_count(); ++doc) {
      if (!live.deleted.contains(doc)) slots[doc] = starts[first + next++];
    }
    for (uint32_t term = 0; term < segment.term_count(); ++term) {
      // Each term is numbered once in merged.words, and that number is written at every position
      // the term occupies, which rebuilds each document's word sequence from the postings.
      const uint32_t number = merged.words.number(segment.term(term));
      for (PostingCursor cursor(segment, term); cursor.doc() != PostingCursor::kEnd; cursor.next()) {
        if (slots[cursor.doc()] == SIZE_MAX) continue;
        cursor.positions(positions);
        for (uint32_t position : positions) merged.tokens[slots[cursor.doc()] + position] = number;
      }
    }
    // Steps past this segment's live documents so the next segment's slots start after them.
    first += segment.doc_count() - live.deleted.count();
  }
  for (size_t i = 0; i < merged.documents.size(); ++i) {
    // A document's words run up to the next document's start, or up to total for the last
    // document.
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : total;
    // The spans point into merged.tokens, which is not resized after this, so they stay valid
    // while merged does.
    merged.documents[i].words = std::span(merged.tokens).subspan(starts[i], end - starts[i]);
  }
}

std::string path_in(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

Result<TextSegment> map_segment(const std::string& path) {
  auto file = FileHandle::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  auto mapping = MappedRegion::map(*file, *size, false);
  if (!mapping) return std::unexpected(mapping.error());
  auto segment = TextSegment::open(std::move(*mapping));
  // The segment's error keeps its code and gains the file path.
  if (!segment) return std::unexpected(Error(str_cat(segment.error().message(), ": ", path), segment.error()));
  return segment;
}

// The segment of `documents`, written as segment `number` in `directory` when on disk.
Result<TextSegment> freeze(std::span<const SegmentDocument> documents, const WordNumbers& words,
                           uint64_t number, const std::optional<std::string>& directory) {
  std::vector<uint8_t> bytes = build_segment(documents, words);
  // An in-memory index opens the built bytes directly. Otherwise the file is written durably first
  // and then mapped back, so the segment reads from the file.
  if (!directory) return TextSegment::open(std::move(bytes));
  const std::string path = path_in(*directory, text_segment_file_name(number));
  if (auto written = write_file_durably(path, bytes); !written) {
    return std::unexpected(written.error());
  }
  return map_segment(path);
}

// Appends to `segments` the segment of `documents`, numbered `next_number` (then advanced).
Result<void> add_segment(std::span<const SegmentDocument> documents, const WordNumbers& words,
                         const std::optional<std::string>& directory, uint64_t& next_number,
                         std::vector<LiveSegment>& segments) {
  // The number is used up even if freezing fails. install passes a local copy of the counter, so a
  // failed commit does not advance the state's counter.
  const uint64_t number = next_number++;
  auto segment = freeze(documents, words, number, directory);
  if (!segment) return std::unexpected(segment.error());
  segments.push_back({number, std::make_shared<const TextSegment>(std::move(*segment)),
                      DeletedDocuments(static_cast<uint32_t>(documents.size()))});
  return {};
}

}  // namespace

struct InvertedIndex::State {
  std::optional<std::string> directory;
  uint64_t next_number = 1;
  std::vector<LiveSegment> segments;  // by increasing number
  std::unordered_map<std::string, Location> locations;
  Roaring64Map orders;  // of live documents
  uint64_t documents = 0, tokens = 0;
  std::vector<Change> pending;
  WordNumbers pending_words;          // the words of the queued documents
  std::vector<uint32_t> pending_tokens;  // their numbers, document after document

  // Binary search by number, which depends on segments staying sorted by number. The number must
  // be present, as it is for any Location taken from locations.
  size_t index_of(uint64_t number) const {
    return static_cast<size_t>(
        std::lower_bound(segments.begin(), segments.end(), number,
                         [](const LiveSegment& s, uint64_t n) { return s.number < n; }) -
        segments.begin());
  }

  // Counts a live document of `segment` in every statistic and lookup.
  Result<void> admit(const LiveSegment& segment, uint32_t doc) {
    const TextSegment& s = *segment.segment;
    // A repeated id or a repeated order means a document is live twice. This is reported as
    // corruption, and open then fails.
    if (!locations.try_emplace(std::string(s.id(doc)), Location{segment.number, doc}).second ||
        orders.contains(s.order(doc))) {
      return Fail(ErrorCode::Corruption, "Corrupt text index: a document is live twice");
    }
    orders.add(s.order(doc));
    ++documents;
    tokens += s.length(doc);
    return {};
  }

  // The live documents holding `phrase`.
  uint64_t containing(const QueryPlan& phrase) const;

  // A query of one phrase of several words: its matches, found once, give both its idf and
  // the documents to score.
  void search_phrase(const QueryPlan& phrase, double average_length, TopDocuments& top) const {
    // Matches are kept per segment so the idf, which needs the count over all segments, can be
    // computed before any document is scored.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(segments.size());
    uint64_t count = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      for_each_phrase_match(phrase, *segments[i].segment, [&](uint32_t doc, uint32_t frequency) {
        if (!segments[i].deleted.contains(doc)) found[i].emplace_back(doc, frequency);
      });
      // The kept matches of all segments are summed and used as the number of live documents that
      // contain the phrase.
      count += found[i].size();
    }
    const double idf = bm25_idf(static_cast<double>(documents), static_cast<double>(count));
    for (uint32_t i = 0; i < segments.size(); ++i) {
      const TextSegment& segment = *segments[i].segment;
      for (const auto& [doc, frequency] : found[i]) {
        const double norm = bm25_norm(segment.length(doc), average_length);
        // The segment's index i is recorded so the hit's id can be looked up after ranking.
        top.offer({bm25_term(idf, frequency, norm), segment.order(doc), i, doc});
      }
    }
  }
};

// The commit being prepared: copies of what it changes, installed only once it is durable.
// Identifiers are views into the queued changes.
struct InvertedIndex::Draft {
  // In the same order as the state's segments, so an index from index_of applies to both.
  std::vector<DeletedDocuments> deleted;  // per segment of the state
  Roaring64Map orders;
  // Kept so a new order can be assigned as largest_order + 1 without scanning orders.
  uint64_t largest_order;  // of `orders`, 0 when empty
  uint64_t documents, tokens;
  std::vector<SegmentDocument> added;
  std::vector<bool> dropped;  // per added document: replaced or deleted within the commit
  // These are views into the ids of state.pending, which stays unchanged until install has
  // finished with the draft.
  std::unordered_map<std::string_view, size_t> added_ids;
  std::unordered_set<std::string_view> removed_ids;  // live before the commit, gone after it

  void remove_order(uint64_t order) {
    orders.remove(order);
    // The maximum is recomputed only when the largest order leaves. With orders {3, 7}, removing 7
    // sets it to 3, so the next added document gets order 4.
    if (order == largest_order) largest_order = orders.isEmpty() ? 0 : orders.maximum();
  }
};

uint64_t InvertedIndex::State::containing(const QueryPlan& phrase) const {
  uint64_t count = 0;
  for (const LiveSegment& live : segments) {
    const TextSegment& segment = *live.segment;
    // Counts this segment's matches whose documents are not deleted; it runs only when no cheaper
    // count applies.
    const auto count_live = [&] {
      uint64_t live_count = 0;
      for_each_phrase_match(phrase, segment, [&](uint32_t doc, uint32_t) {
        live_count += !live.deleted.contains(doc);
      });
      return live_count;
    };
    if (phrase.tokens.size() != 1) {
      count += count_live();
      continue;
    }
    const int64_t term = segment.find_term(phrase.tokens[0]);
    if (term < 0) continue;
    // With no deletions, the segment's stored document frequency is exact. Otherwise the live
    // count is computed once and cached in word_counts, which is shared while the deletions stay
    // the same.
    count += live.deleted.count() == 0
                 ? segment.document_frequency(static_cast<uint32_t>(term))
                 : live.word_counts->get(static_cast<uint32_t>(term), count_live);
  }
  return count;
}

InvertedIndex::InvertedIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;
InvertedIndex::~InvertedIndex() = default;

InvertedIndex InvertedIndex::in_memory() { return InvertedIndex(std::make_unique<State>()); }

Result<InvertedIndex> InvertedIndex::open(const std::string& directory) {
  auto state = std::make_unique<State>();
  state->directory = directory;
  auto manifest = read_manifest(directory);
  if (!manifest) return std::unexpected(manifest.error());
  state->next_number = manifest->next_number;
  for (ManifestSegment& listed : manifest->segments) {
    const std::string path = path_in(directory, text_segment_file_name(listed.number));
    auto segment = map_segment(path);
    if (!segment) return std::unexpected(segment.error());
    // A count that disagrees with the manifest is rejected before the manifest's deletion bits,
    // which are indexed by document, are used.
    if (segment->doc_count() != listed.doc_count) {
      return Fail(ErrorCode::Corruption,
                  str_cat("Corrupt text index: segment does not match the manifest: ", path));
    }
    state->segments.push_back({listed.number, std::make_shared<const TextSegment>(std::move(*segment)),
                               std::move(listed.deleted)});
    const LiveSegment& live = state->segments.back();
    // Rebuilds locations, orders and the totals from every live document; a duplicate stops the
    // open.
    for (uint32_t doc = 0; doc < live.segment->doc_count(); ++doc) {
      if (live.deleted.contains(doc)) continue;
      if (auto admitted = state->admit(live, doc); !admitted) return std::unexpected(admitted.error());
    }
  }
  return InvertedIndex(std::move(state));
}

void InvertedIndex::add(std::string_view id, std::vector<std::string> tokens) {
  State& state = *state_;
  // This document's words start at the current end of pending_tokens.
  const size_t first = state.pending_tokens.size();
  for (const std::string& token : tokens) {
    // Tokens become numbers in pending_words, so each distinct word is stored once for all queued
    // documents.
    state.pending_tokens.push_back(state.pending_words.number(token));
  }
  state.pending.push_back({std::string(id), false, first, tokens.size()});
}

void InvertedIndex::remove(std::string_view id) {
  // A deletion queues only its id; commit ignores an id that is neither live nor added earlier in
  // the same commit.
  state_->pending.push_back({std::string(id), true});
}

bool InvertedIndex::has_pending() const { return !state_->pending.empty(); }

uint64_t InvertedIndex::document_count() const { return state_->documents; }

Result<void> InvertedIndex::commit() {
  State& state = *state_;
  // With nothing queued, nothing is written and no segment changes.
  if (state.pending.empty()) return {};
  // The draft starts from copies of the live orders and totals, so the state stays untouched
  // unless install succeeds.
  Draft draft{{}, state.orders, state.orders.isEmpty() ? 0 : state.orders.maximum(),
              state.documents, state.tokens, {}, {}, {}, {}};
  for (const LiveSegment& live : state.segments) draft.deleted.push_back(live.deleted);
  for (const Change& change : state.pending) {
    // A document added earlier in this commit is undone: it is marked dropped, and its order and
    // counts are taken back.
    if (auto added = draft.added_ids.find(change.id); added != draft.added_ids.end()) {
      const SegmentDocument& document = draft.added[added->second];
      draft.dropped[added->second] = true;
      draft.remove_order(document.order);
      --draft.documents;
      draft.tokens -= document.words.size();
      draft.added_ids.erase(added);
    } else if (auto live = state.locations.find(change.id);
               live != state.locations.end() && draft.removed_ids.insert(change.id).second) {
      const size_t index = state.index_of(live->second.segment);
      const TextSegment& segment = *state.segments[index].segment;
      draft.deleted[index].insert(live->second.doc);
      draft.remove_order(segment.order(live->second.doc));
      --draft.documents;
      draft.tokens -= segment.length(live->second.doc);
    }
    // Changes apply in queue order. For a live "a", the sequence add a, add a, remove a deletes
    // the old copy, then drops the first addition at the second, then drops the second at the
    // removal, so "a" ends up gone.
    if (change.deletion) continue;
    // New documents take orders after every live one.
    const uint64_t order = ++draft.largest_order;
    draft.orders.add(order);
    ++draft.documents;
    draft.tokens += change.count;
    draft.added_ids[change.id] = draft.added.size();
    draft.added.push_back(
        {change.id, order, std::span(state.pending_tokens).subspan(change.first, change.count)});
    draft.dropped.push_back(false);
  }
  return install(draft);
}

Result<void> InvertedIndex::install(Draft& draft) {
  State& state = *state_;
  std::vector<SegmentDocument> kept;
  for (size_t i = 0; i < draft.added.size(); ++i) {
    // Dropped additions are left out of the new segment.
    if (!draft.dropped[i]) kept.push_back(std::move(draft.added[i]));
  }
  std::vector<LiveSegment> next;
  std::vector<uint64_t> retired;  // segments the commit leaves out: emptied or merged
  for (size_t i = 0; i < state.segments.size(); ++i) {
    const LiveSegment& live = state.segments[i];
    // A segment whose every document is deleted leaves the list instead of staying with every
    // deletion bit set.
    if (draft.deleted[i].count() == live.segment->doc_count()) {
      retired.push_back(live.number);
    } else {
      // Deletions only grow: the same count is the same set, and the same counts of words.
      const bool same = draft.deleted[i].count() == live.deleted.count();
      next.push_back({live.number, live.segment, std::move(draft.deleted[i]),
                      same ? live.word_counts : std::make_shared<LiveWordCounts>()});
    }
  }
  // A local copy of the counter, so a failure before the manifest is written leaves the state as
  // it was.
  uint64_t next_number = state.next_number;
  if (!kept.empty()) {
    auto added = add_segment(kept, state.pending_words, state.directory, next_number, next);
    // Returning here leaves the state and the queue unchanged; a segment file written before the
    // failure is in no manifest.
    if (!added) return added;
  }
  // The newest segment absorbs the one before it while that one holds at most twice as many
  // live documents: sizes grow geometrically, so there are few segments and each document is
  // rewritten a logarithmic number of times.
  while (next.size() >= 2 && live_count(next[next.size() - 2]) <= 2 * live_count(next.back())) {
    // With live counts 100, 30 and 20, first 30 and 20 merge into 50 (30 <= 40), then 100 and 50
    // merge into 150 (100 <= 100).
    retired.push_back(next[next.size() - 2].number);
    retired.push_back(next.back().number);
    // The merged documents' words are views into the two segments, kept until rewritten.
    const std::vector<LiveSegment> pair(std::make_move_iterator(next.end() - 2),
                                        std::make_move_iterator(next.end()));
    next.erase(next.end() - 2, next.end());
    MergedDocuments merged;
    gather_live_documents(pair, merged);
    // The merged segment takes a fresh number larger than all others, so segments stay sorted by
    // number and the next pass of the loop can merge it again.
    auto added = add_segment(merged.documents, merged.words, state.directory, next_number, next);
    if (!added) return added;
  }
  if (state.directory) {
    SegmentManifest manifest{next_number, {}};
    for (const LiveSegment& live : next) {
      manifest.segments.push_back({live.number, live.segment->doc_count(), live.deleted});
    }
    // The commit takes effect on disk when this write succeeds; a failure here still leaves the
    // in-memory state unchanged.
    if (auto written = write_manifest(*state.directory, manifest); !written) return written;
  }
  // Removed ids are erased before the new segments' ids are entered, so an id deleted and re-added
  // in this commit keeps its new location. This also has to run before pending, which owns the
  // viewed ids, is cleared.
  for (std::string_view id : draft.removed_ids) state.locations.erase(std::string(id));
  for (const LiveSegment& live : next) {
    // This compares against the counter before it is advanced below. Segments numbered from it on
    // are new or merged, every document in them is live, and each needs its location set.
    if (live.number < state.next_number) continue;  // not written by this commit
    for (uint32_t doc = 0; doc < live.segment->doc_count(); ++doc) {
      state.locations[std::string(live.segment->id(doc))] = {live.number, doc};
    }
  }
  state.segments = std::move(next);
  state.orders = std::move(draft.orders);
  state.documents = draft.documents;
  state.tokens = draft.tokens;
  state.next_number = next_number;
  // Clearing the queue ends the life of the ids and words the draft viewed, so it comes after
  // every use of them.
  state.pending.clear();
  state.pending_words.clear();
  state.pending_tokens.clear();
  if (state.directory) {
    // Retired files are deleted only after the manifest that drops them has been written.
    for (uint64_t number : retired) {
      std::error_code ignored;  // an unlisted file is only a leftover
      std::filesystem::remove(path_in(*state.directory, text_segment_file_name(number)), ignored);
    }
  }
  return {};
}

std::vector<std::pair<std::string, float>> InvertedIndex::search(const QueryPlan& plan,
                                                                 size_t limit) const {
  const State& state = *state_;
  std::vector<std::pair<std::string, float>> hits;
  // A limit of 0 returns no hits without scoring anything.
  if (limit == 0) return hits;
  const double average_length = bm25_average_length(static_cast<int64_t>(state.documents),
                                                    static_cast<int64_t>(state.tokens));
  // idf values are cached by phrase words, so each distinct phrase is counted over the segments at
  // most once per search.
  std::map<std::vector<std::string>, double> idfs;
  const PhraseIdf idf = [&](const QueryPlan& phrase) {
    auto [it, added] = idfs.try_emplace(phrase.tokens, 0.0);
    if (added) {
      it->second = bm25_idf(static_cast<double>(state.documents),
                            static_cast<double>(state.containing(phrase)));
    }
    return it->second;
  };
  TopDocuments top(limit);
  // A single scoring phrase of several words is matched once to get both its idf and its scores,
  // instead of being matched twice.
  if (plan.kind == QueryPlan::Kind::Phrase && plan.scoring && plan.tokens.size() > 1) {
    state.search_phrase(plan, average_length, top);
  } else {
    for (uint32_t i = 0; i < state.segments.size(); ++i) {
      const LiveSegment& live = state.segments[i];
      // Each segment is searched with its deletions and its index, and the results carry that
      // index back.
      search_segment(plan, {live.segment.get(), &live.deleted, i}, idf, average_length, top);
    }
  }
  // Ranked results are turned into ids through their segment index and document number, and the
  // scores are narrowed to float.
  for (const ScoredDocument& found : top.take_sorted()) {
    hits.emplace_back(std::string(state.segments[found.segment].segment->id(found.doc)),
                      static_cast<float>(found.score));
  }
  return hits;
}

}  // namespace vesk
