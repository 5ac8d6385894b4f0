/*
 * Negotiates the FUSE INIT exchange in two steps. default_init_config copies the kernel's version,
 * offered capabilities and readahead into an InitConfig. The filesystem then adjusts that config.
 * answer_init combines the adjusted config with the same request into the reply. Capabilities are
 * granted only where the config wants them, the kernel offers them, and this layer allows them.
 * Numeric limits are capped to what both sides and the request buffers can hold.
 */
#include "fuse/session/init.hpp"

#include <algorithm>
#include <cerrno>

namespace vorn::fuse_session {

// Every other field keeps the defaults from InitConfig's initializers.
InitConfig default_init_config(const InitRequest& request) {
  InitConfig c;
  c.kernel_major = request.major;
  c.kernel_minor = request.minor;
  c.kernel_capabilities = request.flags;
  c.max_readahead = request.max_readahead;
  return c;
}

Expected<InitAnswer, Errno> answer_init(const InitRequest& request, const InitConfig& config) {
  InitAnswer a;
  a.out.major = abi::kKernelMajor;
  a.out.minor = abi::kKernelMinor;
  // A newer major gets our version and the short compat reply, then the kernel sends INIT again.
  if (request.major > abi::kKernelMajor) {
    a.reply_size = abi::kInitOutCompatSize;
    a.awaits_second_init = true;
    return a;
  }
  if (request.major < abi::kKernelMajor || request.minor < abi::kOldestKernelMinor) {
    return unexpected(EPROTO);
  }

  // For example, a wanted bit the kernel does not offer is dropped, as is any bit in
  // kNeverGranted.
  uint64_t granted = config.wanted & request.flags & ~kNeverGranted;
  if (request.minor < 36 || !(request.flags & abi::cap::kInitExt)) {
    granted &= 0xffffffffull;  // no flags2 without INIT_EXT
  }
  const bool depth_ok =
      config.max_stack_depth >= 1 && config.max_stack_depth <= kKernelMaxStackDepth;
  // Passthrough is refused unless the depth lies in 1..kKernelMaxStackDepth.
  if (!depth_ok) granted &= ~abi::cap::kPassthrough;
  // With nothing left in flags2, INIT_EXT is withdrawn too.
  if (!(granted >> 32)) granted &= ~abi::cap::kInitExt;

  a.granted = granted;
  a.passthrough = (granted & abi::cap::kPassthrough) != 0;
  a.out.minor = std::min(request.minor, abi::kKernelMinor);
  a.out.max_readahead = std::min(config.max_readahead, request.max_readahead);
  a.out.flags = static_cast<uint32_t>(granted);
  a.out.flags2 = static_cast<uint32_t>(granted >> 32);
  a.out.max_background = config.max_background;
  a.out.congestion_threshold = config.congestion_threshold;
  // Never more than the request buffers hold.
  a.out.max_write = std::clamp(config.max_write, kPageSize, kMaxWrite);
  a.out.time_gran = config.time_gran;
  if (granted & abi::cap::kMaxPages) {
    // Rounds up: a 1 MiB max_write gives 256 pages, the upper bound for max_pages.
    const uint32_t write_pages = (a.out.max_write + kPageSize - 1) / kPageSize;
    a.out.max_pages = static_cast<uint16_t>(std::clamp<uint32_t>(config.max_pages, 1, write_pages));
  }
  if (a.passthrough) a.out.max_stack_depth = config.max_stack_depth;
  a.reply_size = request.minor < 23 ? abi::kInitOutCompat22Size
                                    : static_cast<uint32_t>(sizeof(abi::InitOut));
  return a;
}

}  // namespace vorn::fuse_session
