// An executor adaptor that carries a task's TaskContext: around every handler it runs, it
// installs the task's context as the thread's active one and restores the previous one
// afterwards. A coroutine spawned on it therefore keeps its current span across co_await and
// across hops between the runtime's threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <memory>
#include <utility>

#include "tracing/task_context.hpp"

namespace vorn::tracing {

class TracedExecutor {
 public:
  TracedExecutor(boost::asio::any_io_executor inner, std::shared_ptr<TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskContext>& context() const noexcept { return context_; }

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

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([context = context_, f = std::forward<Function>(f)]() mutable {
      ContextScope scope(context.get());
      std::move(f)();
    });
  }

  friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return a.context_ == b.context_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TracedExecutor& a, const TracedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Property>
  TracedExecutor with(Property p) const {
    return {boost::asio::prefer(inner_, p), context_};
  }

  boost::asio::any_io_executor inner_;
  std::shared_ptr<TaskContext> context_;
};

// The executor for a new task started from here: the runtime beneath `executor` (unwrapped if
// it is already a task's traced executor), with a fresh context seeded with the current span.
inline TracedExecutor executor_for_new_task(const boost::asio::any_io_executor& executor) {
  auto context = std::make_shared<TaskContext>(current_span());
  if (const auto* traced = executor.target<TracedExecutor>()) return {traced->inner(), std::move(context)};
  return {executor, std::move(context)};
}

}  // namespace vorn::tracing
