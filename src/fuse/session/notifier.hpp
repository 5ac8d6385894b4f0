// Kernel cache invalidations (entries and inodes), sent from a thread of their own: to process an
// entry notification the kernel takes the directory's lock, which a request of ours may hold
// while it waits for its reply, so a worker or runtime thread must never write them. Queue a
// notification after sending the reply that made it necessary.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace vorn::fuse_session {

class Connection;
class NotifyQueue;

// Result of one notification. A name or inode the kernel had not cached counts as success.
using NotifyResult = std::future<Expected<void, Errno>>;

class Notifier {
 public:
  // A notifier of no session: every notification fails with ENODEV.
  Notifier() = default;
  explicit Notifier(std::shared_ptr<NotifyQueue> queue) : queue_(std::move(queue)) {}

  // Forget the cached entry `name` in directory `parent`.
  NotifyResult inval_entry(uint64_t parent, std::string name) const;
  // Forget the attributes of `ino` and its cached pages from `offset` on (`length` 0: all).
  // A negative offset keeps the pages and drops only the attributes.
  NotifyResult inval_inode(uint64_t ino, int64_t offset = 0, int64_t length = 0) const;

 private:
  std::shared_ptr<NotifyQueue> queue_;
};

// The queue and its thread; owned by the session, stopped when the session ends (queued
// notifications then fail with ENODEV).
class NotifyQueue {
 public:
  explicit NotifyQueue(std::shared_ptr<Connection> connection);
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;
  ~NotifyQueue();

  NotifyResult push(int32_t code, std::string body);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fuse_session
