// INIT negotiation. The session fills an InitConfig from the kernel's offer with our defaults,
// lets the filesystem adjust it, and answers with what both sides support.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/expected.hpp"
#include "fuse/session/abi.hpp"
#include "fuse/session/reply_pipe.hpp"
#include "fuse/session/request.hpp"

namespace vorn::fuse_session {

// Largest write (and read) the kernel sends in one request; request buffers are sized for it.
inline constexpr uint32_t kMaxWrite = 1u << 20;
inline constexpr uint32_t kPageSize = 4096;
// Pages of the reader's (or writer's) buffer that one request carries at most. A READ reply
// spliced from a file touches one page more than this when the file offset is unaligned, and
// takes one slot for its header: so every reply fits the reply pipe. (At 256 pages a misaligned
// 1 MiB read() arrives as a request of 256 pages, which could not be spliced.)
inline constexpr uint16_t kMaxRequestPages = kReplyPipeSlots - 2;
// Room for the in header, the write header and a name or two beside a full write.
inline constexpr size_t kRequestBufferSize = kMaxWrite + 64 * 1024;

// Asked for by default: parallel reads and directory operations, big writes up to kMaxWrite,
// O_TRUNC in open, and passthrough.
inline constexpr uint64_t kDefaultWanted = abi::cap::kAsyncRead | abi::cap::kAtomicOTrunc |
                                           abi::cap::kBigWrites | abi::cap::kMaxPages |
                                           abi::cap::kParallelDirops | abi::cap::kInitExt |
                                           abi::cap::kPassthrough;
// Never granted, whatever is asked: the page-cache write-back and READDIRPLUS change semantics
// this layer does not provide.
inline constexpr uint64_t kNeverGranted = abi::cap::kWritebackCache | abi::cap::kDoReaddirplus;
// The kernel accepts a passthrough backing file at stack depth below this (it may itself sit on
// a stacked filesystem such as overlayfs).
inline constexpr uint32_t kPassthroughStackDepth = 2;
inline constexpr uint32_t kKernelMaxStackDepth = 2;

struct InitConfig {
  uint32_t kernel_major = 0;
  uint32_t kernel_minor = 0;
  uint64_t kernel_capabilities = 0;  // what the kernel offers
  uint64_t wanted = kDefaultWanted;  // the filesystem may add or remove bits
  uint32_t max_readahead = 0;        // at most the kernel's
  uint32_t max_write = kMaxWrite;
  uint16_t max_pages = kMaxRequestPages;  // with MAX_PAGES granted; never more than max_write's pages
  uint16_t max_background = 64;
  uint16_t congestion_threshold = 48;
  uint32_t time_gran = 1;
  uint32_t max_stack_depth = kPassthroughStackDepth;

  bool kernel_offers(uint64_t capability) const {
    return (kernel_capabilities & capability) == capability;
  }
};

InitConfig default_init_config(const InitRequest& request);

// What the session answers. `reply_size` bytes of `out` go to the kernel (older kernels expect
// shorter replies). `passthrough` tells whether passthrough was granted.
struct InitAnswer {
  abi::InitOut out{};
  uint32_t reply_size = 0;
  uint64_t granted = 0;
  bool passthrough = false;
  // A kernel newer than our major version: it sends INIT again with ours.
  bool awaits_second_init = false;
};

// EPROTO for kernels older than the decoder understands.
Expected<InitAnswer, Errno> answer_init(const InitRequest& request, const InitConfig& config);

}  // namespace vorn::fuse_session
