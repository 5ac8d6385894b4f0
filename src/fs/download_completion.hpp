// The shared outcome of one download of a session's backing file: the caller that started it
// publishes the result once, and every caller that joined the download waits for it.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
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

  bool done() const { return done_.load(std::memory_order_acquire); }

  // Taken before looking at the backing file, so nothing in between is missed: completes once
  // the download has put more bytes into the file, or has ended.
  async::Notifier::Waiter next_change() { return published_.prepare(); }
  // Wakes the waiters of `next_change`: more bytes are in the file.
  void note_progress() { published_.notify_all(); }

 private:
  friend void set_result_and_wake(DownloadCompletion& completion, Errno code);

  async::Notifier published_;
  mutable std::mutex mutex_;
  Errno result_ = 0;  // under mutex_; written at most once
  std::atomic<bool> done_{false};
};

// Publishes `code` (0 or an errno): stores a non-zero code, sets done, then wakes every waiter.
// Called once per download, after the session lock is released.
void set_result_and_wake(DownloadCompletion& completion, Errno code);

}  // namespace vorn::fs
