/*
 * Splits mount paths at slashes and rebuilds them in normal form; `normal_mount_path` uses
 * `mount_path_names`, so both agree on what a name is.
 */
#include "nfs/server/mount_path.hpp"

namespace vorn::nfs_server {

std::vector<std::string_view> mount_path_names(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    // With no slash left the remainder is the last name and the loop ends; "a/" yields "a", then
    // an empty rest.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string normal_mount_path(std::string_view path) {
  std::string normal;
  normal.reserve(path.size() + 1);
  for (const std::string_view name : mount_path_names(path)) {
    normal += '/';
    normal += name;
  }
  // A path with no names, such as "" or "///", is the root.
  return normal.empty() ? std::string("/") : normal;
}

}  // namespace vorn::nfs_server
