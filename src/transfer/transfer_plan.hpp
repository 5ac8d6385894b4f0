// How a body is cut for transfer: download ranges and upload parts, and the fixed tuning of
// both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::transfer {

// Large enough that per-request overhead is small on a fast link, small enough that a retry
// refetches little.
inline constexpr std::uint64_t kRangeSize = 10'485'760;
// Ranges or parts in flight per transfer: enough to fill a fast link, few enough that one
// transfer does not monopolise the connection pool.
inline constexpr std::size_t kMaxInFlight = 10;
// Attempts per range or part; a failure after the last one fails the transfer.
inline constexpr std::int64_t kMaxAttempts = 3;

// One download range: `end` is the last byte (inclusive), as the Range header writes it.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Ranges of kRangeSize bytes from 0, the last one shorter; none for an empty body.
std::uint64_t range_count(std::uint64_t expected_size);
// The `index`-th range (from 0); index < range_count(expected_size).
ByteRange range_at(std::uint64_t expected_size, std::uint64_t index);

// The object store takes at most this many parts per upload.
inline constexpr std::uint64_t kMaxParts = 10'000;
inline constexpr std::uint64_t kMinPartSize = kRangeSize;

// A part goes out read from its file in pieces of at most this many bytes, so the memory of an
// upload stays kMaxInFlight pieces whatever its part size. As large as the allocator's mmap
// threshold (allocator_tuning.hpp): each piece buffer is mapped apart from the arenas and handed
// back to the system when the upload ends.
inline constexpr std::uint64_t kUploadPieceSize = 4 * 1024 * 1024;

struct UploadPart {
  std::uint64_t part_number = 0;  // from 1
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const UploadPart&, const UploadPart&) = default;
};

// Parts of max(kMinPartSize, ceil(size / kMaxParts)) bytes, so no upload has more than
// kMaxParts parts; every part but the last is exactly part_size long. An empty file has none.
struct UploadPlan {
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;

  // The `index`-th part (from 0); index < part_count.
  UploadPart part(std::uint64_t index) const;
};

UploadPlan plan_upload(std::uint64_t size);

}  // namespace vorn::transfer
