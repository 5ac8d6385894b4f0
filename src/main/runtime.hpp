// The asynchronous runtime: one io_context run by one thread per processor. Shutting it down
// drops every pending task at its next suspension point and waits for the threads to end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/expected.hpp"

namespace vorn::main {

class Runtime {
 public:
  // Starts the context and its threads; a thread that cannot be created (the process's thread
  // limit, memory) gives the reason, after the threads already started are stopped again.
  static Expected<std::unique_ptr<Runtime>, std::string> start(unsigned threads);
  ~Runtime();  // shuts down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::io_context& context() { return *io_; }

  // Stops every thread and destroys the tasks still pending; no new task starts afterwards.
  void shutdown();

 private:
  Runtime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::main
