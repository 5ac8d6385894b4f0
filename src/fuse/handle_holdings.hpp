// What the adapter keeps for each open file handle on the kernel's behalf: the passthrough
// registration that the handle's open was answered with, or its claim to direct I/O on the inode
// (passthrough_registry.hpp). Dropping it ends the registration or the claim. A registration is
// kept from the open's reply until the core has released the handle; a claim only until the
// kernel shows that it has finished the open, which a flush or fsync of the handle does: only a
// descriptor sends those, and the kernel makes one only once the open has taken.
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

  void keep_registration(std::uint64_t fh, std::shared_ptr<void> registration) {
    keep(fh, Held{std::move(registration), false});
  }
  void keep_claim(std::uint64_t fh, std::shared_ptr<void> claim) { keep(fh, Held{std::move(claim), true}); }

  // Removes what `fh` holds and hands it over, for the caller to drop outside this lock (ending
  // a registration takes the registry's lock and a call into the kernel).
  std::shared_ptr<void> take(std::uint64_t fh) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(fh);
    if (found == held_.end()) return nullptr;
    auto held = std::move(found->second.held);
    held_.erase(found);
    return held;
  }

  // The kernel has finished the open of `fh`: its claim, if it holds one, is handed over to be
  // dropped outside this lock. A registration stays.
  std::shared_ptr<void> settle(std::uint64_t fh) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(fh);
    if (found == held_.end() || !found->second.claim) return nullptr;
    auto held = std::move(found->second.held);
    held_.erase(found);
    return held;
  }

 private:
  struct Held {
    std::shared_ptr<void> held;
    bool claim = false;
  };

  void keep(std::uint64_t fh, Held held) {
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(fh, std::move(held));
  }

  // Held only for map work, never across a wait.
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Held> held_;
};

}  // namespace vorn::fuse
