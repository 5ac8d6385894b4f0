#include "interval/interval_set.hpp"

#include <cstdlib>
#include <iterator>

#include "tracing/operator_line.hpp"

namespace vorn::interval {
namespace {

// No caller produces an inverted range (reads reject overflowing requests, downloads ask only
// about bytes they received); one that does is a bug worth stopping at.
void require_ordered(std::uint64_t start, std::uint64_t end) {
  if (start <= end) return;
  tracing::print_operator_line("range start must be before end");
  std::abort();
}

}  // namespace

std::map<std::uint64_t, std::uint64_t>::const_iterator IntervalSet::first_ending_after(std::uint64_t offset) const {
  // Ranges are disjoint and sorted, so their ends are sorted too: only the range starting at
  // or before `offset` can end after it while starting before the next one.
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second > offset) return prev;
  }
  return it;
}

bool IntervalSet::contains(std::uint64_t start, std::uint64_t end) const {
  require_ordered(start, end);
  if (start == end) return true;
  auto it = first_ending_after(start);
  return it != ranges_.end() && it->first <= start && end <= it->second;
}

void IntervalSet::insert(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // The first range whose end is at least `start`, so one ending exactly there merges too.
  auto it = ranges_.lower_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) it = prev;
  }
  // A range starting exactly at `end` merges as well.
  while (it != ranges_.end() && it->first <= end) {
    if (it->first < start) start = it->first;
    if (it->second > end) end = it->second;
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, start, end);
}

std::vector<ByteSpan> IntervalSet::missing(std::uint64_t start, std::uint64_t end) const {
  require_ordered(start, end);
  std::vector<ByteSpan> gaps;
  if (start == end) return gaps;
  std::uint64_t cursor = start;
  for (auto it = first_ending_after(start); it != ranges_.end() && it->first < end; ++it) {
    if (cursor < it->first) gaps.push_back({cursor, it->first});
    if (it->second > cursor) cursor = it->second;
    if (cursor >= end) break;
  }
  if (cursor < end) gaps.push_back({cursor, end});
  return gaps;
}

std::vector<ByteSpan> IntervalSet::ranges() const {
  std::vector<ByteSpan> out;
  out.reserve(ranges_.size());
  for (const auto& [start, end] : ranges_) out.push_back({start, end});
  return out;
}

}  // namespace vorn::interval
