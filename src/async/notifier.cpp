/*
 * Implements the notifier's shared state. `notify_all` bumps the generation and takes the whole
 * queue under the mutex, then completes it outside. A waiter queues only while its prepared
 * generation is still current; otherwise it completes at once.
 */
#include "async/notifier.hpp"

namespace vorn::async {

namespace detail {

std::uint64_t NotifierState::current_generation() {
  std::lock_guard lk(mutex);
  return generation;
}

void NotifierState::enqueue_or_complete(WaitNode* node, std::uint64_t since) {
  {
    std::lock_guard lk(mutex);
    if (generation == since) {
      waiters.push_back(node);
      return;
    }
  }
  node->complete({});
}

void NotifierState::notify_all() {
  WaitList woken;
  {
    std::lock_guard lk(mutex);
    ++generation;
    // Moving the list out leaves `waiters` empty for waits on the new generation.
    woken = std::move(waiters);
  }
  woken.complete_all({});
}

WaitNode* NotifierState::take_waiter(std::uint64_t id) {
  std::lock_guard lk(mutex);
  return waiters.take(id);
}

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

}  // namespace vorn::async
