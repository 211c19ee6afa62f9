// Recall of the store's searches against exact answers: filtered searches over a table of
// selectivities, filter kinds and store layouts, and unfiltered and filtered searches after
// deletes. Every search uses the default search arguments.
//
// Data: clustered vectors (100 clusters) whose records carry two families of integer fields.
// "u" is uniform in 0..999 and independent of the clusters; "c" is cluster * 10 + a uniform digit,
// so a range of "c" selects whole clusters (the category is the cluster). For each family, the
// field with a divisor D holds the value / D, so that equality to 0 selects the same records
// as the range value < D.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "../hnsw/clustered_data.h"
#include "vector/metadata/filter_parser.h"
#include "vector/store/candidates.h"
#include "vector/store/vector_store.h"

namespace vesk {
namespace {

constexpr size_t kCount = 12000;
constexpr size_t kDimensions = 24;
constexpr size_t kQueries = 30;
constexpr size_t kK = 10;
constexpr double kRecallGoal = 0.95;
// Each selectivity as the number of field values (of 1000) it keeps: 0.1% to 100%.
constexpr int kShares[] = {1, 10, 50, 100, 500, 1000};

struct Dataset {
  testing::ClusteredData points;
  std::vector<int> u;
  std::vector<int> c;
};

const Dataset& dataset() {
  static const Dataset shared = [] {
    Dataset d;
    d.points = testing::make_clustered_data(kCount, kQueries, kDimensions, 100, 0.5, 31);
    testing::SplitMix64 rng(32);
    for (size_t i = 0; i < kCount; ++i) {
      d.u.push_back(static_cast<int>(rng.next() % 1000));
      d.c.push_back(static_cast<int>(d.points.clusters[i] * 10 + rng.next() % 10));
    }
    return d;
  }();
  return shared;
}

JsonValue metadata_of(size_t i) {
  JsonValue::Object members;
  for (const auto& [family, values] :
       {std::pair{"u", &dataset().u}, std::pair{"c", &dataset().c}}) {
    const int value = (*values)[i];
    members.emplace_back(family, JsonValue::integer(value));
    for (int share : kShares) {
      members.emplace_back(std::string(family) + std::to_string(share),
                           JsonValue::integer(value / share));
    }
  }
  return JsonValue::object(std::move(members));
}

std::string id_of(size_t i) { return "r" + std::to_string(i); }

enum class Layout { OneGraph, Segmented, Quantized };

const char* name_of(Layout layout) {
  switch (layout) {
    case Layout::OneGraph:
      return "one graph";
    case Layout::Segmented:
      return "segmented";
    case Layout::Quantized:
      return "quantized";
  }
  return "";
}

std::unique_ptr<VectorStore> make_store(Layout layout) {
  VectorStoreOptions options;
  options.quantization = layout == Layout::Quantized;
  // Small later batches join the mutable segment; a memory limit of one byte freezes it after
  // each of them, so the segmented store holds several graphs.
  if (layout == Layout::Segmented) options.max_memory_bytes = 1;
  auto store = std::make_unique<VectorStore>(*options.build());
  // One batch builds one graph; the later ones are frozen into further segments.
  const size_t batches = layout == Layout::Segmented ? 4 : 1;
  for (size_t b = 0; b < batches; ++b) {
    std::vector<StoredItem> items;
    for (size_t i = b * kCount / batches; i < (b + 1) * kCount / batches; ++i) {
      items.push_back({id_of(i), dataset().points.vectors[i], metadata_of(i)});
    }
    EXPECT_TRUE(store->set_batch(std::move(items)));
  }
  if (layout == Layout::Segmented) {
    EXPECT_GE(store->segments()->frozen_count(), 1u);
  }
  return store;
}

const VectorStore& store_for(Layout layout) {
  static std::unique_ptr<VectorStore> stores[3];
  auto& store = stores[static_cast<int>(layout)];
  if (!store) store = make_store(layout);
  return *store;
}

struct Outcome {
  double recall;
  size_t short_answers;  // searches returning fewer than min(k, qualifying records)
  size_t wrong_records;  // results that do not qualify
};

// Searches every query with default arguments and compares with the exact answers.
void measure_into(const VectorStore& store, const MetadataFilter* filter, Outcome& outcome) {
  const RecordStore& records = store.records();
  std::vector<bool> qualifying(records.slot_count());
  records.for_each_live([&](uint32_t slot, const Record& record) {
    qualifying[slot] =
        !filter || filter->matches(record.metadata ? *record.metadata : JsonValue::empty_object());
  });
  size_t found = 0, expected = 0;
  for (const auto& query : dataset().points.queries) {
    SearchOptions options;
    options.filter = filter;
    auto results = store.search_with_options(query, kK, options);
    ASSERT_TRUE(results) << results.error().message();
    std::unordered_set<std::string> wanted;
    for (const Hit& c :
         brute_force_scan(records, query, kK, store.metric(),
                          [&](uint32_t slot, const Record&) { return qualifying[slot]; })) {
      wanted.insert(std::string(*records.get_id(c.slot)));
    }
    if (results->size() < wanted.size()) ++outcome.short_answers;
    for (const SearchResult& r : *results) {
      if (!qualifying[*records.get_slot(r.id)]) ++outcome.wrong_records;
      found += wanted.count(r.id);
    }
    EXPECT_TRUE(std::is_sorted(results->begin(), results->end(),
                               [](const auto& a, const auto& b) { return a.distance < b.distance; }));
    expected += wanted.size();
  }
  outcome.recall = expected == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(expected);
}

Outcome measure(const VectorStore& store, const MetadataFilter* filter) {
  Outcome outcome{0, 0, 0};
  measure_into(store, filter, outcome);
  return outcome;
}

JsonValue int_list(int below) {
  JsonValue::Array values;
  for (int v = 0; v < below; ++v) values.push_back(JsonValue::integer(v));
  return JsonValue::array(std::move(values));
}

JsonValue op(const char* name, JsonValue operand) {
  return JsonValue::object({{name, std::move(operand)}});
}

// The four spellings of "family value < share": a range, equality on the coarse field, "$in"
// over the values, and a negated range that the metadata index cannot answer.
std::vector<std::pair<std::string, JsonValue>> filters_for(const std::string& family, int share) {
  return {
      {"range", JsonValue::object({{family, op("$lt", JsonValue::integer(share))}})},
      {"equality", JsonValue::object({{family + std::to_string(share), JsonValue::integer(0)}})},
      {"$in", JsonValue::object({{family, op("$in", int_list(share))}})},
      {"record evaluation",
       op("$not", JsonValue::object({{family, op("$gte", JsonValue::integer(share))}}))},
  };
}

class FilteredRecall : public ::testing::TestWithParam<Layout> {};

TEST_P(FilteredRecall, EveryCaseReachesTheGoalAndReturnsOnlyMatches) {
  const VectorStore& store = store_for(GetParam());
  for (const std::string family : {"u", "c"}) {
    for (int share : kShares) {
      for (const auto& [kind, document] : filters_for(family, share)) {
        const MetadataFilter filter = *parse_filter(document);
        SCOPED_TRACE(std::string(name_of(GetParam())) + ", " + family + " < " +
                     std::to_string(share) + "/1000, " + kind);
        const Outcome outcome = measure(store, &filter);
        EXPECT_GE(outcome.recall, kRecallGoal);
        EXPECT_EQ(outcome.short_answers, 0u);
        EXPECT_EQ(outcome.wrong_records, 0u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FilteredRecall,
                         ::testing::Values(Layout::OneGraph, Layout::Segmented, Layout::Quantized),
                         [](const auto& info) {
                           switch (info.param) {
                             case Layout::OneGraph:
                               return std::string("OneGraph");
                             case Layout::Segmented:
                               return std::string("Segmented");
                             case Layout::Quantized:
                               return std::string("Quantized");
                           }
                           return std::string();
                         });

// A filter that every record passes changes neither the records found nor their distances: on a
// quantized store both paths report exact, rescored distances.
TEST_P(FilteredRecall, FilterMatchingEverythingChangesNothing) {
  const VectorStore& store = store_for(GetParam());
  const MetadataFilter everything = *parse_filter(filters_for("u", 1000)[0].second);
  for (const auto& query : dataset().points.queries) {
    SearchOptions filtered;
    filtered.filter = &everything;
    auto with_filter = store.search_with_options(query, kK, filtered);
    auto without = store.search_with_options(query, kK, {});
    ASSERT_TRUE(with_filter && without);
    ASSERT_EQ(with_filter->size(), without->size());
    for (size_t i = 0; i < without->size(); ++i) {
      EXPECT_EQ((*with_filter)[i].id, (*without)[i].id);
      EXPECT_EQ((*with_filter)[i].distance, (*without)[i].distance);
    }
  }
}

// Deleting a share of the records (or exactly the queries' nearest ones) leaves searches that
// still return min(k, live) records, with and without a filter.
struct DeleteCase {
  const char* name;
  int percent;          // of all records, chosen pseudo-randomly
  bool nearest_first;   // delete every query's 5 nearest records as well
};

class RecallAfterDeletes : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(RecallAfterDeletes, SearchesReturnMinOfKAndLiveWithRecall) {
  VectorStoreOptions options;
  VectorStore store = *options.build();
  std::vector<StoredItem> items;
  for (size_t i = 0; i < kCount; ++i) {
    items.push_back({id_of(i), dataset().points.vectors[i], metadata_of(i)});
  }
  ASSERT_TRUE(store.set_batch(std::move(items)));
  std::vector<std::string> doomed;
  std::mt19937 rng(GetParam().percent);
  for (size_t i = 0; i < kCount; ++i) {
    if (static_cast<int>(rng() % 100) < GetParam().percent) doomed.push_back(id_of(i));
  }
  if (GetParam().nearest_first) {
    for (const auto& query : dataset().points.queries) {
      for (const Hit& c : brute_force_search(store.records(), query, 5, store.metric())) {
        doomed.push_back(std::string(*store.records().get_id(c.slot)));
      }
    }
  }
  ASSERT_TRUE(store.delete_batch(doomed));
  const Outcome unfiltered = measure(store, nullptr);
  EXPECT_GE(unfiltered.recall, kRecallGoal);
  EXPECT_EQ(unfiltered.short_answers, 0u);
  EXPECT_EQ(unfiltered.wrong_records, 0u);
  for (int share : {10, 500}) {
    SCOPED_TRACE("u < " + std::to_string(share) + "/1000");
    const MetadataFilter filter = *parse_filter(filters_for("u", share)[0].second);
    const Outcome filtered = measure(store, &filter);
    EXPECT_GE(filtered.recall, kRecallGoal);
    EXPECT_EQ(filtered.short_answers, 0u);
    EXPECT_EQ(filtered.wrong_records, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Deletes, RecallAfterDeletes,
                         ::testing::Values(DeleteCase{"TenPercent", 10, false},
                                           DeleteCase{"HalfOfThem", 50, false},
                                           DeleteCase{"NinetyPercent", 90, false},
                                           DeleteCase{"TheNearest", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
