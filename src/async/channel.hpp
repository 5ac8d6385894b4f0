// Channel<T>: a bounded multi-producer, single-consumer queue.
//
//   auto [tx, rx] = Channel<Event>::create(128);
//   if (auto r = co_await tx.send(ev); !r) { /* receiver gone; r.error().value is ev */ }
//   while (auto item = co_await rx.recv()) { ... }   // nullopt: every sender gone, queue empty
//
// A send waits while the queue is full; waiting senders are served in arrival order, their
// values moved straight into the freed slot. Senders are copyable handles; the last one
// destroyed ends the channel for the receiver after what is queued. Destroying the receiver
// fails every waiting and later send, handing each value back, and drops what was queued.
// Cancelling a waiting send or recv ends it with operation_aborted, as Asio's own operations do
// (a cancelled send's value is dropped).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/detail/wait_node.hpp"
#include "base/expected.hpp"

namespace vorn::async {

// The value of a send that found the receiver gone.
template <class T>
struct SendError {
  T value;
};

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Each node's payload points to the waiting send's std::optional<T>, emptied on delivery.
    detail::WaitList send_waiters;
    detail::WaitList recv_waiter;  // at most one node: there is one receiver
    std::atomic<std::uint64_t> next_id{1};

    explicit State(std::size_t cap) : capacity(cap) {}

    detail::WaitNode* take_waiter(std::uint64_t id) {
      std::lock_guard lk(mutex);
      if (detail::WaitNode* n = send_waiters.take(id)) return n;
      return recv_waiter.take(id);
    }

    // Caller holds mutex. Moves the value into the queue if the send may go now and returns
    // the receiver's waiter to wake (or null); `sent` says whether it went.
    detail::WaitNode* try_push(std::optional<T>& value, bool& sent) {
      sent = false;
      if (!receiver_alive || !send_waiters.empty() || queue.size() >= capacity) return nullptr;
      queue.push_back(std::move(*value));
      value.reset();
      sent = true;
      return recv_waiter.pop_front();
    }
  };
  using WaitNode = detail::WaitNode;

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) {
      std::lock_guard lk(state_->mutex);
      ++state_->senders;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      WaitNode* woken = nullptr;
      {
        std::lock_guard lk(state_->mutex);
        if (--state_->senders == 0) woken = state_->recv_waiter.pop_front();
      }
      if (woken) woken->complete({});
    }

    // Waits while the queue is full. Fails, handing the value back, once the receiver is gone.
    boost::asio::awaitable<Expected<void, SendError<T>>> send(T value) {
      std::optional<T> pending(std::move(value));
      bool sent = false;
      WaitNode* woken = nullptr;
      bool receiver_alive = true;
      {
        std::lock_guard lk(state_->mutex);
        woken = state_->try_push(pending, sent);
        receiver_alive = state_->receiver_alive;
      }
      if (woken) woken->complete({});
      if (!sent && receiver_alive) {
        co_await detail::suspend_until_completed([this, &pending](auto handler) {
          WaitNode* node = detail::make_cancellable_wait_node(std::move(handler), state_);
          node->payload = &pending;
          bool now = false;
          WaitNode* recv = nullptr;
          {
            std::lock_guard lk(state_->mutex);
            recv = state_->try_push(pending, now);
            if (!now && state_->receiver_alive) {
              state_->send_waiters.push_back(node);
              node = nullptr;
            }
          }
          if (recv) recv->complete({});
          if (node) node->complete({});
        });
      }
      if (pending) co_return unexpected(SendError<T>{std::move(*pending)});
      co_return Expected<void, SendError<T>>{};
    }

    // Whether the receiver is gone (every send would fail).
    bool is_closed() const {
      std::lock_guard lk(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The next item; nullopt once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        std::optional<T> item;
        WaitNode* refilled = nullptr;
        bool ended = false;
        {
          std::lock_guard lk(state_->mutex);
          if (!state_->queue.empty()) {
            item.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            refilled = refill_from_waiting_sender();
          } else {
            ended = state_->senders == 0;
          }
        }
        if (refilled) refilled->complete({});
        if (item || ended) co_return item;
        co_await detail::suspend_until_completed([this](auto handler) {
          WaitNode* node = detail::make_cancellable_wait_node(std::move(handler), state_);
          {
            std::lock_guard lk(state_->mutex);
            if (state_->queue.empty() && state_->senders != 0) {
              assert(state_->recv_waiter.empty());
              state_->recv_waiter.push_back(node);
              node = nullptr;
            }
          }
          if (node) node->complete({});
        });
      }
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // Caller holds mutex; a slot has just been freed.
    WaitNode* refill_from_waiting_sender() {
      WaitNode* n = state_->send_waiters.pop_front();
      if (n) {
        auto& pending = *static_cast<std::optional<T>*>(n->payload);
        state_->queue.push_back(std::move(*pending));
        pending.reset();
      }
      return n;
    }

    void close() {
      if (!state_) return;
      detail::WaitList failed;
      std::deque<T> dropped;
      {
        std::lock_guard lk(state_->mutex);
        state_->receiver_alive = false;
        failed = std::move(state_->send_waiters);
        dropped.swap(state_->queue);
      }
      failed.complete_all({});
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vorn::async
