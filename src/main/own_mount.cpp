#include "main/own_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

namespace vorn::main {
namespace {

// Older C library headers lack it; kernels before 6.8 leave it out of the answer's mask.
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kMountIdUnique = 0x4000U;
#else
constexpr unsigned kMountIdUnique = STATX_MNT_ID_UNIQUE;
#endif

}  // namespace

std::optional<std::uint64_t> mount_id_at(const std::string& path) {
  // The mount table's ids are handed out again as soon as a mount is gone (the next mount at the
  // path usually takes the same one): only the unique id tells our mount from a later one. Cached
  // attributes suffice; a request to our own filesystem before it is served would hang.
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID | kMountIdUnique,
              &st) != 0) {
    return std::nullopt;
  }
  if ((st.stx_mask & (STATX_MNT_ID | kMountIdUnique)) == 0) return std::nullopt;
  return st.stx_mnt_id;
}

void OwnMount::mounting() {
  std::lock_guard lock(mutex_);
  mounting_ = true;
}

void OwnMount::mounted(std::string canonical_mountpoint) {
  {
    std::lock_guard lock(mutex_);
    mount_id_ = mount_id_at(canonical_mountpoint);
    canonical_mountpoint_ = std::move(canonical_mountpoint);
    mounting_ = false;
  }
  settled_.notify_all();
}

void OwnMount::gone() {
  {
    std::lock_guard lock(mutex_);
    canonical_mountpoint_.reset();
    mounting_ = false;
  }
  settled_.notify_all();
}

std::optional<int> OwnMount::detach() {
  std::unique_lock lock(mutex_);
  // The kernel has the mount before main learns of it: a stop in between would leave it behind.
  settled_.wait(lock, [&] { return !mounting_; });
  if (!canonical_mountpoint_) return std::nullopt;
  const std::string path = std::move(*canonical_mountpoint_);
  canonical_mountpoint_.reset();
  // Detached from outside already, and something else may be mounted there since.
  if (mount_id_ && mount_id_at(path) != mount_id_) return std::nullopt;
  // UMOUNT_NOFOLLOW: the path was resolved once at start-up; a link planted there since must
  // not redirect the unmount.
  if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return errno;
  return std::nullopt;
}

}  // namespace vorn::main
