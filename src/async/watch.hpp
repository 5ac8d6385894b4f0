// Watch: one boolean flag with a version counter, watched by any number of receivers.
//
// The sender sets the flag; every receiver sees each change at most once through changed().
// Dropping the sender closes the watch and wakes every waiting receiver, whose changed() then
// returns false (the stop signal of the change subscription is exactly that drop).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/detail/wait_node.hpp"

namespace vorn::async {

namespace detail {

struct WatchState {
  std::mutex mutex;
  bool value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
  std::atomic<std::uint64_t> next_id{1};

  explicit WatchState(bool initial) : value(initial) {}
  // Queues the node while nothing newer than `seen` exists and the sender lives; else
  // completes it at once.
  void enqueue_or_complete(WaitNode* node, std::uint64_t seen);
  WaitNode* take_waiter(std::uint64_t id);
};

}  // namespace detail

class Watch {
 public:
  class Receiver;

  class Sender {
   public:
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();

    // Stores the flag, bumps the version and wakes every waiting receiver.
    void send(bool value);
    bool value() const;
    // A receiver that has seen the current version.
    Receiver subscribe() const;

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}
    void close();
    std::shared_ptr<detail::WatchState> state_;
  };

  // Copyable: a copy starts from the version its original has seen.
  class Receiver {
   public:
    bool value() const;
    // Whether a version newer than the last seen one exists (does not mark it seen).
    bool has_changed() const;
    bool sender_alive() const;

    // true once a version newer than the last seen one exists (and marks it seen); false when
    // the sender is gone and nothing unseen is left. Cancellation ends the wait with
    // operation_aborted, as Asio's own operations do.
    boost::asio::awaitable<bool> changed();

   private:
    friend class Watch;
    Receiver(std::shared_ptr<detail::WatchState> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    // 1: new version (now seen), 0: closed, -1: must wait.
    int poll_changed();
    std::shared_ptr<detail::WatchState> state_;
    std::uint64_t seen_;
  };

  // The receiver starts at the initial version (nothing to see yet).
  static std::pair<Sender, Receiver> create(bool initial);
};

}  // namespace vorn::async
