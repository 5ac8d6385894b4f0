/*
 * Turns an OS error number into the system category's text, alone or followed by the number.
 */
#include "base/os_error.hpp"

#include <system_error>

namespace vorn {

std::string os_error_message(int os_error) { return std::system_category().message(os_error); }

std::string os_error_text(int os_error) {
  return os_error_message(os_error) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace vorn
