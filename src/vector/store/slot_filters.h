// The slot tests a store hands to its graphs' filtered search, one concrete type per kind of
// test, so that the test is inlined into the graph traversal: a search dispatches on the kind
// once (SlotFilter, a closed variant), never per visited node.
//
// Every test refers to the store's records (and the filter's index structures) and is valid while
// they are not written, which the store's shared lock guarantees for the duration of a search.
// Tests only read, so the pool threads that search frozen segments may call them concurrently.
#pragma once

#include <cstdint>
#include <variant>

#include <roaring/roaring.hh>

#include "vector/metadata/default_metadata.h"
#include "vector/metadata/indexed_range.h"
#include "vector/metadata/metadata_filter.h"
#include "vector/store/record_store.h"

namespace vesk {

// Slots holding a live record: an unfiltered search over graphs that still hold dead records.
struct LiveSlots {
  const RecordStore* records;

  bool operator()(uint32_t slot) const { return records->get_by_slot(slot) != nullptr; }
};

// Slots the metadata index lists for the filter (a bitmap, or a numeric range tested slot by
// slot). A listed slot holds a record; whether it is still live needs checking only once records
// have died.
template <class Listed>
struct ListedSlots {
  const Listed* listed;
  const RecordStore* records;
  bool any_dead;

  bool operator()(uint32_t slot) const {
    return listed->contains(slot) && (!any_dead || records->is_live(slot));
  }
};

// Slots of live records whose metadata (DEFAULT_METADATA when they have none) the filter
// matches: a filter the metadata index cannot answer.
struct MatchingSlots {
  const RecordStore* records;
  const MetadataFilter* filter;

  bool operator()(uint32_t slot) const {
    const Record* record = records->get_by_slot(slot);
    return record != nullptr &&
           filter->matches(record->metadata ? *record->metadata : DEFAULT_METADATA());
  }
};

using SlotFilter =
    std::variant<LiveSlots, ListedSlots<IndexedRange>, ListedSlots<Roaring>, MatchingSlots>;

// What a filtered search hands to the graphs: the slot test, and the share of all graph nodes
// estimated to pass it (estimated once per search, for every segment).
struct GraphFilter {
  SlotFilter passes;
  float selectivity;
};

}  // namespace vesk
