// An executor adaptor that carries a task's TaskContext: around every handler it runs, it
// installs the task's context as the thread's active one and restores the previous one
// afterwards. A coroutine spawned on it therefore keeps its current span across co_await and
// across hops between the runtime's threads.
//
// The adaptor refers to the context weakly; the task's outermost coroutine frame owns it (see
// spawn.hpp). An I/O object created with a task's executor and kept after the task (a pooled
// connection, say) therefore pins nothing: once the task is over, handlers that reach its
// executor run with no task context. Long-lived objects should still be created on the
// runtime's own executor (`runtime_executor`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <memory>
#include <utility>

#include "tracing/task_context.hpp"

namespace vorn::tracing {

class TracedExecutor {
 public:
  TracedExecutor(boost::asio::any_io_executor inner, std::weak_ptr<TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }

  TracedExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), context_};
  }
  TracedExecutor prefer(boost::asio::execution::blocking_t::possibly_t p) const { return with(p); }
  TracedExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t p) const { return with(p); }
  TracedExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t p) const { return with(p); }
  TracedExecutor prefer(boost::asio::execution::relationship_t::fork_t p) const { return with(p); }
  TracedExecutor prefer(boost::asio::execution::relationship_t::continuation_t p) const { return with(p); }

  // A step that the task posts for itself is posted as its running step ends (the task has
  // suspended; the hop at the end of a task that never waited, say): it waits in the thread's
  // own queue and runs as soon as that step returns, instead of waking another thread to take
  // it (a futex wake and a move between cores per request). Any other post wakes the task for
  // someone else (a lock released, a value sent), who goes on working in its own step: that one
  // takes the shared queue, where an idle thread runs it at once.
  template <class Function>
  void execute(Function&& f) const {
    auto step = [context = context_, f = std::forward<Function>(f)]() mutable {
      if (auto task = context.lock()) {
        ContextScope scope(task.get());
        std::move(f)();
      } else {
        std::move(f)();
      }
    };
    if (posted_by_own_step()) {
      boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation).execute(std::move(step));
    } else {
      inner_.execute(std::move(step));
    }
  }

  friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return !a.context_.owner_before(b.context_) && !b.context_.owner_before(a.context_) && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TracedExecutor& a, const TracedExecutor& b) noexcept { return !(a == b); }

 private:
  // Whether the calling thread runs a step of this executor's task right now.
  bool posted_by_own_step() const noexcept {
    const auto task = context_.lock();
    return task && task.get() == &active_context();
  }

  template <class Property>
  TracedExecutor with(Property p) const {
    return {boost::asio::prefer(inner_, p), context_};
  }

  boost::asio::any_io_executor inner_;
  std::weak_ptr<TaskContext> context_;
};

// The runtime's executor beneath a task's executor (or `executor` itself when it is a plain one).
inline boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& executor) {
  if (const auto* traced = executor.target<TracedExecutor>()) return traced->inner();
  return executor;
}

}  // namespace vorn::tracing
