// How many processors the process may run on.
#pragma once

#include <optional>

namespace vorn::main {

// The processors in the process's CPU affinity mask (what taskset or a container's cpuset
// leaves it), not the machine's count; nothing when the mask cannot be read.
std::optional<unsigned> available_processors();

}  // namespace vorn::main
