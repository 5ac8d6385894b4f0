// Open file handles: one handle number that a front end (or an internal caller) holds on a file
// session. The guarded lookup through which an operation counts itself in flight on a handle is
// `lookup_open_handle` of operations.hpp.
//
// The handshake with `release`: release removes the handle and sets `closed` under the table's
// write lock, then waits for `in_flight` to reach zero. A lookup raises the count only under the
// table's read lock and only while `closed` is clear, so once release has seen zero no
// operation can start on the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "async/notifier.hpp"
#include "fs/file_session.hpp"
#include "fs/operations.hpp"

namespace vorn::fs {

struct OpenHandle {
  OpenHandle(std::shared_ptr<SessionLock> session, Ino ino, bool unseen_writes = false, bool readable = true)
      : session(std::move(session)), ino(ino), unseen_writes(unseen_writes), readable(readable) {}
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;

  // Ends one counted operation; the decrement to zero wakes every waiter of `idle`.
  void end_operation();

  const std::shared_ptr<SessionLock> session;
  // The inode the file was opened through: the kernel's inode of this open file.
  const Ino ino;
  // The handle can change the backing file without the core seeing it (unseen_writes.hpp); it
  // counts in the session's `unseen_writers` from its open until its release.
  const bool unseen_writes;
  // Opened for reading: it counts in the session's `readable_handles` from its open until its
  // release.
  const bool readable;
  // Reads, writes, flushes, fsyncs and truncations running through this handle.
  std::atomic<std::uint64_t> in_flight{0};
  // Those counted since the open, ended or not: whether the handle is still used.
  std::atomic<std::uint64_t> uses{0};
  // Woken whenever `in_flight` drops to zero; release waits on it.
  async::Notifier idle;
  // Set once by release after it removed the handle from the table; never cleared.
  std::atomic<bool> closed{false};
};

// The handle record of `fh`, counting nothing (a plain lookup); EBADF with the warn event "no
// open handle for file handle" {fh} when the number is not open. Span "fs:session_for_handle" {fh}.
boost::asio::awaitable<Expected<std::shared_ptr<OpenHandle>, Errno>> handle_for(FsState& state, std::uint64_t fh);

// A handle still open on the file opened through inode `ino`, if any.
boost::asio::awaitable<std::optional<std::uint64_t>> handle_open_on(FsState& state, Ino ino);

// The session of `handle_for`.
boost::asio::awaitable<Expected<std::shared_ptr<SessionLock>, Errno>> session_for_handle(FsState& state,
                                                                                         std::uint64_t fh);

}  // namespace vorn::fs
