/*
 * Checks the arithmetic that splits a byte count into download ranges and upload parts, with no
 * network involved. range_count and range_at must tile the body with contiguous inclusive ranges
 * of at most 10,485,760 bytes each. plan_upload must choose a part size of at least that many
 * bytes while keeping the part count at or below ten thousand, and must number parts from 1. Each
 * case states the expected counts and the first and last pieces, and the range test also walks
 * every range to prove there is no gap or overlap.
 */
#include "transfer/transfer_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::transfer {
namespace {

struct RangePlanCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t count;
  ByteRange first;
  ByteRange last;
};

class DownloadPlan : public ::testing::TestWithParam<RangePlanCase> {};

// Walks every range and requires each to start where the previous ended. length() counts both
// inclusive ends, so {0,0} has length 1.
TEST_P(DownloadPlan, CutsTheBodyIntoInclusiveRanges) {
  const auto& c = GetParam();
  ASSERT_EQ(range_count(c.size), c.count);
  // An empty body has no ranges, and range_at is never called.
  if (c.count == 0) return;
  EXPECT_EQ(range_at(c.size, 0), c.first);
  EXPECT_EQ(range_at(c.size, c.count - 1), c.last);
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < c.count; ++i) {
    const ByteRange r = range_at(c.size, i);
    EXPECT_EQ(r.start, covered) << i;
    covered += r.length();
  }
  EXPECT_EQ(covered, c.size);
}

// one_byte_over needs a second range holding a single byte, {10485760,10485760}.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadPlan,
    ::testing::Values(RangePlanCase{"empty", 0, 0, {}, {}},
                      RangePlanCase{"one_byte", 1, 1, {0, 0}, {0, 0}},
                      RangePlanCase{"exactly_one_range", 10'485'760, 1, {0, 10'485'759}, {0, 10'485'759}},
                      RangePlanCase{"one_byte_over", 10'485'761, 2, {0, 10'485'759}, {10'485'760, 10'485'760}},
                      RangePlanCase{"eleven_ranges", 115'343'360, 11, {0, 10'485'759}, {104'857'600, 115'343'359}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UploadPlanCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t part_size;
  std::uint64_t part_count;
  std::uint64_t last_length;
};

class PartPlan : public ::testing::TestWithParam<UploadPlanCase> {};

TEST_P(PartPlan, KeepsPartsAtLeastTenMebibytesAndAtMostTenThousand) {
  const auto& c = GetParam();
  const UploadPlan plan = plan_upload(c.size);
  EXPECT_EQ(plan.part_size, c.part_size);
  ASSERT_EQ(plan.part_count, c.part_count);
  if (c.part_count == 0) return;
  // The first part is numbered 1, starts at 0 and covers part_size bytes, or the whole body if
  // that is smaller.
  EXPECT_EQ(plan.part(0), (UploadPart{1, 0, std::min(c.part_size, c.size)}));
  const UploadPart last = plan.part(c.part_count - 1);
  EXPECT_EQ(last.part_number, c.part_count);
  EXPECT_EQ(last.offset, (c.part_count - 1) * c.part_size);
  EXPECT_EQ(last.length, c.last_length);
  EXPECT_EQ(last.offset + last.length, c.size);
}

// In part_size_grows, one byte more than 10,000 parts of 10,485,760 raises the part size to
// 10,485,761. The 9,999 full parts then leave 10,475,762 bytes for the last.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PartPlan,
    ::testing::Values(UploadPlanCase{"empty", 0, 10'485'760, 0, 0},
                      UploadPlanCase{"one_byte", 1, 10'485'760, 1, 1},
                      UploadPlanCase{"exactly_one_part", 10'485'760, 10'485'760, 1, 10'485'760},
                      UploadPlanCase{"one_byte_over", 10'485'761, 10'485'760, 2, 1},
                      UploadPlanCase{"twenty_five_mebibytes", 26'214'400, 10'485'760, 3, 5'242'880},
                      UploadPlanCase{"largest_at_minimum_part_size", 104'857'600'000, 10'485'760, 10'000, 10'485'760},
                      UploadPlanCase{"part_size_grows", 104'857'600'001, 10'485'761, 10'000, 10'475'762}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::transfer
