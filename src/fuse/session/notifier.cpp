/*
 * Sends invalidation notices to the kernel over a connection, one at a time, from a single
 * background thread. Notifier packs each notice into a header-less body and pushes it to
 * NotifyQueue. The queue thread adds the out header, writes it, and fulfils the future returned by
 * push. stop marks the queue stopping, takes the jobs still queued and joins the thread, then
 * fails those jobs with ENODEV, so every future returned is completed.
 */
#include "fuse/session/notifier.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "fuse/session/abi.hpp"
#include "fuse/session/channel.hpp"

namespace vorn::fuse_session {
namespace {

struct Job {
  int32_t code = 0;
  std::string body;
  std::promise<Expected<void, Errno>> done;
};

// Gives an already-completed future, used when a notice cannot be queued at all.
NotifyResult failed(Errno e) {
  std::promise<Expected<void, Errno>> p;
  p.set_value(unexpected(e));
  return p.get_future();
}

}  // namespace

struct NotifyQueue::Impl {
  std::shared_ptr<Connection> connection;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Returning with jobs left is fine: stop has already taken them and completes them itself.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Unique 0 marks a notification; the error field carries the notify code.
      abi::OutHeader h{static_cast<uint32_t>(sizeof(abi::OutHeader) + job.body.size()), job.code, 0};
      const iovec parts[] = {{&h, sizeof(h)}, {job.body.data(), job.body.size()}};
      auto r = connection->write(parts);
      // ENOENT: the kernel had nothing cached under that name or inode.
      if (!r && r.error() == ENOENT) r = {};
      job.done.set_value(r);
    }
  }
};

NotifyQueue::NotifyQueue(std::shared_ptr<Connection> connection) : impl_(std::make_unique<Impl>()) {
  impl_->connection = std::move(connection);
  // The thread holds a raw Impl pointer; the destructor stops and joins it before impl_ is
  // destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

NotifyQueue::~NotifyQueue() { stop(); }

NotifyResult NotifyQueue::push(int32_t code, std::string body) {
  Job job;
  job.code = code;
  job.body = std::move(body);
  NotifyResult result = job.done.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    // Once stopping, a push gets ENODEV and its job is discarded.
    if (impl_->stopping) return failed(ENODEV);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_one();
  return result;
}

void NotifyQueue::stop() {
  std::deque<Job> left;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    left.swap(impl_->jobs);
  }
  impl_->wake.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Completed after the join, so the loop and this code never set the same promise.
  for (Job& job : left) job.done.set_value(unexpected(ENODEV));
}

NotifyResult Notifier::inval_entry(uint64_t parent, std::string name) const {
  if (!queue_) return failed(ENODEV);
  // The length excludes the NUL appended below.
  abi::NotifyInvalEntryOut out{parent, static_cast<uint32_t>(name.size()), 0};
  std::string body(sizeof(out), '\0');
  std::memcpy(body.data(), &out, sizeof(out));
  body += name;
  body.push_back('\0');  // the kernel expects the name NUL-terminated
  return queue_->push(static_cast<int32_t>(abi::NotifyCode::inval_entry), std::move(body));
}

NotifyResult Notifier::inval_inode(uint64_t ino, int64_t offset, int64_t length) const {
  if (!queue_) return failed(ENODEV);
  abi::NotifyInvalInodeOut out{ino, offset, length};
  std::string body(sizeof(out), '\0');
  std::memcpy(body.data(), &out, sizeof(out));
  return queue_->push(static_cast<int32_t>(abi::NotifyCode::inval_inode), std::move(body));
}

}  // namespace vorn::fuse_session
