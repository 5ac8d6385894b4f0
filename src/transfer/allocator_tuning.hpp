// Transfer buffers (10 MiB parts and ranges) come and go on many threads. With glibc's default
// the mmap threshold grows after the first such buffer is freed, and later ones then stay in
// per-thread arenas: resident memory would grow with the thread count, not with the transfers
// in flight. A fixed threshold hands every large buffer back to the system at once.
//
// Fixing it also fixes the trim threshold at glibc's 128 KiB, and then every request buffer
// between 128 KiB and the mmap threshold (a 1 MiB FUSE read or write, a 128 KiB NFS READ) would
// go back to the system when freed and be faulted in again by the next request. So the free top
// of each arena may keep up to one mmap threshold, and a trim leaves room for a few more such
// buffers: what an arena keeps is bounded by those figures, and the large transfer buffers
// still never land in an arena.
#pragma once

#include <malloc.h>

namespace vorn::transfer {

inline constexpr int kMmapThreshold = 4 * 1024 * 1024;
// Free memory at the top of an arena is handed back once it reaches this much...
inline constexpr int kTrimThreshold = kMmapThreshold;
// ...down to this much, which also pads each growth of an arena.
inline constexpr int kTopPad = 2 * 1024 * 1024;

// Call once at process start, before any transfer.
inline void tune_allocator_for_transfers() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_TOP_PAD, kTopPad);
}

}  // namespace vorn::transfer
