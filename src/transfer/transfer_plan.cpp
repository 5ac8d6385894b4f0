/*
 * Cuts a body of known size into download ranges and upload parts, each computed from its index
 * alone, so they can be handled in any order.
 */
#include "transfer/transfer_plan.hpp"

#include <algorithm>

namespace vorn::transfer {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::uint64_t range_count(std::uint64_t expected_size) { return ceil_div(expected_size, kRangeSize); }

ByteRange range_at(std::uint64_t expected_size, std::uint64_t index) {
  const std::uint64_t start = index * kRangeSize;
  const std::uint64_t length = std::min(kRangeSize, expected_size - start);
  return {start, start + length - 1};
}

UploadPart UploadPlan::part(std::uint64_t index) const {
  const std::uint64_t offset = index * part_size;
  return {index + 1, offset, std::min(part_size, size - offset)};
}

UploadPlan plan_upload(std::uint64_t size) {
  UploadPlan plan;
  plan.size = size;
  // For a 1 GiB file, ceil(1073741824 / 10000) = 107375 is below the floor, so parts are 10485760
  // bytes: 103 of them, the last 4194304 bytes.
  plan.part_size = std::max(kMinPartSize, ceil_div(size, kMaxParts));
  plan.part_count = ceil_div(size, plan.part_size);
  return plan;
}

}  // namespace vorn::transfer
