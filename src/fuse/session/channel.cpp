/*
 * Sends whole messages to a FUSE descriptor. Both write paths return ENODEV once the session has
 * ended and then share one writev loop. Splice tries the channel's pipe first and reports whether
 * the caller still has to write the reply.
 */
#include "fuse/session/channel.hpp"

#include <cerrno>

namespace vorn::fuse_session {

Expected<void, Errno> write_message(int fd, std::span<const iovec> parts) {
  for (;;) {
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (n >= 0) return {};
    // A signal that interrupts writev before anything is sent leaves nothing written, so the same
    // call is retried.
    if (errno == EINTR) continue;
    return unexpected(errno);
  }
}

Expected<void, Errno> Connection::write(std::span<const iovec> parts) const {
  if (ended()) return unexpected(ENODEV);
  return write_message(fd_.get(), parts);
}

Expected<void, Errno> Channel::write(std::span<const iovec> parts) const {
  if (connection_->ended()) return unexpected(ENODEV);
  return write_message(fd_, parts);
}

bool Channel::splice(const abi::OutHeader& header, int fd, uint64_t offset, uint32_t count) const {
  if (connection_->ended()) return true;
  if (!pipe_) return false;
  auto hold = pipe_->try_hold();
  return hold && hold->send(fd_, header, fd, offset, count);
}

}  // namespace vorn::fuse_session
