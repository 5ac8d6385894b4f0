#include "fs/download_completion.hpp"

namespace vorn::fs {

boost::asio::awaitable<Errno> DownloadCompletion::wait() {
  for (;;) {
    auto waiter = published_.prepare();
    if (done()) {
      std::lock_guard lock(mutex_);
      co_return result_;
    }
    co_await waiter.wait();
  }
}

void set_result_and_wake(DownloadCompletion& completion, Errno code) {
  if (code != 0) {
    std::lock_guard lock(completion.mutex_);
    completion.result_ = code;
  }
  completion.done_.store(true, std::memory_order_release);
  completion.published_.notify_all();
}

}  // namespace vorn::fs
