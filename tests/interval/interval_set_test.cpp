#include "interval/interval_set.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vorn::interval {
namespace {

using Spans = std::vector<ByteSpan>;

IntervalSet set_of(std::initializer_list<ByteSpan> ranges) {
  IntervalSet set;
  for (const auto& r : ranges) set.insert(r.start, r.end);
  return set;
}

struct InsertCase {
  const char* name;
  Spans before;
  ByteSpan inserted;
  Spans after;
};

class Insert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(Insert, MergesOverlappingAndTouchingRanges) {
  const auto& c = GetParam();
  IntervalSet set;
  for (const auto& r : c.before) set.insert(r.start, r.end);
  set.insert(c.inserted.start, c.inserted.end);
  EXPECT_EQ(set.ranges(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Insert,
    ::testing::Values(InsertCase{"into_empty", {}, {3, 7}, {{3, 7}}},
                      InsertCase{"empty_range_changes_nothing", {{0, 5}}, {9, 9}, {{0, 5}}},
                      InsertCase{"touching_after_merges", {{0, 5}}, {5, 10}, {{0, 10}}},
                      InsertCase{"touching_before_merges", {{5, 10}}, {0, 5}, {{0, 10}}},
                      InsertCase{"gap_keeps_three", {{0, 5}, {30, 40}}, {10, 20}, {{0, 5}, {10, 20}, {30, 40}}},
                      InsertCase{"spanning_several_merges_all", {{0, 5}, {10, 20}, {30, 40}}, {3, 35}, {{0, 40}}},
                      InsertCase{"inside_changes_nothing", {{0, 5}}, {2, 3}, {{0, 5}}},
                      InsertCase{"bridging_two_touching", {{0, 5}, {10, 15}}, {5, 10}, {{0, 15}}},
                      InsertCase{"covering_extends_both_ends", {{10, 20}}, {5, 25}, {{5, 25}}},
                      InsertCase{"one_byte_short_of_touching", {{0, 5}}, {6, 8}, {{0, 5}, {6, 8}}},
                      InsertCase{"at_the_top_of_the_offsets", {{0, 1}}, {UINT64_MAX - 1, UINT64_MAX},
                                 {{0, 1}, {UINT64_MAX - 1, UINT64_MAX}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntervalSetOrder, WritesFrontToBackKeepOneRange) {
  IntervalSet set;
  for (std::uint64_t offset = 0; offset < 4096 * 100; offset += 4096) set.insert(offset, offset + 4096);
  EXPECT_EQ(set.ranges(), (Spans{{0, 4096 * 100}}));
}

struct QueryCase {
  const char* name;
  Spans stored;
  ByteSpan query;
  bool contained;
  Spans missing;
};

class Query : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Query, ContainsAndMissingAgree) {
  const auto& c = GetParam();
  IntervalSet set;
  for (const auto& r : c.stored) set.insert(r.start, r.end);
  EXPECT_EQ(set.contains(c.query.start, c.query.end), c.contained);
  EXPECT_EQ(set.missing(c.query.start, c.query.end), c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Query,
    ::testing::Values(QueryCase{"empty_query_on_empty_set", {}, {5, 5}, true, {}},
                      QueryCase{"empty_query_outside_ranges", {{0, 2}}, {5, 5}, true, {}},
                      QueryCase{"whole_range", {{0, 5}}, {0, 5}, true, {}},
                      QueryCase{"right_after_the_end", {{0, 5}}, {5, 6}, false, {{5, 6}}},
                      QueryCase{"straddling_the_end", {{0, 5}}, {4, 6}, false, {{5, 6}}},
                      QueryCase{"nothing_stored", {}, {3, 9}, false, {{3, 9}}},
                      QueryCase{"gaps_around_and_between", {{2, 4}, {6, 8}}, {0, 10}, false, {{0, 2}, {4, 6}, {8, 10}}},
                      QueryCase{"gap_between_two_partial_overlaps", {{2, 4}, {6, 8}}, {3, 7}, false, {{4, 6}}},
                      QueryCase{"exactly_one_stored_range", {{2, 4}, {6, 8}}, {2, 4}, true, {}},
                      QueryCase{"across_two_ranges_is_not_contained", {{2, 4}, {5, 8}}, {3, 6}, false, {{4, 5}}},
                      QueryCase{"before_every_range", {{10, 20}}, {0, 10}, false, {{0, 10}}},
                      QueryCase{"chunk_partly_written_locally", {{0, 100}}, {0, 16384}, false, {{100, 16384}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntervalSetClear, EmptiesEveryRange) {
  IntervalSet set = set_of({{0, 5}, {10, 20}});
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0, 1));
  EXPECT_EQ(set.missing(0, 20), (Spans{{0, 20}}));
}

using IntervalSetDeathTest = ::testing::Test;

TEST_F(IntervalSetDeathTest, InvertedRangeStopsTheProgram) {
  const IntervalSet set = set_of({{0, 5}});
  EXPECT_DEATH((void)set.contains(6, 5), "range start must be before end");
  EXPECT_DEATH((void)set.missing(6, 5), "range start must be before end");
}

}  // namespace
}  // namespace vorn::interval
