// Reading the process environment through a function, so tests can hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::telemetry {

// The value of a variable; nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

bool is_valid_utf8(std::string_view text);

}  // namespace vorn::telemetry
