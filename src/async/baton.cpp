/*
 * post() and wait() meet under mutex_: whichever comes second completes the waiter's node, so a
 * post before the wait still lets the wait finish.
 */
#include "async/baton.hpp"

#include <utility>

namespace vorn::async {

void Baton::post() {
  detail::WaitNode* node = nullptr;
  {
    std::lock_guard lock(mutex_);
    posted_ = true;
    node = std::exchange(waiter_, nullptr);
  }
  // The node completes only after the lock is released, so the woken waiter may destroy the baton
  // at once.
  if (node) node->complete({});
}

void Baton::park_or_complete(detail::WaitNode* node) {
  {
    std::lock_guard lock(mutex_);
    if (!posted_) {
      waiter_ = node;
      return;
    }
  }
  node->complete({});
}

boost::asio::awaitable<void> Baton::wait() {
  co_await detail::suspend_until_completed(
      [this](auto handler) { park_or_complete(detail::make_wait_node(std::move(handler))); });
}

}  // namespace vorn::async
