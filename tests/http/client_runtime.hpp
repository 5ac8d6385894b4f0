// A multi-thread runtime for driving the client from a test body.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn::http::testing {

class ClientRuntime {
 public:
  explicit ClientRuntime(int threads = 2) : work_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~ClientRuntime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::http::testing
