// The FUSE mount this process made, for the exits that do not wait for the FUSE session to end
// (a stop signal, a change subscription that keeps dying). They detach it first, so that no dead
// mount, answering ENOTCONN to every use, is left at the path. Before the mount is made, once it
// has been detached from outside (even lazily, with files still open) and after the session has
// ended, nothing at the path is ours: whatever is mounted there is left alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::main {

class OwnMount {
 public:
  // Our mount now stands at `canonical_mountpoint` (main, once mounting has succeeded).
  void mounted(std::string canonical_mountpoint);
  // The session has ended: the mount is gone (main).
  void gone();
  // Detaches the mount lazily, if it still stands at its path: the errno of a failed detach, else
  // nothing.
  std::optional<int> detach();

 private:
  std::mutex mutex_;
  std::optional<std::string> canonical_mountpoint_;
  // Which mount at that path is ours; unknown when it could not be learned, and then
  // whatever is at the path counts as ours.
  std::optional<std::uint64_t> mount_id_;
};

// The id of the mount that `path` leads into (the one on top, when several stand at the path),
// never given to another mount while this system runs, where the kernel keeps such ids.
std::optional<std::uint64_t> mount_id_at(const std::string& path);

}  // namespace vorn::main
