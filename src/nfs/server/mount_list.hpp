// The MOUNT protocol's record of which client mounted which path, for DUMP. Advisory only, as
// RFC 1813 says: nothing else depends on it. Paths are kept in their normal form, each client
// and path once, and the list is bounded, so that no spelling of a path and no number of MNT
// calls makes it (or a DUMP reply) grow further.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::nfs_server {

class MountList {
 public:
  struct Entry {
    std::string host;
    std::string path;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::size_t kDefaultMaxEntries = 64;

  // Past `max_entries`, adding a new entry drops the oldest.
  explicit MountList(std::size_t max_entries = kDefaultMaxEntries) : max_(max_entries == 0 ? 1 : max_entries) {}

  void add(std::string host, std::string_view path);
  void remove(const std::string& host, std::string_view path);
  void remove_host(const std::string& host);
  std::vector<Entry> entries() const;
  std::size_t max_entries() const { return max_; }

 private:
  const std::size_t max_;
  // Held for a few operations on a short list, never across a suspension.
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace vorn::nfs_server
