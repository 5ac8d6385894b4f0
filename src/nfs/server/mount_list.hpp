// The MOUNT protocol's record of which client mounted which path, for DUMP. Advisory only, as
// RFC 1813 says: nothing else depends on it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn::nfs_server {

class MountList {
 public:
  struct Entry {
    std::string host;
    std::string path;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void add(std::string host, std::string path);
  void remove(const std::string& host, const std::string& path);
  void remove_host(const std::string& host);
  std::vector<Entry> entries() const;

 private:
  // Held for a few vector operations, never across a suspension.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vorn::nfs_server
