// Mounting and unmounting a FUSE filesystem: mount(2) when we may (root), else the system's
// fusermount3, which hands the /dev/fuse descriptor back over a socketpair.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/expected.hpp"
#include "base/owned_fd.hpp"

namespace vorn::fuse_session {

enum class MountMethod {
  automatic,   // mount(2) as root, fusermount3 otherwise (or when mount(2) is refused)
  direct,      // mount(2) only
  fusermount,  // fusermount3 only
};

struct MountOptions {
  std::string fsname = "vorn-fuse";  // the source shown in the mount table
  bool read_only = false;
  bool allow_other = true;
  MountMethod method = MountMethod::automatic;
};

struct MountError {
  Errno code = 0;
  std::string message;
};

struct MountedFd {
  OwnedFd fd;
  MountMethod method = MountMethod::direct;  // the one that worked
};

// The data string that mount(2) receives.
std::string fuse_mount_data(int fd, uid_t uid, gid_t gid, bool allow_other);

Expected<MountedFd, MountError> mount_fuse(const std::string& mountpoint, const MountOptions& options);

// `lazy` detaches the mount even while it is busy. Never follows a symlink at the mountpoint.
Expected<void, MountError> unmount_fuse(const std::string& mountpoint, MountMethod method, bool lazy);

}  // namespace vorn::fuse_session
