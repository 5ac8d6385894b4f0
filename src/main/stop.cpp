/*
 * Prints the operator's message and ends the process with status 101, running no destructors.
 */
#include "main/stop.hpp"

#include <cstdlib>
#include <string>

#include "tracing/operator_line.hpp"

namespace vorn::main {

void stop_program(std::string_view message) {
  tracing::print_operator_line(message);
  std::_Exit(101);
}

}  // namespace vorn::main
