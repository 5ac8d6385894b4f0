// spawn_detached: starts a task that nobody awaits.
//
// An exception escaping the task ends that task only: it is handed to `on_error` (if given)
// and never rethrown into io_context::run, which would take a runtime thread down with it.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vorn::async {

template <class Executor, class AwaitableExecutor, class OnError>
void spawn_detached(const Executor& executor, boost::asio::awaitable<void, AwaitableExecutor> task,
                    OnError on_error) {
  boost::asio::co_spawn(executor, std::move(task), [on_error = std::move(on_error)](std::exception_ptr e) mutable {
    if (!e) return;
    try {
      on_error(e);
    } catch (...) {
      // A failing error callback must not escape into the runtime either.
    }
  });
}

template <class Executor, class AwaitableExecutor>
void spawn_detached(const Executor& executor, boost::asio::awaitable<void, AwaitableExecutor> task) {
  spawn_detached(executor, std::move(task), [](std::exception_ptr) {});
}

}  // namespace vorn::async
