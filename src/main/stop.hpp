// Stopping the program on an unrecoverable error: the message, then status 101.
#pragma once

#include <string_view>

namespace vorn::main {

// Prints `message` on standard error and ends the process with status 101 at once.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace vorn::main
