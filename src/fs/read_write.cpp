/*
 * Serves reads and writes of an open file's session from its local backing file. A read first
 * tries its range under the session's read lock. When the range has not all arrived, it releases
 * the lock and waits through `await_local_range` for that range alone, then `pread`s into a buffer
 * taken from `ReadBufferPool`, which `give_back_read_buffer` returns later. The `try_read`
 * overloads never wait: they go ahead only when the read lock is free and the range is local, and
 * one of them can hand the descriptor to a sender instead of copying. A write runs at once under a
 * free write lock in `try_write`, or comes back as a `PendingWrite` that `finish_write` completes
 * after waiting; `write` chains the two.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "fs/backing_completion.hpp"
#include "fs/backing_file.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "base/os_error.hpp"
#include "fs/operations.hpp"
#include "tracing/debug_text.hpp"
#include "fs/sessions.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

using tracing::kDefaultTarget;
using tracing::Level;

// The ceiling used to reject an offset + size that would wrap.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// One positional read; no retry and no loop: a short count is the answer. The buffer may hold
// an earlier read's bytes: cutting it to the count leaves only this read's.
Expected<std::vector<char>, int> read_at(ReadBufferPool& buffers, int fd, std::uint64_t offset, std::uint32_t size) {
  // The buffer has exactly `size` bytes, so `pread` may fill all of it.
  std::vector<char> buffer = buffers.take(size);
  const ssize_t got = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
  if (got < 0) {
    const int error = errno;
    // On failure the buffer goes back to the pool, which keeps it only if it is one of its own.
    buffers.give(std::move(buffer));
    return unexpected(error);
  }
  // A short count trims the buffer. For example, 1 MiB asked with 300 bytes left gives 300, and a
  // read at or past the end gives an empty buffer.
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

void report_read_session(std::uint64_t fh, const FileSession& s) {
  tracing::event(Level::Info, kDefaultTarget, "read session",
                 {{"sid", fh},
                  {"path", s.path},
                  {"node_id", s.node_id},
                  {"version", tracing::debug_optional_text(s.version)},
                  {"file_size", s.attr.size},
                  {"dirty", s.dirty},
                  {"downloaded", s.backing && s.backing->complete}});
}

// The read of a range that the backing file holds, under the session's read lock.
Expected<std::vector<char>, Errno> read_present(ReadBufferPool& buffers, std::uint64_t fh, const FileSession& s,
                                                std::uint64_t offset, std::uint32_t size) {
  // Called only once `range_arrived` holds under the session's read lock.
  auto bytes = read_at(buffers, s.backing->fd.get(), offset, size);
  if (!bytes) {
    const std::string text = os_error_text(bytes.error());
    tracing::event(Level::Error, kDefaultTarget, "cached backing file read failed", {{"error", text}, {"path", s.path}});
    tracing::print_operator_line("failed to read from completed backing file path=" + s.path +
                                 " offset=" + std::to_string(offset) + " size=" + std::to_string(size) + ": " + text);
    return unexpected(to_errno(bytes.error()));
  }
  tracing::event(Level::Info, kDefaultTarget, "read complete from cached backing file",
                 {{"sid", fh}, {"bytes_read", bytes->size()}});
  return std::move(*bytes);
}

// The session's read lock, when it is free and the backing file holds the range.
std::optional<SessionReadGuard> try_hold_local_range(const CountedHandle& handle, std::uint64_t offset,
                                                     std::uint32_t size) {
  // Same overflow test as `read`; an overflowing range is simply not tried here.
  if (size > kMaxU64 - offset) return std::nullopt;
  // Does not wait: a lock that is held gives nullopt.
  auto guard = handle.session->try_read();
  if (!guard || !range_arrived(**guard, offset, offset + size)) return std::nullopt;
  return guard;
}

tracing::Span read_span(Ino ino, std::uint64_t fh) {
  // Offset and size are left empty in the span.
  return tracing::span("fs:read", {{"ino", ino}, {"fh", fh}, {"offset", tracing::empty}, {"size", tracing::empty}});
}

// The write itself, under the session's write lock.
Expected<std::uint32_t, Errno> write_locked(SessionLock& lock, FileSession& s, std::int64_t offset,
                                            std::span<const char> data, bool at_end) {
  // Any error from getting the backing file is returned as it is.
  auto fd = create_backing_file(s);
  if (!fd) return unexpected(fd.error());
  // The kernel's offset is the end it knows, right while every handle goes through one inode;
  // it is the offset asked for when the write opts out of appending (RWF_NOAPPEND).
  if (at_end && lock.status.several_inodes.load(std::memory_order_acquire)) {
    auto meta = read_file_meta(*fd);
    if (!meta) return unexpected(meta.error());
    // As a handle's attributes give it: a copy not yet complete may lack the remote tail.
    const std::uint64_t end =
        s.backing->complete ? meta->stx_size : std::max<std::uint64_t>(meta->stx_size, s.attr.size);
    // The end must fit a signed file offset.
    if (end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return unexpected(EFBIG);
    offset = static_cast<std::int64_t>(end);
  }
  const ssize_t n = ::pwrite(*fd, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return unexpected(to_errno(errno));
  const auto written = static_cast<std::uint64_t>(n);
  if (written > 0) {
    const auto start = static_cast<std::uint64_t>(offset);
    if (written > kMaxU64 - start) return unexpected(EIO);
    // The written range feeds `range_arrived` for later reads and marks what the next flush sends.
    s.written.insert(start, start + written);
    s.dirty = true;
    // Reads waiting for the running download may find their range complete now.
    if (s.backing->active_download) {
      s.backing->active_download->wake_arrived(
          [&](std::uint64_t from, std::uint64_t to) { return range_arrived(s, from, to); });
    }
    // The published local size only grows. For example, a local size of 100 and 50 bytes written
    // at 200 give 250.
    const std::uint64_t local = std::max(lock.status.local_size.load(std::memory_order_relaxed), start + written);
    publish_status(lock, s, local);
  }
  // The reply carries a 32-bit count.
  if (written > std::numeric_limits<std::uint32_t>::max()) return unexpected(EIO);
  return static_cast<std::uint32_t>(written);
}

}  // namespace

boost::asio::awaitable<Expected<std::vector<char>, Errno>> read(FsState& state, Ino ino,
                                                                const CountedHandle& handle, std::uint64_t offset,
                                                                std::uint32_t size) {
  const std::uint64_t fh = handle.fh;
  auto span = read_span(ino, fh);
  auto entered = span.enter();

  const std::shared_ptr<SessionLock>& session = handle.session;
  // Checked before any lock is taken; an overflowing range fails with EIO.
  if (size > kMaxU64 - offset) co_return unexpected(EIO);
  const std::uint64_t end = offset + size;

  {
    // The guard's scope ends before the download wait, so other readers, writers and the download
    // can take the lock.
    auto guard = co_await session->read();
    const FileSession& s = *guard;
    report_read_session(fh, s);
    // Answered while still holding the read lock.
    if (range_arrived(s, offset, end)) co_return read_present(state.read_buffers, fh, s, offset, size);
  }

  tracing::event(Level::Info, kDefaultTarget, "read needs backing download", {{"sid", fh}});
  // Only this read's range is waited for; the rest of the body goes on arriving meanwhile.
  auto arrived = co_await await_local_range(state, session, offset, end);
  // On success this holds the session with the range present.
  if (!arrived) co_return unexpected(arrived.error());
  const FileSession& s = **arrived;
  // A session without a backing file cannot be read, so EIO.
  if (!s.backing) co_return unexpected(EIO);
  auto bytes = read_at(state.read_buffers, s.backing->fd.get(), offset, size);
  if (!bytes) {
    const std::string text = os_error_text(bytes.error());
    tracing::event(Level::Error, kDefaultTarget, "new backing file read failed", {{"error", text}, {"path", s.path}});
    tracing::print_operator_line("failed to read from new backing file path=" + s.path + " offset=" +
                                 std::to_string(offset) + " size=" + std::to_string(size) + ": " + text);
    co_return unexpected(to_errno(bytes.error()));
  }
  tracing::event(Level::Info, kDefaultTarget, "read complete after backing download",
                 {{"sid", fh}, {"bytes_read", bytes->size()}});
  co_return std::move(*bytes);
}

// Nullopt means nothing was attempted; the waiting `read` can still serve the call.
std::optional<Expected<std::vector<char>, Errno>> try_read(FsState& state, Ino ino, const CountedHandle& handle,
                                                           std::uint64_t offset, std::uint32_t size) {
  auto guard = try_hold_local_range(handle, offset, size);
  if (!guard) return std::nullopt;
  auto span = read_span(ino, handle.fh);
  auto entered = span.enter();
  report_read_session(handle.fh, **guard);
  return read_present(state.read_buffers, handle.fh, **guard, offset, size);
}

std::optional<ReadAtOnce> try_read(FsState& state, Ino ino, const CountedHandle& handle, std::uint64_t offset,
                                   std::uint32_t size, SendFromBacking send) {
  auto guard = try_hold_local_range(handle, offset, size);
  if (!guard) return std::nullopt;
  auto span = read_span(ino, handle.fh);
  auto entered = span.enter();
  const FileSession& s = **guard;
  report_read_session(handle.fh, s);
  // The file's length as the pread would find it. The session's published length follows
  // local changes only (a download may leave the file longer), so the file is asked.
  const int fd = s.backing->fd.get();
  struct stat meta {};
  if (::fstat(fd, &meta) == 0) {
    const auto length = static_cast<std::uint64_t>(meta.st_size);
    // Example: a length of 1000 with offset 900 and size 4096 gives 100; offset 1200 gives 0.
    const auto count = static_cast<std::uint32_t>(offset >= length ? 0 : std::min<std::uint64_t>(size, length - offset));
    // If `fstat` fails or `send` returns false, the buffered read below answers instead.
    if (send(fd, offset, count)) {
      tracing::event(Level::Info, kDefaultTarget, "read complete from cached backing file",
                     {{"sid", handle.fh}, {"bytes_read", count}});
      return ReadAtOnce(ReadSent{});
    }
  }
  return ReadAtOnce(read_present(state.read_buffers, handle.fh, s, offset, size));
}

// Returns a read's bytes to the pool once its reply has gone.
void give_back_read_buffer(FsState& state, std::vector<char> bytes) { state.read_buffers.give(std::move(bytes)); }

boost::asio::awaitable<Expected<WriteAttempt, Errno>> try_write(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::int64_t offset, std::span<const char> data,
                                                                bool at_end) {
  auto span = tracing::span("fs:write",
                            {{"ino", ino}, {"fh", fh}, {"offset", tracing::empty}, {"size", data.size()}});
  auto entered = span.enter();

  // Rejected before the handle is looked up.
  if (state.read_only) co_return unexpected(EPERM);
  auto handle = co_await lookup_open_handle(state, fh);
  if (!handle) co_return unexpected(handle.error());
  // Whichever path the write takes, the in-flight count in `handle` ends after the session lock
  // is released.
  if (auto guard = handle->session->try_write()) {
    auto written = write_locked(*handle->session, **guard, offset, data, at_end);
    if (!written) co_return unexpected(written.error());
    co_return WriteAttempt(*written);
  }
  // The handle moves into the `PendingWrite` still counted in flight, together with the span and
  // `at_end`, so `finish_write` writes as this call would have.
  co_return WriteAttempt(PendingWrite{std::move(*handle), span, at_end});
}

boost::asio::awaitable<Expected<std::uint32_t, Errno>> finish_write(PendingWrite pending, std::int64_t offset,
                                                                    std::span<const char> data) {
  // Enters the write's own span again, so the late write is traced under "fs:write".
  auto entered = pending.span.enter();
  // Waits, for as long as an upload holds the write lock.
  auto guard = co_await pending.handle.session->write();
  co_return write_locked(*pending.handle.session, *guard, offset, data, pending.at_end);
}

boost::asio::awaitable<Expected<std::uint32_t, Errno>> write(FsState& state, Ino ino, std::uint64_t fh,
                                                             std::int64_t offset, std::span<const char> data,
                                                             bool at_end) {
  auto attempt = co_await try_write(state, ino, fh, offset, data, at_end);
  if (!attempt) co_return unexpected(attempt.error());
  // Only a write that found the lock taken goes on to wait.
  if (auto* pending = std::get_if<PendingWrite>(&*attempt)) {
    co_return co_await finish_write(std::move(*pending), offset, data);
  }
  co_return std::get<std::uint32_t>(*attempt);
}

}  // namespace vorn::fs
