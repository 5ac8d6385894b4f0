// AsyncMutex<T>: an async mutex that owns the value it guards (one holder at a time, waiters
// served in arrival order). Waiting suspends the task, never its thread.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/detail/rw_lock_core.hpp"

namespace vorn::async {

template <class T>
class AsyncMutex {
 public:
  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    // The lock this guard already holds is released before it takes over the other's, so assigning
    // onto a held guard never leaves the mutex locked.
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    bool owns_lock() const { return mutex_ != nullptr; }

    void unlock() {
      // mutex_ is cleared before core_.unlock(), so a second unlock() or the destructor afterwards
      // does nothing.
      if (mutex_) std::exchange(mutex_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> lock() {
    // The uncontended path takes the lock without suspending; only on contention does the task
    // wait in the core, and the Guard is built once the lock is held.
    if (!core_.try_lock()) co_await core_.async_lock(boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Discarding the result would unlock at once, since the guard's destructor releases the lock.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace vorn::async
