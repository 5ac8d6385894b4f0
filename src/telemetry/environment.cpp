/*
 * Each lookup calls getenv afresh, so later changes are seen; unset or non-UTF-8 values give
 * nothing.
 */
#include "telemetry/environment.hpp"

#include <cstdlib>

namespace vorn::telemetry {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vorn::telemetry
