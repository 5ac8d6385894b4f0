// The operating system's text of an errno value, as shown in operator messages.
#pragma once

#include "tracing/debug_text.hpp"

namespace vorn::main {

using tracing::os_error_text;

}  // namespace vorn::main
