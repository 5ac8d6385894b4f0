// Notifier: wakes every task that registered before a notify_all().
//
// Register before checking, so that no wake-up falls between the check and the wait:
//
//   auto w = idle.prepare();
//   if (in_flight.load() == 0) co_return;
//   co_await w.wait();
//
// A waiter counts as registered from prepare() on: a notify_all() that comes before it reaches
// wait() still releases it. Registration is a generation number, so dropping an unused waiter
// leaves nothing behind. Waking may be spurious from the caller's view (any notify counts), so
// callers look at their condition again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/detail/wait_node.hpp"

namespace vorn::async {

namespace detail {

struct NotifierState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  detail::WaitList waiters;
  std::atomic<std::uint64_t> next_id{1};

  std::uint64_t current_generation();
  // Queues the node unless a notify has come since `generation`; then it completes at once.
  void enqueue_or_complete(WaitNode* node, std::uint64_t generation);
  void notify_all();
  WaitNode* take_waiter(std::uint64_t id);
};

}  // namespace detail

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  class Waiter {
   public:
    // Completes once a notify_all() has happened since prepare(). Meant to be awaited once.
    // Cancellation (e.g. losing a race) ends the wait with operation_aborted, as Asio's own
    // operations do.
    boost::asio::awaitable<void> wait() {
      co_await detail::suspend_until_completed([this](auto handler) {
        state_->enqueue_or_complete(detail::make_cancellable_wait_node(std::move(handler), state_), generation_);
      });
    }

   private:
    friend class Notifier;
    Waiter(std::shared_ptr<detail::NotifierState> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}
    std::shared_ptr<detail::NotifierState> state_;
    std::uint64_t generation_;
  };

  [[nodiscard]] Waiter prepare() const { return Waiter(state_, state_->current_generation()); }

  // Wakes every waiter prepared before this call, whether or not it is already waiting.
  void notify_all() { state_->notify_all(); }

 private:
  // Shared with waiters and their cancellation handlers, which may outlive the notifier.
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace vorn::async
