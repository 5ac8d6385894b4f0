// Helpers for the async tests, which step single-threaded contexts by hand for exact orderings
// (the threaded runtime is tests/support's).
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::async::testing {

// Starts `f` (a coroutine-returning callable kept alive by co_spawn) on `ex`.
template <class ExecutorOrContext, class F>
void start(ExecutorOrContext&& ex, F f) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::move(f), boost::asio::detached);
}

// Lets the other tasks of the context run before this one continues.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace vorn::async::testing
