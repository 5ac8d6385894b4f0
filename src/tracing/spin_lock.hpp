// A lock for the few instructions that update a span's or a task context's state: cheaper than
// a mutex when, as here, it is almost never contended. A waiter yields instead of spinning on,
// so a holder that was preempted gets to finish.
#pragma once

#include <atomic>
#include <thread>

namespace vorn::tracing::detail {

class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace vorn::tracing::detail
