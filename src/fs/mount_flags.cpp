// The mount's flags as front ends read and set them.
#include "fs/fs_state.hpp"
#include "fs/operations.hpp"

namespace vorn::fs {

bool is_read_only(const FsState& state) { return state.read_only; }

void set_passthrough(FsState& state, bool granted) { state.passthrough.store(granted, std::memory_order_release); }

bool passthrough_enabled(const FsState& state) { return state.passthrough.load(std::memory_order_acquire); }

}  // namespace vorn::fs
