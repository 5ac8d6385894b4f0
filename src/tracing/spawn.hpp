// Starting tasks. Every task of the program is started through these functions, never through
// plain boost::asio::co_spawn: they give the task its own TaskContext, seeded with the span
// current where it was started, so the task's spans nest under its starter's and two tasks
// never see each other's current span.
//
// Within a task, run concurrent sub-operations as tasks of their own (tracing::spawn with
// boost::asio::deferred or use_awaitable), not with the awaitable operators or a plain co_spawn
// on the coroutine's executor: those would share one context between coroutines that run at
// the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "tracing/span.hpp"
#include "tracing/traced_executor.hpp"

namespace vorn::tracing {

namespace detail {

void report_task_exception(std::exception_ptr error) noexcept;

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

}  // namespace detail

// Starts `task` as a new task under the current span; `token` receives its result as with
// co_spawn (a handler of (std::exception_ptr[, T]), use_awaitable, deferred, ...).
template <class T, class CompletionToken>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task, CompletionToken&& token) {
  return boost::asio::co_spawn(executor_for_new_task(executor), std::move(task),
                               std::forward<CompletionToken>(token));
}

// Starts `task` as a new task under the current span and lets it run on its own. An exception
// escaping it is recorded as an error event.
inline void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor_for_new_task(executor), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_task_exception(error);
  });
}

// Runs `task` on the runtime under the calling thread's current span and waits for its result
// (an exception it throws is rethrown here). For threads outside the runtime (FUSE workers,
// main); calling it from a runtime thread can deadlock.
template <class T>
T run_blocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  boost::asio::co_spawn(executor_for_new_task(executor), detail::fulfil(std::move(task), promise),
                        [](std::exception_ptr) {});
  return result.get();
}

// Runs `task` with `span` entered for its whole duration, across its suspensions:
//   co_await tracing::in_span(tracing::span("network:plinth.get_subtree"), get_subtree(path));
template <class T>
boost::asio::awaitable<T> in_span(Span span, boost::asio::awaitable<T> task) {
  auto entered = span.enter();
  co_return co_await std::move(task);
}

}  // namespace vorn::tracing
