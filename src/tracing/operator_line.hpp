// One-line operator messages on standard error ("failed to fetch subtree for /a: ...").
#pragma once

#include <string_view>

namespace vorn::tracing {

// Writes `line` and a line feed to standard error in one write, so lines from concurrent
// tasks never interleave.
void print_operator_line(std::string_view line);

}  // namespace vorn::tracing
