// The FUSE mount this process made, for the exits that do not wait for the FUSE session to end
// (a stop signal, a change subscription that keeps dying). They detach it first, so that no dead
// mount, answering ENOTCONN to every use, is left at the path. Before the mount is made, once it
// has been detached from outside (even lazily, with files still open) and after the session has
// ended, nothing at the path is ours: whatever is mounted there is left alone. A stop that comes
// while the mount is being made waits for it, so that the new mount is not left behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::main {

class OwnMount {
 public:
  // The mount is being made (main, just before); mounted() or gone() must follow.
  void mounting();
  // Our mount now stands at `canonical_mountpoint` (main, once mounting has succeeded).
  void mounted(std::string canonical_mountpoint);
  // The session has ended, or the mount could not be made: the mount is gone (main).
  void gone();
  // Detaches the mount lazily, if it still stands at its path: the errno of a failed detach, else
  // nothing. Waits while the mount is being made.
  std::optional<int> detach();

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool mounting_ = false;
  std::optional<std::string> canonical_mountpoint_;
  // Which mount at that path is ours; unknown when it could not be learned, and then
  // whatever is at the path counts as ours.
  std::optional<std::uint64_t> mount_id_;
};

// The id of the mount that `path` leads into (the one on top, when several stand at the path),
// never given to another mount while this system runs, where the kernel keeps such ids.
std::optional<std::uint64_t> mount_id_at(const std::string& path);

}  // namespace vorn::main
