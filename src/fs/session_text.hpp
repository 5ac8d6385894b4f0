// Texts that the session operations put into events and operator lines.
#pragma once

#include <optional>
#include <string>

namespace vorn::fs {

// An optional text in its debugging form: None, or Some("id") with the id quoted and escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

// The system's text for an OS error number.
std::string os_error_text(int os_error);

}  // namespace vorn::fs
