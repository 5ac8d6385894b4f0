// run_blocking: lets a thread outside the runtime (a FUSE worker) wait for a coroutine.
//
// Spawns the task on `executor` and blocks the calling thread until it completes, returning its
// result; an exception escaping the task is rethrown here. Never call it from a runtime thread:
// that thread would block while the task may need it (with every runtime thread blocked so,
// the process deadlocks). Generic over the executor so that wrapped executors (tracing) pass.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vorn::async {

namespace detail {

// Holds the promise by shared pointer: the waiting thread may return (and destroy its future)
// while set_value is still unwinding on the runtime thread.
template <class T, class AwaitableExecutor>
boost::asio::awaitable<void, AwaitableExecutor> fulfil(boost::asio::awaitable<T, AwaitableExecutor> task,
                                                       std::shared_ptr<std::promise<T>> promise) {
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

template <class Executor, class T, class AwaitableExecutor>
T run_blocking(const Executor& executor, boost::asio::awaitable<T, AwaitableExecutor> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  boost::asio::co_spawn(executor, detail::fulfil(std::move(task), std::move(promise)), boost::asio::detached);
  return result.get();
}

}  // namespace vorn::async
