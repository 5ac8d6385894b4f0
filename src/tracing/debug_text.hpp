// Values as events and operator lines show them in their debugging form.
#pragma once

#include <optional>
#include <string>

namespace vorn::tracing {

// None, or Some("text") with the text quoted and its quotes, backslashes and control
// characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace vorn::tracing
