/*
 * Implements the lock's state changes under one mutex. The try paths refuse whenever anyone is
 * queued, `acquire_or_enqueue` either grants a node or appends it, and each release hands the lock
 * to the queue front through `grant_waiters`. Granted nodes gather in a local list and complete
 * only after the mutex is dropped.
 */
#include "async/detail/rw_lock_core.hpp"

#include <cassert>

namespace vorn::async::detail {

bool RwLockCore::try_lock_shared() {
  std::lock_guard lk(mutex_);
  // Refusing while anyone waits keeps a later reader from overtaking a queued writer.
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_lock() {
  std::lock_guard lk(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

void RwLockCore::unlock_shared() {
  WaitList granted;
  {
    std::lock_guard lk(mutex_);
    assert(readers_ > 0 && !writer_);
    // Only the last reader leaving can let the front writer in.
    if (--readers_ == 0) grant_waiters(granted);
  }
  granted.complete_all({});
}

void RwLockCore::unlock() {
  WaitList granted;
  {
    std::lock_guard lk(mutex_);
    assert(writer_ && readers_ == 0);
    writer_ = false;
    grant_waiters(granted);
  }
  granted.complete_all({});
}

void RwLockCore::acquire_or_enqueue(WaitNode* node) {
  bool now = false;
  {
    std::lock_guard lk(mutex_);
    if (waiters_.empty() && !writer_ && (node->kind == kReader || readers_ == 0)) {
      (node->kind == kReader ? void(++readers_) : void(writer_ = true));
      now = true;
    } else {
      waiters_.push_back(node);
    }
  }
  if (now) node->complete({});
}

void RwLockCore::grant_waiters(WaitList& granted) {
  if (writer_) return;
  // Example: with queue R,R,W,R the loop grants both readers, then stops at W because `readers_`
  // is 2, and the last R stays queued.
  while (WaitNode* front = waiters_.front()) {
    if (front->kind == kWriter) {
      if (readers_ != 0) return;
      writer_ = true;
      granted.push_back(waiters_.pop_front());
      return;
    }
    ++readers_;
    granted.push_back(waiters_.pop_front());
  }
}

}  // namespace vorn::async::detail
