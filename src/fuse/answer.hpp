// How the adapter answers the kernel from the core's result, and the tasks of its spawned
// dispatch. An errno goes to the kernel unchanged; a value goes in its reply's success form.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/operations.hpp"
#include "fuse/session/reply.hpp"

namespace vorn::fuse {

// A directory handle that opendir made. The open carries no flags: the kernel keeps no listing
// of its own, so every listing comes to the adapter.
struct OpenedDir {
  std::uint64_t fh = 0;
};

// The success form of each reply.
void succeed(fuse_session::ReplyEntry& reply, const fs::NodeAttr& attr);
void succeed(fuse_session::ReplyAttr& reply, const fs::NodeAttr& attr);
void succeed(fuse_session::ReplyOpen& reply, const OpenedDir& dir);
void succeed(fuse_session::ReplyData& reply, const std::vector<char>& bytes);
void succeed(fuse_session::ReplyWrite& reply, std::uint32_t written);

// Answers `reply` with `result`. A reply of an operation without a value (ReplyEmpty,
// ReplyDirectory) answers success with `ok`.
template <class Reply, class T>
void answer(Reply& reply, const Expected<T, Errno>& result) {
  if (!result) return reply.error(result.error());
  if constexpr (std::is_void_v<T>) {
    reply.ok();
  } else {
    succeed(reply, *result);
  }
}

// The task of a callback that awaits one operation of the core and answers with its result.
// Holds the state for as long as the operation runs.
template <class Reply, class T>
boost::asio::awaitable<void> answer_with([[maybe_unused]] std::shared_ptr<fs::FsState> state,
                                         boost::asio::awaitable<Expected<T, Errno>> operation, Reply reply) {
  auto result = co_await std::move(operation);
  answer(reply, result);
}

// Makes `reply` interruptible by its caller's death once the core has to wait on the metadata
// service. A cached answer registers nothing; a lost one only drops work that changes nothing.
class InterruptibleOnWait {
 public:
  InterruptibleOnWait(fuse_session::ReplyBase& reply, std::uint32_t caller) : reply_(reply), caller_(caller) {}
  void operator()() const { reply_.allow_interrupt(caller_); }

 private:
  fuse_session::ReplyBase& reply_;
  std::uint32_t caller_;
};

// The task of a callback that awaits one read-only operation of the core, interruptible while it
// waits on the service: `operation` is called with the core's state and the wait notice.
template <class Reply, class Operation>
boost::asio::awaitable<void> answer_interruptible(std::shared_ptr<fs::FsState> state, std::uint32_t caller,
                                                  Operation operation, Reply reply) {
  const InterruptibleOnWait on_wait(reply, caller);
  auto result = co_await operation(*state, fs::OnRemoteWait(on_wait));
  answer(reply, result);
}

// The same for an operation on a handle that the worker counted in flight: `operation` is given
// the handle inside the task, and the count ends only after the answer, so a release waiting for
// it answers after this request.
template <class Reply, class Operation>
boost::asio::awaitable<void> answer_counted(std::shared_ptr<fs::FsState> state, fs::CountedHandle handle,
                                            Operation operation, Reply reply) {
  auto result = co_await operation(*state, handle);
  answer(reply, result);
  handle.guard.reset();
}

}  // namespace vorn::fuse
