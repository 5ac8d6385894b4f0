#include "main/own_mount.hpp"

#include <sys/mount.h>

#include <cerrno>

namespace vorn::main {

void OwnMount::mounted(std::string canonical_mountpoint) {
  std::lock_guard lock(mutex_);
  canonical_mountpoint_ = std::move(canonical_mountpoint);
}

void OwnMount::gone() {
  std::lock_guard lock(mutex_);
  canonical_mountpoint_.reset();
}

std::optional<int> OwnMount::detach() {
  std::lock_guard lock(mutex_);
  if (!canonical_mountpoint_) return std::nullopt;
  // UMOUNT_NOFOLLOW: the path was resolved once at start-up; a link planted there since must
  // not redirect the unmount.
  const int error = ::umount2(canonical_mountpoint_->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  canonical_mountpoint_.reset();
  if (error != 0) return error;
  return std::nullopt;
}

}  // namespace vorn::main
