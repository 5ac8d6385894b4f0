// Transfer buffers (10 MiB parts and ranges) come and go on many threads. With glibc's default
// the mmap threshold grows after the first such buffer is freed, and later ones then stay in
// per-thread arenas: resident memory would grow with the thread count, not with the transfers
// in flight. A fixed threshold hands every large buffer back to the system at once.
#pragma once

#include <malloc.h>

namespace vorn::transfer {

inline constexpr int kMmapThreshold = 4 * 1024 * 1024;

// Call once at process start, before any transfer.
inline void tune_allocator_for_transfers() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

}  // namespace vorn::transfer
