// Baton: one task waits until another hands it the baton, which may happen before the wait.
//
//   Baton turn;                    // in the waiter's frame
//   publish(&turn);                // another task will call turn.post() once
//   co_await turn.wait();
//
// The wait is not cancellable: only post() ends it. For hand-offs where the posting side uses
// what the waiter owns (bytes it lent) until it posts, so the waiter must never leave early.
// post() is called once; it touches the baton no more after waking the waiter, which may then
// destroy it at once.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/detail/wait_node.hpp"

namespace vorn::async {

class Baton {
 public:
  Baton() = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  void post();
  boost::asio::awaitable<void> wait();

 private:
  // Queues the node unless the baton was already posted; then it completes at once.
  void park_or_complete(detail::WaitNode* node);

  std::mutex mutex_;
  bool posted_ = false;
  detail::WaitNode* waiter_ = nullptr;
};

}  // namespace vorn::async
