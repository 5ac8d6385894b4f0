// The buffers that reads of local bytes fill. A fresh buffer costs its allocation, a zero-fill
// and, on this path, a page fault per page the first time it is touched: more than the read
// itself once the bytes sit in the page cache. So the front ends hand a read's buffer back once
// its reply has gone, and the next read takes it again as it is.
//
// A taken buffer holds whatever an earlier read left in it; the read overwrites the part it
// fills and cuts the buffer to its count, so a reply never carries bytes this read did not
// produce. Only a few buffers are kept, whatever the number of threads: what stays resident
// follows the reads in flight.
//
// Each buffer is a mapping of its own (`transfer::buffer_apart_from_arenas`): a kept one never
// pins the arena memory around it, and one that is not kept goes back to the system when it is
// dropped. Only the pages a read touches become resident.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "transfer/allocator_tuning.hpp"

namespace vorn::fs {

class ReadBufferPool {
 public:
  // The size of every kept buffer: the largest read the front ends send (a FUSE read of
  // max_pages, an NFS READ of rtmax).
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  // The capacity of each buffer, which maps it apart from the arenas.
  static constexpr std::size_t kReservedBytes = transfer::kMmapThreshold;
  static_assert(kReservedBytes >= kBufferBytes);
  // Smaller reads take a fresh buffer, which costs little: a kept one that such a read cut
  // down would have to be zero-filled again by the next large read. (A misaligned 1 MiB read
  // reaches us as a read of 1 MiB less 16 bytes, then one of 16 bytes.)
  static constexpr std::size_t kSmallestKeptRead = 64 * 1024;
  // Enough for the reads that usually run at once (the default two FUSE workers, or an NFS
  // connection's READs, which it answers one after another); more at once take fresh ones.
  static constexpr std::size_t kKeptBuffers = 2;

  // A buffer of `size` bytes whose contents are unspecified: for a read of kSmallestKeptRead
  // up to kBufferBytes, the kept one that needs the least zero-fill to grow to `size`, if any;
  // else a new zero-filled one.
  std::vector<char> take(std::size_t size);
  // Keeps `buffer` for a later read when it is one of ours and fewer than kKeptBuffers are kept.
  void give(std::vector<char> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<char>> kept_;
};

}  // namespace vorn::fs
