// Starting tasks. Every task of the program is started through these functions, never through
// plain boost::asio::co_spawn: they give the task its own TaskContext, seeded with the span
// current where it was started, so the task's spans nest under its starter's and two tasks
// never see each other's current span.
//
// Within a task, run concurrent sub-operations as tasks of their own (tracing::spawn with
// boost::asio::deferred or use_awaitable), not with the awaitable operators or a plain co_spawn
// on the coroutine's executor: those would share one context between coroutines that run at
// the same time. Joining a batch:
//   auto [order, e1, a, e2, b] = co_await make_parallel_group(spawn(ex, part(0), deferred),
//       spawn(ex, part(1), deferred)).async_wait(wait_for_all(), use_awaitable);
//
// Tasks are awaitable<T> on the default executor type. Create long-lived I/O objects (pooled
// connections) on runtime_executor(co_await this_coro::executor), not on the task's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tracing/span.hpp"
#include "tracing/traced_executor.hpp"

namespace vorn::tracing {

namespace detail {

void report_task_exception(std::exception_ptr error) noexcept;

struct NewTask {
  TracedExecutor executor;
  std::shared_ptr<TaskContext> context;
};

// A task started from here: fresh context seeded with `seed` (the current span, unless the task
// is to stand apart), on the runtime beneath `executor`.
inline NewTask new_task(const boost::asio::any_io_executor& executor, const Span& seed = current_span()) {
  auto context = std::make_shared<TaskContext>(seed);
  return {TracedExecutor(runtime_executor(executor), context), std::move(context)};
}

// The task's outermost frame: it owns the context for as long as the task's code runs.
template <class T>
boost::asio::awaitable<T> owning([[maybe_unused]] TaskOwner owner, boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

inline boost::asio::awaitable<void> reporting([[maybe_unused]] TaskOwner owner, boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    report_task_exception(std::current_exception());
  }
}

// A task that runs on its own, seeded with `seed`.
inline void spawn_detached_under(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                                 const Span& seed) {
  auto started = new_task(executor, seed);
  boost::asio::co_spawn(started.executor, reporting(TaskOwner(std::move(started.context)), std::move(task)),
                        [](std::exception_ptr) {});
}

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  bool value = false;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<void> fulfil([[maybe_unused]] TaskOwner owner, boost::asio::awaitable<T> task,
                                    std::shared_ptr<Outcome<T>> outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value = true;
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

}  // namespace detail

// Starts `task` as a new task under the current span; `token` receives its result as with
// co_spawn (a handler of (std::exception_ptr[, T]), use_awaitable, deferred, ...).
template <class T, class CompletionToken>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task, CompletionToken&& token) {
  auto started = detail::new_task(executor);
  return boost::asio::co_spawn(started.executor, detail::owning(TaskOwner(std::move(started.context)), std::move(task)),
                               std::forward<CompletionToken>(token));
}

// Starts `task` as a new task under the current span and lets it run on its own. An exception
// escaping it is recorded as an error event under the span it was started with.
inline void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  detail::spawn_detached_under(executor, std::move(task), current_span());
}

// As spawn_detached, but outside any span: for work that a request starts and that goes on after
// the request is answered, so that the request's spans end with the request. The task's own
// spans are roots of their own traces.
inline void spawn_detached_apart(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  detail::spawn_detached_under(executor, std::move(task), Span{});
}

// Runs `task` on the runtime under the calling thread's current span and waits until the task
// is over (its frames gone, its spans released); returns its result or rethrows its exception.
// For threads outside the runtime (FUSE workers, main): calling it from a runtime thread can
// deadlock. Throws std::runtime_error if the runtime drops the task unfinished (shut down).
template <class T>
T run_blocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    auto started = detail::new_task(executor);
    started.context->set_on_finished([finished] { finished->set_value(); });
    boost::asio::co_spawn(started.executor, detail::fulfil(TaskOwner(std::move(started.context)), std::move(task), outcome),
                          [](std::exception_ptr) {});
  }
  done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throw std::runtime_error("the runtime stopped before the task finished");
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Runs `task` to completion on the calling thread (a FUSE worker) under its current span: the
// task's steps run here, and what it awaits from the runtime (a lock that a task releases)
// resumes it here, so an operation that needs nothing from the network costs no hop between
// threads. Only for operations that start no I/O and spawn nothing: objects created on its
// executor end with the call. Never call it from a runtime thread. Returns the task's result or
// rethrows its exception.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context here(1);
  auto outcome = std::make_shared<detail::Outcome<T>>();
  {
    auto started = detail::new_task(here.get_executor());
    boost::asio::co_spawn(started.executor, detail::fulfil(TaskOwner(std::move(started.context)), std::move(task), outcome),
                          [](std::exception_ptr) {});
  }
  here.run();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throw std::runtime_error("the task stopped before it finished");
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Runs `task` with `span` entered for its whole duration, across its suspensions:
//   co_await tracing::in_span(tracing::span("network:plinth.get_subtree"), get_subtree(path));
template <class T>
boost::asio::awaitable<T> in_span(Span span, boost::asio::awaitable<T> task) {
  auto entered = span.enter();
  co_return co_await std::move(task);
}

}  // namespace vorn::tracing
