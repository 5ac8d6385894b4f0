// Texts that the session operations put into events and operator lines.
#pragma once

#include <optional>
#include <string>

#include "tracing/debug_text.hpp"

namespace vorn::fs {

using tracing::debug_optional_text;
using tracing::os_error_text;

}  // namespace vorn::fs
