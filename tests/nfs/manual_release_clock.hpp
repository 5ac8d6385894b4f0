// A release scheduler whose clock moves only when the test says so: releases fall due as the
// test advances it, and the test runs them.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "nfs/release_scheduler.hpp"

namespace vorn::nfs::testing {

class ManualReleaseClock final : public ReleaseScheduler {
 public:
  void schedule(boost::asio::any_io_executor, std::chrono::milliseconds delay,
                boost::asio::awaitable<void> release) override {
    std::lock_guard lock(mutex_);
    ++scheduled_;
    pending_.push_back(Pending{now_ + delay, std::move(release)});
  }

  // Moves the clock on by `by` and hands over the releases due by then.
  std::vector<boost::asio::awaitable<void>> advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::vector<boost::asio::awaitable<void>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due <= now_) {
        due.push_back(std::move(it->release));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

  std::size_t scheduled() const {
    std::lock_guard lock(mutex_);
    return scheduled_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::chrono::milliseconds due;
    boost::asio::awaitable<void> release;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::vector<Pending> pending_;
  std::size_t scheduled_ = 0;
};

}  // namespace vorn::nfs::testing
