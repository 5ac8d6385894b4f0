// Racing a piece of work against the stop signal, each as a task of its own (so each keeps its
// own current span). The loser is cancelled and awaited before the race returns.
//
// Everything that can deliver a cancellation runs on one strand: the two tasks, and the group
// that joins them. A winner's completion cancels the loser from there, and so does the group's
// launch when a task finished before the launch returned; cancellation slots are not safe to use
// from two threads at once, so a launch on the caller's own thread could lose the cancellation
// while the loser ran, and the race would never end. Neither task may finish before both have
// started: a cancellation that reaches a spawned coroutine before its first step escapes Asio's
// co_spawn (Boost 1.81) and ends the process.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notifier.hpp"
#include "tracing/spawn.hpp"
#include "tracing/traced_executor.hpp"

namespace vorn::gql_sub::detail {

// Holds each of the two contenders until both are running.
struct StartLine {
  async::Notifier both_started;
  std::atomic<int> arrived{0};
};

template <class T>
boost::asio::awaitable<T> after_start_line(std::shared_ptr<StartLine> line, boost::asio::awaitable<T> task) {
  auto w = line->both_started.prepare();
  if (line->arrived.fetch_add(1) == 1) {
    line->both_started.notify_all();
  } else {
    co_await w.wait();
  }
  co_return co_await std::move(task);
}

// Runs on the strand that both tasks run on; `work_first` orders them in the group.
template <class T>
boost::asio::awaitable<std::optional<T>> race_on_strand(boost::asio::awaitable<T> work,
                                                        boost::asio::awaitable<void> stop, bool work_first) {
  namespace ex = boost::asio::experimental;
  const boost::asio::any_io_executor executor = tracing::runtime_executor(co_await boost::asio::this_coro::executor);
  auto line = std::make_shared<StartLine>();
  auto work_task = tracing::spawn(executor, after_start_line(line, std::move(work)), boost::asio::deferred);
  auto stop_task = tracing::spawn(executor, after_start_line(line, std::move(stop)), boost::asio::deferred);
  if (work_first) {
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

// The work's result, or nothing when `stop` finished first. When both are ready at once the
// coin decides, so neither side has priority.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work,
                                                        boost::asio::awaitable<void> stop, std::mt19937& coin) {
  const bool work_first = std::bernoulli_distribution(0.5)(coin);
  const boost::asio::any_io_executor strand =
      boost::asio::make_strand(tracing::runtime_executor(co_await boost::asio::this_coro::executor));
  co_return co_await tracing::spawn(strand, race_on_strand(std::move(work), std::move(stop), work_first),
                                    boost::asio::use_awaitable);
}

}  // namespace vorn::gql_sub::detail
