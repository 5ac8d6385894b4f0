// Reading the process environment through a function, so tests can hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "json/utf8.hpp"

namespace vorn::telemetry {

// The value of a variable; nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

using json::is_valid_utf8;

}  // namespace vorn::telemetry
