// Runtimes for the async tests: the program's shape (one io_context, several threads) for
// concurrency, and a hand-stepped single-threaded context for exact orderings.
#pragma once

#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run_blocking.hpp"

namespace vorn::async::testing {

class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads = 4) : work_(boost::asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~ThreadedRuntime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Runs `task(i)` for i in [0, n) as n concurrent tasks and waits until all have finished.
  template <class F>
  void run_tasks(int n, F task) {
    std::latch done(n);
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(
          ctx_,
          [&task, &done, i]() -> boost::asio::awaitable<void> {
            co_await task(i);
            done.count_down();
          },
          boost::asio::detached);
    }
    done.wait();
  }

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `make()` (a coroutine factory whose captures must outlive the call) to completion.
  template <class F>
  auto run(F make) {
    return run_blocking(ctx_.get_executor(), make());
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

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
