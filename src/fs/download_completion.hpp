// The shared outcome of one download of a session's backing file: the caller that started it
// publishes the result once, and every caller that joined the download waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/function_ref.hpp"
#include "async/notifier.hpp"

namespace vorn::fs {

// Made fresh for every download and never reused: its identity marks the download that may
// still write into the backing file (the chunk check) and finish it.
class DownloadCompletion {
 public:
  DownloadCompletion() = default;
  DownloadCompletion(const DownloadCompletion&) = delete;
  DownloadCompletion& operator=(const DownloadCompletion&) = delete;

  // 0 for success, else the errno. Waits until the outcome is published; a waiter registers
  // before it looks, so a publication between the look and the wait is never missed.
  boost::asio::awaitable<Errno> wait();
  // `wait` for a caller that joined the download: one that was stopped (at a last close, while
  // the caller was on its way) fails nobody, as one that succeeded; the caller looks at the
  // session again and starts the download anew if it still needs it. Otherwise the errno.
  boost::asio::awaitable<Expected<void, Errno>> join();

  bool done() const { return done_.load(std::memory_order_acquire); }

  // Set by a read that starts the download in a task of its own: nobody awaits its whole body,
  // so once the file's last handle has closed, nothing needs the rest of it.
  void set_background() { background_.store(true, std::memory_order_relaxed); }
  bool background() const { return background_.load(std::memory_order_relaxed); }
  // Asks the download to end: its next chunk is refused and it ends with ECANCELED. A caller that
  // joined it and finds it stopped starts the file's download again.
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // A read's wait for the bytes [offset, end) of the file.
  struct RangeWait {
    RangeWait(std::uint64_t from, std::uint64_t to) : offset(from), end(to) {}
    const std::uint64_t offset;
    const std::uint64_t end;
    async::Notifier arrived;
  };
  struct PendingRange {
    std::shared_ptr<RangeWait> wait;
    // Completes once the download has brought the range, or has ended.
    async::Notifier::Waiter waiter;
  };
  // Registered under the session lock, after a look that found the range missing: the
  // download's next look (under the write lock) cannot come in between.
  PendingRange wait_for_range(std::uint64_t offset, std::uint64_t end);
  // Under the session's write lock, once more bytes are in the file: wakes the reads whose range
  // `arrived` finds complete now, and only those.
  void wake_arrived(FunctionRef<bool(std::uint64_t offset, std::uint64_t end)> arrived);

 private:
  friend void set_result_and_wake(DownloadCompletion& completion, Errno code);

  async::Notifier published_;
  mutable std::mutex mutex_;
  Errno result_ = 0;  // under mutex_; written at most once
  std::atomic<bool> done_{false};
  std::atomic<bool> background_{false};
  std::atomic<bool> stopped_{false};
  std::vector<std::shared_ptr<RangeWait>> range_waits_;  // under mutex_
};

// Publishes `code` (0 or an errno): stores a non-zero code, sets done, then wakes every waiter.
// Called once per download, after the session lock is released.
void set_result_and_wake(DownloadCompletion& completion, Errno code);

}  // namespace vorn::fs
