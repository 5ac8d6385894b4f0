// The releases that the adapter has taken from the kernel and not finished yet. The kernel does
// not wait for a release, so when the mount ends one may still be uploading the file's last
// changes; the program waits for them here before it stops the runtime, which would drop them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vorn::fuse {

class ReleasesInFlight {
 public:
  // Counts one release for as long as it lives; it goes with the release's task, whether the
  // task finishes or is dropped.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ReleasesInFlight> releases) : releases_(std::move(releases)) {
      std::lock_guard lock(releases_->mutex_);
      ++releases_->count_;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      std::lock_guard lock(releases_->mutex_);
      if (--releases_->count_ == 0) releases_->idle_.notify_all();
    }

   private:
    std::shared_ptr<ReleasesInFlight> releases_;
  };

  // Blocks until no release is in flight. Only for a thread that runs no release itself.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace vorn::fuse
