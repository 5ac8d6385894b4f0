// Which names of a remote listing can stand in a local directory. The store accepts names that
// no local filesystem can show; such a child would end a kernel listing with an error or bind a
// path that means something else (a name holding "/"), so it never enters the cache.
#pragma once

#include <string_view>

namespace vorn::fs {

// False for the empty name, "." and "..", a name holding "/" or NUL, and a name longer than
// kMaxNameBytes (the mount's one name limit, see operations.hpp).
bool is_showable_name(std::string_view name);

}  // namespace vorn::fs
