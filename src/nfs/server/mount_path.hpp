// Paths as MOUNT calls name them: names between slashes, where any run of slashes is one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::nfs_server {

// The names of `path` in order, without empty ones ("//a///b/" has "a" and "b"). They point
// into `path`.
std::vector<std::string_view> mount_path_names(std::string_view path);

// The form the MOUNT list keeps: one leading slash, the names between single slashes, no
// trailing slash ("//a///b/" is "/a/b"; "", "/" and "//" are "/").
std::string normal_mount_path(std::string_view path);

}  // namespace vorn::nfs_server
