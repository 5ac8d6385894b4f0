/*
 * Owns an io_context, a work guard and the threads that run it; start builds all three and
 * shutdown undoes them in reverse.
 */
#include "main/runtime.hpp"

#include <string>
#include <system_error>

#include "tracing/span.hpp"

namespace vorn::main {

Runtime::Runtime() = default;

Expected<std::unique_ptr<Runtime>, std::string> Runtime::start(unsigned threads) {
  // new rather than make_unique, since the constructor is private.
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    // The guard keeps run() from returning while the queue is empty.
    runtime->work_.emplace(boost::asio::make_work_guard(*runtime->io_));
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.emplace_back([io = runtime->io_.get()] {
        tracing::name_current_thread("vorn-runtime");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    // threads_.size() + 1 names the failing thread: with two started, the third fails as "thread 3
    // of N".
    std::string reason = "failed to start runtime thread " + std::to_string(runtime->threads_.size() + 1) + " of " +
                         std::to_string(threads) + ": " + e.code().message();
    runtime->shutdown();
    return unexpected(std::move(reason));
  } catch (const std::exception& e) {
    runtime->shutdown();
    return unexpected(std::string("failed to build the runtime: ") + e.what());
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // A second call, including the destructor's after an explicit shutdown, finds io_ null and does
  // nothing.
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Destroying the context destroys the suspended coroutine frames of the dropped tasks.
  io_.reset();
}

}  // namespace vorn::main
