/*
 * Attaches a FUSE filesystem at a mountpoint and yields the open /dev/fuse descriptor together
 * with the method that worked. mount_fuse either calls mount(2) itself (mount_direct) or runs
 * fusermount3 (mount_with_fusermount). fusermount3 passes the descriptor back over a socketpair,
 * where receive_fd collects it. unmount_fuse tries umount2 first and falls back to fusermount3 -u
 * after EPERM, unless the mount was direct-only. run_fusermount is the single place where the
 * helper is spawned and waited for.
 */
#include "fuse/session/mount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/child_spawn_attributes.hpp"

extern char** environ;

namespace vorn::fuse_session {
namespace {

constexpr const char* kFusermount = "fusermount3";

// The message reads "what: strerror(code)", so callers only describe the step that failed.
MountError failure(Errno code, std::string what) {
  return MountError{code, what + ": " + std::strerror(code)};
}

// Runs fusermount3 with `args`, passing `extra_env` and keeping `keep_fd` open in the child.
Expected<int, Errno> run_fusermount(const std::vector<std::string>& args,
                                    const std::string& extra_env, int keep_fd) {
  // The const_casts only satisfy the exec-style signature; the strings outlive the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kFusermount));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Drops any inherited _FUSE_COMMFD, so the child sees only the one added below (13 is the
    // prefix's length).
    if (std::strncmp(*e, "_FUSE_COMMFD=", 13) != 0) envp.push_back(*e);
  }
  if (!extra_env.empty()) envp.push_back(const_cast<char*>(extra_env.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto itself clears close-on-exec in the child only.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  pid_t pid = 0;
  const ChildSpawnAttributes attributes;
  const int rc = posix_spawnp(&pid, kFusermount, &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, not errno.
  if (rc != 0) return unexpected(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(errno);
  }
  // A killed child is reported as 128 plus the signal, like a shell does (SIGKILL gives 137), so
  // it can never look like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Non-blocking, because fusermount3 has already exited: a descriptor it sent is queued, and if
// none was sent the call fails instead of hanging. A message without SCM_RIGHTS, including end of
// stream, gives EIO.
Expected<OwnedFd, Errno> receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  // Aligned so the CMSG macros can read the header in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return unexpected(errno);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      // Only the first descriptor is taken.
      return OwnedFd(fd);
    }
  }
  return unexpected(EIO);
}

Expected<MountedFd, MountError> mount_direct(const std::string& mountpoint,
                                             const MountOptions& options) {
  // The descriptor stays open after the mount: its number is written into the mount data, and it
  // is the channel returned.
  OwnedFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return unexpected(failure(errno, "cannot open /dev/fuse"));
  const std::string data = fuse_mount_data(fd.get(), ::getuid(), ::getgid(), options.allow_other);
  unsigned long flags = MS_NODEV | MS_NOATIME;
  if (options.read_only) flags |= MS_RDONLY;
  if (::mount(options.fsname.c_str(), mountpoint.c_str(), "fuse", flags, data.c_str()) != 0) {
    return unexpected(failure(errno, "mount of " + mountpoint + " failed"));
  }
  return MountedFd{std::move(fd), MountMethod::direct};
}

Expected<MountedFd, MountError> mount_with_fusermount(const std::string& mountpoint,
                                                      const MountOptions& options) {
  // Both ends are close-on-exec; the child keeps its end through the dup2 action in
  // run_fusermount.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return unexpected(failure(errno, "socketpair for fusermount3 failed"));
  }
  OwnedFd ours(pair[0]);
  OwnedFd theirs(pair[1]);
  // The same nodev, noatime and read-only choices as mount_direct, in fusermount3's option syntax.
  std::string opts = options.read_only ? "ro" : "rw";
  opts += ",nodev,noatime,fsname=" + options.fsname;
  if (options.allow_other) opts += ",allow_other";
  auto status = run_fusermount({"-o", opts, "--", mountpoint},
                               "_FUSE_COMMFD=" + std::to_string(theirs.get()), theirs.get());
  // The child has exited, so our copy of its end is no longer needed.
  theirs.reset();
  if (!status) return unexpected(failure(status.error(), "cannot run fusermount3"));
  if (*status != 0) {
    return unexpected(MountError{EIO, "fusermount3 failed to mount " + mountpoint +
                                          " (exit status " + std::to_string(*status) + ")"});
  }
  auto fd = receive_fd(ours.get());
  if (!fd) return unexpected(failure(fd.error(), "fusermount3 sent no descriptor"));
  return MountedFd{std::move(*fd), MountMethod::fusermount};
}

}  // namespace

// For example, fd 5, uid 1000, gid 1000 with allow_other gives
// "fd=5,rootmode=40000,user_id=1000,group_id=1000,allow_other".
std::string fuse_mount_data(int fd, uid_t uid, gid_t gid, bool allow_other) {
  std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" +
                     std::to_string(uid) + ",group_id=" + std::to_string(gid);
  if (allow_other) data += ",allow_other";
  return data;
}

Expected<MountedFd, MountError> mount_fuse(const std::string& mountpoint,
                                           const MountOptions& options) {
  switch (options.method) {
    case MountMethod::direct:
      return mount_direct(mountpoint, options);
    case MountMethod::fusermount:
      return mount_with_fusermount(mountpoint, options);
    case MountMethod::automatic:
      break;
  }
  // In automatic mode only root tries mount(2); anyone else goes straight to fusermount3.
  if (::geteuid() == 0) {
    auto direct = mount_direct(mountpoint, options);
    // Root in a user namespace may still be refused; fusermount3 may succeed then.
    if (direct || direct.error().code != EPERM) return direct;
  }
  return mount_with_fusermount(mountpoint, options);
}

Expected<void, MountError> unmount_fuse(const std::string& mountpoint, MountMethod method,
                                        bool lazy) {
  if (method != MountMethod::fusermount) {
    const int flags = UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0);
    if (::umount2(mountpoint.c_str(), flags) == 0) return {};
    // Only automatic mode falls back to fusermount3, and only after EPERM.
    if (errno != EPERM || method == MountMethod::direct) {
      return unexpected(failure(errno, "unmount of " + mountpoint + " failed"));
    }
  }
  // "--" keeps a mountpoint that starts with '-' from being read as an option.
  std::vector<std::string> args = {"-u", "-q"};
  if (lazy) args.push_back("-z");
  args.push_back("--");
  args.push_back(mountpoint);
  // No extra environment and no descriptor to keep open, since unmounting needs no channel.
  auto status = run_fusermount(args, "", -1);
  if (!status) return unexpected(failure(status.error(), "cannot run fusermount3"));
  if (*status != 0) {
    return unexpected(MountError{EIO, "fusermount3 failed to unmount " + mountpoint +
                                          " (exit status " + std::to_string(*status) + ")"});
  }
  return {};
}

}  // namespace vorn::fuse_session
