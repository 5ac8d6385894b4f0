// Bookkeeping of the async read-write lock, apart from the value it guards.
//
// Writer-preferring and fair: waiters queue in arrival order and a reader that arrives while
// anyone waits queues too, so a waiting writer is never overtaken by later readers. Releasing
// grants the front of the queue: one writer, or the run of readers up to the next writer.
#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/async_result.hpp>

#include "async/detail/wait_node.hpp"

namespace vorn::async::detail {

class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

  // Completes with the lock held (shared or exclusive). Not cancellable: once queued, a waiter
  // is granted in its turn, so a guard is never lost on the way to its owner.
  template <class Token>
  auto async_lock_shared(Token&& token) {
    return async_acquire(kReader, std::forward<Token>(token));
  }
  template <class Token>
  auto async_lock(Token&& token) {
    return async_acquire(kWriter, std::forward<Token>(token));
  }

 private:
  static constexpr int kReader = 0;
  static constexpr int kWriter = 1;

  template <class Token>
  auto async_acquire(int kind, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, kind](auto handler) {
          WaitNode* node = make_wait_node(std::move(handler));
          node->kind = kind;
          acquire_or_enqueue(node);
        },
        token);
  }

  // Grants at once (the node then completes through its executor) or queues the node.
  void acquire_or_enqueue(WaitNode* node);
  // Moves the waiters that may now hold the lock into `granted`; caller holds mutex_.
  void grant_waiters(WaitList& granted);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;
};

}  // namespace vorn::async::detail
