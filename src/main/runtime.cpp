#include "main/runtime.hpp"

#include "tracing/span.hpp"

namespace vorn::main {

Runtime::Runtime(unsigned threads) : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))) {
  work_.emplace(boost::asio::make_work_guard(*io_));
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      tracing::name_current_thread("vorn-runtime");
      io_->run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Destroying the context destroys the suspended coroutine frames of the dropped tasks.
  io_.reset();
}

}  // namespace vorn::main
