// The system's words for an OS error number, in the two forms messages use.
#pragma once

#include <string>

namespace vorn {

// "Permission denied (os error 13)": the form events and operator lines show.
std::string os_error_text(int os_error);

// "Permission denied": the plain text, for messages that add the number themselves or not at all.
std::string os_error_message(int os_error);

}  // namespace vorn
