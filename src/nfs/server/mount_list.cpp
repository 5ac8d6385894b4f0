#include "nfs/server/mount_list.hpp"

#include <algorithm>

namespace vorn::nfs_server {

void MountList::add(std::string host, std::string path) {
  Entry entry{std::move(host), std::move(path)};
  std::lock_guard lock(mutex_);
  if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(std::move(entry));
}

void MountList::remove(const std::string& host, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host && e.path == path; });
}

void MountList::remove_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.host == host; });
}

std::vector<MountList::Entry> MountList::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace vorn::nfs_server
