/*
 * Registers a descriptor with the kernel through an ioctl on the session descriptor and closes the
 * returned backing id with a second ioctl when the registration is destroyed. Both calls are
 * skipped once the connection has ended.
 */
#include "fuse/session/backing.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "fuse/session/abi.hpp"
#include "fuse/session/channel.hpp"

namespace vorn::fuse_session {

Expected<std::shared_ptr<BackingRegistration>, Errno> BackingRegistration::open(
    std::shared_ptr<Connection> connection, int fd) {
  if (connection->ended()) return unexpected(ENODEV);
  abi::BackingMap map{fd, 0, 0};
  const int id = ::ioctl(connection->fd(), abi::kDevIocBackingOpen, &map);
  if (id < 0) return unexpected(errno);
  if (id == 0) return unexpected(EIO);  // the kernel's ids start at 1
  return std::shared_ptr<BackingRegistration>(new BackingRegistration(std::move(connection), id));
}

BackingRegistration::~BackingRegistration() {
  if (connection_->ended()) return;
  // The close ioctl takes the id as an unsigned 32-bit value, so the stored signed id is converted
  // first.
  uint32_t id = static_cast<uint32_t>(id_);
  (void)::ioctl(connection_->fd(), abi::kDevIocBackingClose, &id);
}

}  // namespace vorn::fuse_session
