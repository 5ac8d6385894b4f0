// What the adapter keeps for each open file handle on the kernel's behalf: the passthrough
// registration that the handle's open was answered with, or its claim to direct I/O on the inode
// (passthrough_registry.hpp). Dropping it ends the registration or the claim, so it is kept from
// the open's reply until the core has released the handle, and no longer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vorn::fuse {

class HandleHoldings {
 public:
  HandleHoldings() = default;
  HandleHoldings(const HandleHoldings&) = delete;
  HandleHoldings& operator=(const HandleHoldings&) = delete;

  void keep(std::uint64_t fh, std::shared_ptr<void> held) {
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(fh, std::move(held));
  }

  // Removes what `fh` holds and hands it over, for the caller to drop outside this lock (ending
  // a registration takes the registry's lock and a call into the kernel).
  std::shared_ptr<void> take(std::uint64_t fh) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(fh);
    if (found == held_.end()) return nullptr;
    auto held = std::move(found->second);
    held_.erase(found);
    return held;
  }

 private:
  // Held only for map work, never across a wait.
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> held_;
};

}  // namespace vorn::fuse
