// The byte ranges that local writes have put into a session's backing file. Reads answer from
// the backing file when the set covers them; downloads never overwrite what it covers.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vorn::interval {

// Half-open range [start, end).
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// Sorted, disjoint ranges that never touch: inserting merges overlapping and adjacent ranges,
// so a file written front to back stays one range however many writes it took. Every query
// finds its place by binary search and touches only the ranges it overlaps.
//
// Not synchronised: it lives in a file session and is used under the session lock.
class IntervalSet {
 public:
  // True when [start, end) lies inside one stored range; an empty range is always contained.
  // start > end is a caller bug and ends the program.
  bool contains(std::uint64_t start, std::uint64_t end) const;

  // Adds [start, end); an empty range changes nothing. Callers pass start <= end.
  void insert(std::uint64_t start, std::uint64_t end);

  // The sub-ranges of [start, end) that no stored range covers, ascending. start > end is a
  // caller bug and ends the program.
  std::vector<ByteSpan> missing(std::uint64_t start, std::uint64_t end) const;

  void clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }
  // The stored ranges in order.
  std::vector<ByteSpan> ranges() const;

 private:
  // The first stored range whose end is greater than `offset` (a range ending exactly at
  // `offset` is passed over).
  std::map<std::uint64_t, std::uint64_t>::const_iterator first_ending_after(std::uint64_t offset) const;

  // start -> end
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

}  // namespace vorn::interval
