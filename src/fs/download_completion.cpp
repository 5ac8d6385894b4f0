/*
 * Waiters on one download's outcome: whole-download waiters loop on `published_`, and range waits
 * sit in `range_waits_` under `mutex_` until `wake_arrived` or `set_result_and_wake` notifies and
 * drops them.
 */
#include "fs/download_completion.hpp"

namespace vorn::fs {

boost::asio::awaitable<Errno> DownloadCompletion::wait() {
  for (;;) {
    // Preparing before checking `done()` means a publication in between still completes this
    // waiter; the loop checks again after each wake.
    auto waiter = published_.prepare();
    if (done()) {
      std::lock_guard lock(mutex_);
      co_return result_;
    }
    co_await waiter.wait();
  }
}

boost::asio::awaitable<Expected<void, Errno>> DownloadCompletion::join() {
  const Errno code = co_await wait();
  // A stopped download's error counts as success for joiners.
  if (code != 0 && !stopped()) co_return unexpected(code);
  co_return Expected<void, Errno>{};
}

DownloadCompletion::PendingRange DownloadCompletion::wait_for_range(std::uint64_t offset, std::uint64_t end) {
  auto wait = std::make_shared<RangeWait>(offset, end);
  auto waiter = wait->arrived.prepare();
  std::lock_guard lock(mutex_);
  // Already done: notify now, since publication already emptied the list and would never reach
  // this wait.
  if (done()) {
    wait->arrived.notify_all();
  } else {
    range_waits_.push_back(wait);
  }
  return PendingRange{std::move(wait), std::move(waiter)};
}

void DownloadCompletion::wake_arrived(FunctionRef<bool(std::uint64_t offset, std::uint64_t end)> arrived) {
  std::lock_guard lock(mutex_);
  std::erase_if(range_waits_, [&](const std::shared_ptr<RangeWait>& wait) {
    if (!arrived(wait->offset, wait->end)) return false;
    wait->arrived.notify_all();
    return true;
  });
}

void set_result_and_wake(DownloadCompletion& completion, Errno code) {
  std::vector<std::shared_ptr<DownloadCompletion::RangeWait>> waits;
  {
    std::lock_guard lock(completion.mutex_);
    if (code != 0) completion.result_ = code;
    completion.done_.store(true, std::memory_order_release);
    // Notifying after the lock is released keeps woken waiters off `mutex_`.
    waits.swap(completion.range_waits_);
  }
  completion.published_.notify_all();
  for (const auto& wait : waits) wait->arrived.notify_all();
}

}  // namespace vorn::fs
