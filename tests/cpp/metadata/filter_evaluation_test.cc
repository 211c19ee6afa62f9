/*
 * Checks that a metadata filter answered from a MetadataIndex gives either the exact set of
 * matching slots or no answer at all, never a wrong set. A fixture indexes five JSON records at
 * slots 0 to 4 and tests equality, ranges with NaN and infinite bounds, and combinations. A
 * hand-built serialized index tests IndexedRange on far-apart and repeated slots. A randomized
 * test then inserts, replaces, updates and deletes records, compares every answer with matching
 * each live record one by one, and repeats the range checks on the index read back from its bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "../storage/byte_builder.h"
#include "test_json.h"
#include "vector/metadata/default_metadata.h"
#include "vector/metadata/filter_parser.h"
#include "vector/metadata/metadata_filter.h"
#include "vector/metadata/metadata_index.h"
#include "storage/portable_bitmap.h"

namespace vesk {
namespace {

using testing::json;
using F = MetadataFilter;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The caller must pass a bitmap that is present; slots come out in the bitmap's ascending order.
std::vector<uint32_t> slots_of(const std::optional<Roaring>& bitmap) {
  std::vector<uint32_t> slots;
  for (uint32_t slot : *bitmap) slots.push_back(slot);
  return slots;
}

class FilterEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* records[] = {
        R"({"x": 1, "s": "red", "b": true})",      // 0
        R"({"x": 1.0, "s": "blue", "b": false})",  // 1
        R"({"x": 2.5, "s": "red"})",               // 2
        R"({"x": -0.0, "s": 7, "b": "yes"})",      // 3: s and b of another kind
        R"({"x": "10", "n": null, "a": [1]})",     // 4
    };
    // Each record's slot is its position in the list.
    for (uint32_t slot = 0; slot < std::size(records); ++slot) index.index_json(slot, json(records[slot]));
  }

  std::optional<Roaring> evaluate(const char* filter) {
    auto parsed = parse_filter(json(filter));
    EXPECT_TRUE(parsed) << filter;
    return parsed->evaluate_bitmap(index);
  }

  MetadataIndex index;
};

TEST_F(FilterEvaluation, EqualityAnswersFromTheFieldOfTheValueKind) {
  EXPECT_EQ(slots_of(evaluate(R"({"s": "red"})")), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(slots_of(evaluate(R"({"b": false})")), std::vector<uint32_t>{1});
  // The index keys numbers by value: the integer 1 and the float 1.0 are one key.
  EXPECT_EQ(slots_of(evaluate(R"({"x": 1})")), (std::vector<uint32_t>{0, 1}));
  // -0.0 compares equal to 0, so slot 3 is the match.
  EXPECT_EQ(slots_of(evaluate(R"({"x": 0})")), std::vector<uint32_t>{3});
  // Missing terms and keys, other kinds, unindexed fields and values: the index cannot tell.
  EXPECT_FALSE(evaluate(R"({"s": "green"})"));
  EXPECT_FALSE(evaluate(R"({"x": 3})"));
  EXPECT_FALSE(evaluate(R"({"x": "10"})"));
  EXPECT_FALSE(evaluate(R"({"s": 7})"));
  EXPECT_FALSE(evaluate(R"({"n": null})"));
  EXPECT_FALSE(evaluate(R"({"a": [1]})"));
  EXPECT_FALSE(evaluate(R"({"missing": 1})"));
}

TEST_F(FilterEvaluation, RangesCoverClosedAndOpenBounds) {
  // The string "10" in slot 4 is never a number, so no range includes it; 1 and 1.0 both sit at
  // key 1.
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$gte": 1}})")), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$gt": 1}})")), std::vector<uint32_t>{2});
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$lte": 1}})")), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$lt": 1}})")), std::vector<uint32_t>{3});
  // -0.0 is not greater than 0, so slot 3 drops out here while it was in the $lte 1 case.
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$gt": 0}})")), (std::vector<uint32_t>{0, 1, 2}));
  // A range on a field holding no numbers gets no answer, which differs from an empty set.
  EXPECT_FALSE(evaluate(R"({"s": {"$gt": 0}})"));
  EXPECT_FALSE(evaluate(R"({"missing": {"$lt": 0}})"));

  // Any comparison with NaN, and bounds past every finite key, yield an answered empty set rather
  // than a refusal.
  for (const F& empty : {F(F::Lt{"x", NaN}), F(F::Gte{"x", NaN}), F(F::Gt{"x", NaN}),
                         F(F::Lte{"x", NaN}), F(F::Gte{"x", INF}), F(F::Lte{"x", -INF}),
                         F(F::Gt{"x", INF}), F(F::Lt{"x", -INF})}) {
    auto slots = empty.evaluate_bitmap(index);
    ASSERT_TRUE(slots);
    EXPECT_TRUE(slots->isEmpty());
  }
  // Every finite number lies above -INF and below INF, so all four numeric records match while
  // slot 4 does not.
  EXPECT_EQ(slots_of(F(F::Gt{"x", -INF}).evaluate_bitmap(index)), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(slots_of(F(F::Lte{"x", INF}).evaluate_bitmap(index)), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(IndexedRange, ReadIndexesWithoutASlotColumnStayExact) {
  // Read bytes may name slots far apart, or one slot under two keys; neither may cost memory
  // in proportion to the slot number nor change which slots a range holds.
  auto numeric_field = [](uint32_t slot_of_one, uint32_t slot_of_two) {
    // Each key's bitmap holds slot 1 plus the given slot, so slot 1 always sits under both keys.
    auto bits = [](uint32_t slot) { return portable_bitmap_bytes(Roaring::bitmapOf(1, slot)); };
    return testing::Bytes{}.u32(1).text("x").u8(2).u32(2)
        .u32(0).u32(0x3FF00000).bitmap(bits(slot_of_one))    // key 1.0
        .u32(0).u32(0x40000000).bitmap(bits(slot_of_two));  // key 2.0
  };
  // A slot near the top of the 32-bit range, far beyond any count of records in this index.
  const uint32_t far = 4'000'000'000u;
  // The second case puts slots 1 and 3 under both keys.
  for (const auto& bytes : {numeric_field(3, far), numeric_field(3, 3)}) {
    const MetadataIndex read = MetadataIndex::from_bytes(bytes.data).value();
    for (const F& filter : {F(F::Gte{"x", 1.5}), F(F::Lt{"x", 1.5}), F(F::Gt{"x", 0.0})}) {
      const Roaring listed = *filter.evaluate_bitmap(read);
      std::optional<IndexedRange> range = filter.indexed_range(read);
      ASSERT_TRUE(range);
      // The count plans a search; a slot under two keys may count twice.
      EXPECT_GE(range->count(), listed.cardinality());
      // Checks slots inside and outside the bitmaps, including the neighbour of the far slot.
      for (uint32_t slot : {0u, 3u, 4u, far - 1, far}) {
        EXPECT_EQ(range->contains(slot), listed.contains(slot)) << slot;
      }
    }
  }
}

TEST_F(FilterEvaluation, CombinationsAnswerOnlyWhenEveryPartDoes) {
  // A list of numbers is answered even when one of them (99) matches nothing, while a lone
  // equality on a missing key is not; a single string or null value refuses the whole list.
  EXPECT_EQ(slots_of(evaluate(R"({"x": {"$in": [1, 2.5, 99]}})")), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(evaluate(R"({"x": {"$in": []}})")->isEmpty());
  EXPECT_FALSE(evaluate(R"({"x": {"$in": [1, "10"]}})"));
  EXPECT_FALSE(evaluate(R"({"x": {"$in": [null]}})"));

  EXPECT_EQ(slots_of(evaluate(R"({"s": "red", "x": {"$gt": 2}})")), std::vector<uint32_t>{2});
  EXPECT_EQ(slots_of(evaluate(R"({"$or": [{"b": true}, {"x": 2.5}]})")), (std::vector<uint32_t>{0, 2}));
  // An empty $or is an answered empty set, whereas an empty filter or empty operator object gets
  // no answer.
  EXPECT_TRUE(evaluate(R"({"$or": []})")->isEmpty());
  EXPECT_FALSE(evaluate(R"({})"));
  EXPECT_FALSE(evaluate(R"({"x": {}})"));
  // One unanswerable part, here $ne, $contains or $not, makes the whole conjunction or disjunction
  // unanswerable.
  EXPECT_FALSE(evaluate(R"({"s": "red", "x": {"$ne": 1}})"));
  EXPECT_FALSE(evaluate(R"({"$or": [{"b": true}, {"s": {"$contains": "r"}}]})"));
  EXPECT_FALSE(evaluate(R"({"$not": {"s": "red"}})"));
}

// Random metadata and random writes, then random filters: wherever the index answers, its set
// must be exactly the live slots whose metadata matches.
class RandomCorpus {
 public:
  explicit RandomCorpus(uint32_t seed) : rng_(seed) {}

  // Integers from -3 to 3 or the half-values beside them, so keys of both number kinds are common.
  JsonValue number() {
    int k = pick(-3, 3);
    return coin() ? JsonValue::integer(k) : JsonValue::number(k + 0.5);
  }
  // Each branch has weight one sixth per case: number 2, string 2, boolean 1, null or one-element
  // array 1.
  JsonValue scalar() {
    switch (pick(0, 5)) {
      case 0:
      case 1:
        return number();
      case 2:
      case 3:
        return JsonValue::string(std::vector<std::string>{"a", "b", "ab", ""}[pick(0, 3)]);
      case 4:
        return JsonValue::boolean(coin());
      default:
        return pick(0, 1) ? JsonValue() : JsonValue::array({number()});
    }
  }
  // One shape in 20 is no metadata at all and one is a top-level array; otherwise each of f, g and
  // h appears with probability 3/4.
  std::optional<JsonValue> metadata() {
    int shape = pick(0, 19);
    if (shape == 0) return std::nullopt;
    if (shape == 1) return JsonValue::array({scalar()});
    JsonValue::Object members;
    for (const char* field : {"f", "g", "h"}) {
      if (pick(0, 3) != 0) members.emplace_back(field, scalar());
    }
    return JsonValue::object(std::move(members));
  }
  // 10% NaN, 10% an infinity, otherwise a multiple of 0.5 from -4 to 4.
  double bound() {
    switch (pick(0, 9)) {
      case 0:
        return NaN;
      case 1:
        return coin() ? INF : -INF;
      default:
        return pick(-8, 8) * 0.5;
    }
  }
  MetadataFilter filter(int depth) {
    // Field z never occurs in the metadata, so filters on it exercise absent fields.
    std::string field = std::vector<std::string>{"f", "g", "h", "z"}[pick(0, 3)];
    // At depth 0 only the leaf cases 0 to 8 are reachable, which ends the recursion; case 8
    // doubles the weight of equality.
    int choice = pick(0, depth > 0 ? 12 : 8);
    switch (choice) {
      case 0:
        return F::Eq{field, scalar()};
      case 1:
        return F::Ne{field, scalar()};
      case 2:
        return F::Gte{field, bound()};
      case 3:
        return F::Gt{field, bound()};
      case 4:
        return F::Lte{field, bound()};
      case 5:
        return F::Lt{field, bound()};
      case 6: {
        std::vector<JsonValue> values;
        for (int i = pick(0, 3); i > 0; --i) values.push_back(scalar());
        return F::In{field, std::move(values)};
      }
      case 7:
        return F::Contains{field, std::vector<std::string>{"a", "b", ""}[pick(0, 2)]};
      case 8:
        return F::Eq{field, scalar()};
      case 9:
      case 10:
        return F::And{children(depth)};
      case 11:
        return F::Or{children(depth)};
      default:
        return F::Not(filter(depth - 1));
    }
  }
  // Public so the test can draw its write actions from the same stream.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  bool coin() { return pick(0, 1) == 1; }
  // Zero to three children, so empty And and Or filters are generated too.
  std::vector<MetadataFilter> children(int depth) {
    std::vector<MetadataFilter> filters;
    for (int i = pick(0, 3); i > 0; --i) filters.push_back(filter(depth - 1));
    return filters;
  }

  std::mt19937 rng_;
};

TEST(FilterEvaluationRandomized, IndexAnswersEqualRecordEvaluation) {
  int ranges = 0;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    RandomCorpus corpus(seed);
    MetadataIndex index;
    std::map<uint32_t, std::optional<JsonValue>> live;
    uint32_t next_slot = 0;
    for (int step = 0; step < 600; ++step) {
      // Actions 0 to 5 insert, 6 and 7 replace a record under a new slot, 8 rewrites metadata in
      // place and 9 deletes; an empty corpus always inserts, so some_live always has a record to
      // pick.
      int action = live.empty() ? 0 : corpus.pick(0, 9);
      // Picks a uniformly random live record; only reached when live is non-empty.
      auto some_live = [&] { return std::next(live.begin(), corpus.pick(0, static_cast<int>(live.size()) - 1)); };
      if (action <= 5) {
        auto metadata = corpus.metadata();
        index.insert_record(next_slot, metadata);
        live.emplace(next_slot++, std::move(metadata));
      } else if (action <= 7) {
        auto it = some_live();
        auto metadata = corpus.metadata();
        // The old slot goes away and the record reappears at next_slot, so slots are never reused
        // and live mirrors the index.
        index.replace_record(it->first, next_slot, metadata);
        live.erase(it);
        live.emplace(next_slot++, std::move(metadata));
      } else if (action == 8) {
        auto it = some_live();
        it->second = corpus.metadata();
        index.update_record_metadata(it->first, it->second);
      } else {
        auto it = some_live();
        index.delete_record(it->first);
        live.erase(it);
      }
    }

    // The slot-by-slot range test reads a column the read index rebuilds: both must agree.
    const MetadataIndex read = MetadataIndex::from_bytes(*index.to_bytes()).value();
    int answered = 0, answered_non_empty = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      MetadataFilter filter = corpus.filter(2);
      std::optional<Roaring> slots = filter.evaluate_bitmap(index);
      if (!slots) continue;
      ++answered;
      answered_non_empty += !slots->isEmpty();
      std::vector<uint32_t> expected;
      for (const auto& [slot, metadata] : live) {
        // A record stored without metadata is matched as the default metadata.
        if (filter.matches(metadata ? *metadata : DEFAULT_METADATA())) expected.push_back(slot);
      }
      // live is a std::map ordered by slot, so expected is ascending like the bitmap's iteration.
      ASSERT_EQ(slots_of(slots), expected) << "seed " << seed << " trial " << trial;
      for (const MetadataIndex* answering : std::vector<const MetadataIndex*>{&index, &read}) {
        std::optional<IndexedRange> range = filter.indexed_range(*answering);
        if (!range) continue;
        ++ranges;
        ASSERT_EQ(range->count(), expected.size()) << "seed " << seed << " trial " << trial;
        // Goes one past the last used slot so that a never-assigned slot is also checked as
        // absent.
        for (uint32_t slot = 0; slot <= next_slot; ++slot) {
          ASSERT_EQ(range->contains(slot), slots->contains(slot))
              << "seed " << seed << " trial " << trial << " slot " << slot;
        }
      }
    }
    // The comparison must have exercised the index, not only its refusals.
    EXPECT_GT(answered, 150) << "seed " << seed;
    EXPECT_GT(answered_non_empty, 50) << "seed " << seed;
  }
  // Counted over all seeds and both indexes, so the range path must have been taken rather than
  // always refused.
  EXPECT_GT(ranges, 100);
}

}  // namespace
}  // namespace vesk
