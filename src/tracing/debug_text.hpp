// Values as events and operator lines show them in their debugging form.
#pragma once

#include <optional>
#include <string>

namespace vorn::tracing {

// None, or Some("text") with the text quoted and its quotes, backslashes and control
// characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

// The system's text for an OS error number: "Permission denied (os error 1)".
std::string os_error_text(int os_error);

}  // namespace vorn::tracing
