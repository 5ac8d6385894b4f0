// AsyncRwLock<T>: an async read-write lock that owns the value it guards.
//
// Many readers or one writer. Waiting suspends the task, never its thread, and a writer that
// waits goes before every reader that arrives after it. Taking the lock uncontended allocates
// nothing beyond the awaitable frame, which Asio recycles per thread (the node table's read
// lock is taken on every cached lookup). Guards are move-only, release on destruction or
// unlock(), and must not outlive the lock.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/detail/rw_lock_core.hpp"

namespace vorn::async {

template <class T>
class AsyncRwLock {
 public:
  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }
    bool owns_lock() const { return lock_ != nullptr; }

    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock_shared();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    bool owns_lock() const { return lock_ != nullptr; }

    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  boost::asio::awaitable<ReadGuard> read() {
    if (!core_.try_lock_shared()) co_await core_.async_lock_shared(boost::asio::use_awaitable);
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<WriteGuard> write() {
    if (!core_.try_lock()) co_await core_.async_lock(boost::asio::use_awaitable);
    co_return WriteGuard(this);
  }

  // Never waits: empty while a writer holds or anyone waits for the lock.
  [[nodiscard]] std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }

  // Never waits: empty while anyone holds or waits for the lock.
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace vorn::async
