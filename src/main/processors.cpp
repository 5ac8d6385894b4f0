/*
 * Counts the CPUs set in the calling thread's affinity mask; a failed read or a zero count gives
 * nothing.
 */
#include "main/processors.hpp"

#include <sched.h>

namespace vorn::main {

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

}  // namespace vorn::main
