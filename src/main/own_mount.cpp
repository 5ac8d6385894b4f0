#include "main/own_mount.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace vorn::main {
namespace {

// The mount table writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> topmost_mount_id(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  struct Mount {
    std::uint64_t id;
    std::uint64_t parent;
  };
  std::vector<Mount> at_path;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Mount m{};
    std::string device, root, point;
    if (!(fields >> m.id >> m.parent >> device >> root >> point)) continue;
    if (unescape_mount_path(point) == path) at_path.push_back(m);
  }
  for (const Mount& m : at_path) {
    const bool covered = std::any_of(at_path.begin(), at_path.end(), [&](const Mount& o) { return o.parent == m.id; });
    if (!covered) return m.id;
  }
  return std::nullopt;
}

void OwnMount::mounted(std::string canonical_mountpoint) {
  std::lock_guard lock(mutex_);
  mount_id_ = topmost_mount_id(canonical_mountpoint);
  canonical_mountpoint_ = std::move(canonical_mountpoint);
}

void OwnMount::gone() {
  std::lock_guard lock(mutex_);
  canonical_mountpoint_.reset();
}

std::optional<int> OwnMount::detach() {
  std::lock_guard lock(mutex_);
  if (!canonical_mountpoint_) return std::nullopt;
  const std::string path = std::move(*canonical_mountpoint_);
  canonical_mountpoint_.reset();
  // Detached from outside already, and something else may be mounted there since.
  if (mount_id_ && topmost_mount_id(path) != mount_id_) return std::nullopt;
  // UMOUNT_NOFOLLOW: the path was resolved once at start-up; a link planted there since must
  // not redirect the unmount.
  if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return errno;
  return std::nullopt;
}

}  // namespace vorn::main
