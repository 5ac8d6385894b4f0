/*
 * Implements the watch. Every read and write of the shared state happens under its mutex. `send`
 * and `close` swap the whole waiter list out and complete it after unlocking. A receiver compares
 * its `seen_` version with the state's version to decide between returning at once and parking a
 * cancellable node.
 */
#include "async/watch.hpp"

namespace vorn::async {

namespace detail {

void WatchState::enqueue_or_complete(WaitNode* node, std::uint64_t seen) {
  {
    std::lock_guard lk(mutex);
    // Checked under the mutex, so a send or close that lands between `poll_changed` and this call
    // completes the node at once instead of leaving it parked forever.
    if (version == seen && !closed) {
      waiters.push_back(node);
      return;
    }
  }
  node->complete({});
}

WaitNode* WatchState::take_waiter(std::uint64_t id) {
  std::lock_guard lk(mutex);
  return waiters.take(id);
}

}  // namespace detail

std::pair<Watch::Sender, Watch::Receiver> Watch::create(bool initial) {
  auto state = std::make_shared<detail::WatchState>(initial);
  // Version 0 is the initial one, so the first `changed()` waits for a send.
  return {Sender(state), Receiver(state, 0)};
}

Watch::Sender& Watch::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    // The old state is closed first so that its receivers are woken before this sender adopts the
    // other one.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

Watch::Sender::~Sender() { close(); }

void Watch::Sender::close() {
  if (!state_) return;
  detail::WaitList woken;
  {
    std::lock_guard lk(state_->mutex);
    state_->closed = true;
    woken = std::move(state_->waiters);
  }
  woken.complete_all({});
  // A null state makes a later `close` (from the destructor) return early.
  state_.reset();
}

void Watch::Sender::send(bool value) {
  detail::WaitList woken;
  {
    std::lock_guard lk(state_->mutex);
    state_->value = value;
    ++state_->version;
    woken = std::move(state_->waiters);
  }
  woken.complete_all({});
}

bool Watch::Sender::value() const {
  std::lock_guard lk(state_->mutex);
  return state_->value;
}

Watch::Receiver Watch::Sender::subscribe() const {
  std::lock_guard lk(state_->mutex);
  return Receiver(state_, state_->version);
}

bool Watch::Receiver::value() const {
  std::lock_guard lk(state_->mutex);
  return state_->value;
}

bool Watch::Receiver::has_changed() const {
  std::lock_guard lk(state_->mutex);
  return state_->version != seen_;
}

bool Watch::Receiver::sender_alive() const {
  std::lock_guard lk(state_->mutex);
  return !state_->closed;
}

int Watch::Receiver::poll_changed() {
  std::lock_guard lk(state_->mutex);
  if (state_->version != seen_) {
    seen_ = state_->version;
    return 1;
  }
  // Example: version 3 with `seen_` 2 gives 1 and sets `seen_` to 3. A closed watch with nothing
  // unseen gives 0.
  return state_->closed ? 0 : -1;
}

boost::asio::awaitable<bool> Watch::Receiver::changed() {
  for (;;) {
    // The loop polls again after every wake, because closing also wakes waiters.
    if (const int r = poll_changed(); r >= 0) co_return r == 1;
    co_await detail::suspend_until_completed([this](auto handler) {
      state_->enqueue_or_complete(detail::make_cancellable_wait_node(std::move(handler), state_), seen_);
    });
  }
}

}  // namespace vorn::async
