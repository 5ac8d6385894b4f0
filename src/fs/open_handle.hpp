// Open file handles: one handle number that the kernel (or an internal caller) holds on a file
// session, and the guarded lookup through which an operation counts itself in flight on it.
//
// The handshake with `release`: release removes the handle and sets `closed` under the table's
// write lock, then waits for `in_flight` to reach zero. A lookup raises the count only under the
// table's read lock and only while `closed` is clear, so once release has seen zero no
// operation can start on the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "base/expected.hpp"
#include "async/notifier.hpp"
#include "fs/file_session.hpp"

namespace vorn::fs {

struct FsState;

struct OpenHandle {
  explicit OpenHandle(std::shared_ptr<SessionLock> session, bool unseen_writes = false)
      : session(std::move(session)), unseen_writes(unseen_writes) {}
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;

  // Ends one counted operation; the decrement to zero wakes every waiter of `idle`.
  void end_operation();

  const std::shared_ptr<SessionLock> session;
  // The handle can change the backing file without the core seeing it (unseen_writes.hpp); it
  // counts in the session's `unseen_writers` from its open until its release.
  const bool unseen_writes;
  // Reads, writes, flushes, fsyncs and truncations running through this handle.
  std::atomic<std::uint64_t> in_flight{0};
  // Woken whenever `in_flight` drops to zero; release waits on it.
  async::Notifier idle;
  // What the FUSE front end keeps for the kernel's view of this handle: the passthrough
  // registration of the backing descriptor, or its claim to direct I/O on the inode; any object
  // whose destruction ends it. No core operation reads it; it ends when the last pointer to the
  // handle goes.
  async::AsyncMutex<std::shared_ptr<void>> passthrough_backing;
  // Set once by release after it removed the handle from the table; never cleared.
  std::atomic<bool> closed{false};
};

// One operation counted in flight on a handle; ends it (exactly once) when it goes.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  explicit InFlightGuard(std::shared_ptr<OpenHandle> handle) : handle_(std::move(handle)) {}
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { reset(); }

  const std::shared_ptr<OpenHandle>& handle() const { return handle_; }
  void reset() {
    if (auto handle = std::move(handle_)) handle->end_operation();
  }

 private:
  std::shared_ptr<OpenHandle> handle_;
};

struct CountedHandle {
  std::shared_ptr<SessionLock> session;
  std::uint64_t fh = 0;
  InFlightGuard guard;
};

// Looks `fh` up under the table's read lock and counts one operation in flight on it until the
// returned guard goes. EBADF for a number that is not open (with the warn event "no open handle
// for file handle" {fh}) or for a handle that release is closing.
boost::asio::awaitable<Expected<CountedHandle, Errno>> lookup_open_handle(FsState& state, std::uint64_t fh);

// The session behind `fh`, counting nothing (a plain lookup); EBADF with the same warn event
// when the number is not open. Span "fs:session_for_handle" {fh}.
boost::asio::awaitable<Expected<std::shared_ptr<SessionLock>, Errno>> session_for_handle(FsState& state,
                                                                                         std::uint64_t fh);

}  // namespace vorn::fs
