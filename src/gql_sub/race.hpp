// Racing a piece of work against the stop signal, each as a task of its own (so each keeps its
// own current span). The loser is cancelled and awaited before the race returns.
#pragma once

#include <exception>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tracing/spawn.hpp"

namespace vorn::gql_sub::detail {

// The work's result, or nothing when `stop` finished first. When both are ready at once the
// coin decides, so neither side has priority.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work,
                                                        boost::asio::awaitable<void> stop, std::mt19937& coin) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  auto work_task = tracing::spawn(executor, std::move(work), boost::asio::deferred);
  auto stop_task = tracing::spawn(executor, std::move(stop), boost::asio::deferred);
  if (std::bernoulli_distribution(0.5)(coin)) {
    auto [order, work_error, value, stop_error] =
        co_await ex::make_parallel_group(std::move(work_task), std::move(stop_task))
            .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] != 0) co_return std::nullopt;
    if (work_error) std::rethrow_exception(work_error);
    co_return std::optional<T>(std::move(value));
  }
  auto [order, stop_error, work_error, value] =
      co_await ex::make_parallel_group(std::move(stop_task), std::move(work_task))
          .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] != 1) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace vorn::gql_sub::detail
