// A multi-thread runtime for tests: an io_context run by a few threads, and a way to run one
// coroutine to completion from the test's thread.
#pragma once

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tracing/spawn.hpp"

namespace vorn::testing {

class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return tracing::run_blocking(executor(), std::move(task));
  }

  // Runs `task(i)` for i in [0, n) as n concurrent tasks and waits until all have finished.
  template <class F>
  void run_tasks(int n, F task) {
    std::latch done(n);
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(
          io_,
          [&task, &done, i]() -> boost::asio::awaitable<void> {
            co_await task(i);
            done.count_down();
          },
          boost::asio::detached);
    }
    done.wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::testing
