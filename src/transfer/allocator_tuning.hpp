// Transfer buffers (10 MiB parts and ranges) come and go on many threads. With glibc's default
// the mmap threshold grows after the first such buffer is freed, and later ones then stay in
// per-thread arenas: resident memory would grow with the thread count, not with the transfers
// in flight. A fixed threshold hands every large buffer back to the system at once.
//
// Fixing it also fixes the trim threshold at glibc's 128 KiB, and then every request buffer
// between 128 KiB and the mmap threshold (a 1 MiB FUSE read or write, a 128 KiB NFS READ) would
// go back to the system when freed and be faulted in again by the next request. So the free top
// of an arena may keep a little more than one such buffer, and a trim leaves one of them. Every
// thread that serves requests has an arena of its own and the trim applies to each, so keep
// these just above the largest request buffer: what an idle arena keeps then stays about one
// request buffer, however many threads there are.
//
// Buffers that many threads hold for a while and then drop (a download's chunk buffer, a kept
// read buffer) are made apart from the arenas (`buffer_apart_from_arenas`): freed in the middle
// of an arena, below longer-lived allocations, they could never be trimmed, and an idle program
// would keep what its largest burst of transfers once needed.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <vector>

namespace vorn::transfer {

inline constexpr int kMmapThreshold = 4 * 1024 * 1024;
// Free memory at the top of an arena is handed back once it reaches this much (a 1 MiB buffer
// with its request header and the arena's own bookkeeping fit below it)...
inline constexpr int kTrimThreshold = 1024 * 1024 + 256 * 1024;
// ...down to this much, which also pads each growth of the main arena.
inline constexpr int kTopPad = 1024 * 1024;

// `size` zero bytes (at most kMmapThreshold) in a mapping of their own: the capacity asked for
// is the mmap threshold, so the allocator maps it apart and unmaps it when it is freed. Only
// the pages written become resident.
inline std::vector<char> buffer_apart_from_arenas(std::size_t size) {
  std::vector<char> buffer;
  buffer.reserve(kMmapThreshold);
  buffer.resize(size);
  return buffer;
}

// Call once at process start, before any transfer.
inline void tune_allocator_for_transfers() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace vorn::transfer
