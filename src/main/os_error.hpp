// The operating system's text of an errno value, as shown in operator messages.
#pragma once

#include <cstring>
#include <string>

namespace vorn::main {

// "Permission denied (os error 1)"
inline std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace vorn::main
