/*
 * Keeps MountList's entries in a deque behind the mutex. `add` normalises the path before taking
 * the lock, ignores a host and path already listed, and evicts the oldest entry once the list is
 * full. `remove` and `remove_host` erase matching entries, and `entries` returns a copy of the
 * list.
 */
#include "nfs/server/mount_list.hpp"

#include <algorithm>

#include "nfs/server/mount_path.hpp"

namespace vorn::nfs_server {

void MountList::add(std::string host, std::string_view path) {
  Entry entry{std::move(host), normal_mount_path(path)};
  std::lock_guard lock(mutex_);
  // The duplicate check comes before eviction, so a repeated MNT neither grows the list nor drops
  // an older entry.
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return;
  // `max_` is at least 1, so with a limit of 2 a third distinct mount drops the first and the size
  // stays 2.
  if (entries_.size() >= max_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void MountList::remove(const std::string& host, std::string_view path) {
  const std::string normal = normal_mount_path(path);
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host && e.path == normal; });
}

void MountList::remove_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host; });
}

std::vector<MountList::Entry> MountList::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace vorn::nfs_server
