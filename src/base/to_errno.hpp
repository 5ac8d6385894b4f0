// Local I/O failures as errno values: the OS error number when there is one, else EIO. Beside
// Errno so that every room, transfers and the filesystem core alike, maps failures the same way.
#pragma once

#include <cerrno>
#include <system_error>

#include "base/expected.hpp"

namespace vorn {

inline Errno to_errno(int os_error) { return os_error > 0 ? os_error : EIO; }

// Only system and generic errors carry an OS number; anything else (an unexpected end of
// file, say) is EIO.
inline Errno to_errno(const std::error_code& error) {
  const bool os = error.category() == std::system_category() || error.category() == std::generic_category();
  return os ? to_errno(error.value()) : EIO;
}

}  // namespace vorn
