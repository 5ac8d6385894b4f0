// Suspended coroutines parked in the queues of the async primitives.
//
// A primitive keeps its waiters in an intrusive FIFO guarded by its own short mutex. Granting a
// waiter unlinks it under that mutex; completing it afterwards hands the continuation to the
// waiter's own associated executor with post, so a releasing task never runs another task's
// continuation on its stack (the tracing layer relies on every resumption passing through the
// task's executor). Nodes are heap objects: only the contended path creates them.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::async::detail {

class WaitNode {
 public:
  virtual ~WaitNode() = default;

  // Posts the waiter's continuation with `ec` and frees the node. Call at most once, with the
  // node already unlinked from every list and preferably outside the owner's mutex.
  virtual void complete(boost::system::error_code ec) = 0;

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  // Key under which a cancellation finds the node again; never reused, unlike an address.
  std::uint64_t id = 0;
  // Owner-specific meaning: reader or writer for a lock, the pending value for a channel send.
  int kind = 0;
  void* payload = nullptr;
};

// Intrusive FIFO of nodes; not synchronised (the owner's mutex guards it).
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  WaitList(WaitList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  // Only onto an empty list: nodes are never dropped without completing.
  WaitList& operator=(WaitList&& other) noexcept {
    assert(empty());
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    return *this;
  }
  ~WaitList() { assert(empty()); }

  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }

  void push_back(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
  }

  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n) unlink(n);
    return n;
  }

  void unlink(WaitNode* n) {
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
  }

  // Unlinks and returns the node carrying `id`, or null when it has already left the list.
  WaitNode* take(std::uint64_t id) {
    for (WaitNode* n = head_; n; n = n->next) {
      if (n->id == id) {
        unlink(n);
        return n;
      }
    }
    return nullptr;
  }

  // Completes every node in order; the list is left empty.
  void complete_all(boost::system::error_code ec) {
    while (WaitNode* n = pop_front()) n->complete(ec);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec) override {
    Handler h = std::move(handler_);
    auto work = std::move(work_);
    delete this;
    auto ex = boost::asio::get_associated_executor(h);
    // post, never dispatch: dispatch would run the waiter inline when the releasing thread
    // already runs on the same io_context.
    boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    (void)work;  // keeps the context alive until the continuation is queued
  }

 private:
  Handler handler_;
  // Outstanding work on the waiter's executor: a context must not run dry while a task waits.
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) work_;
};

template <class Handler>
WaitNode* make_wait_node(Handler&& h) {
  return new HandlerNode<std::decay_t<Handler>>(std::forward<Handler>(h));
}

// Installs a cancellation handler on the waiter's slot (if it has one). `Owner` is a shared
// state with `WaitNode* take_waiter(std::uint64_t id)` that unlinks the node under its mutex; a
// cancelled waiter completes with operation_aborted. The handler keeps the state alive, and a
// late cancellation after the node was granted finds no node under that id and does nothing.
template <class Owner, class Handler>
void bind_cancellation(const Handler& h, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  if (!slot.is_connected()) return;
  slot.assign([owner, id](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (WaitNode* n = owner->take_waiter(id)) n->complete(boost::asio::error::operation_aborted);
  });
}

// A node whose wait the handler's cancellation slot can end; `Owner` also has an atomic
// `next_id` counter for the keys.
template <class Owner, class Handler>
WaitNode* make_cancellable_wait_node(Handler&& h, const std::shared_ptr<Owner>& owner) {
  const std::uint64_t id = owner->next_id.fetch_add(1, std::memory_order_relaxed);
  bind_cancellation(h, owner, id);
  WaitNode* node = make_wait_node(std::forward<Handler>(h));
  node->id = id;
  return node;
}

// Suspends the calling coroutine until the node built by `init` completes; an error code
// (a cancellation) is thrown as boost::system::system_error, as Asio's own operations do.
template <class Initiation>
auto suspend_until_completed(Initiation&& init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
      std::forward<Initiation>(init), boost::asio::use_awaitable);
}

}  // namespace vorn::async::detail
