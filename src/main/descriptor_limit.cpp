/*
 * Raises the soft limit on open descriptors to the hard limit, unless reading fails or they
 * already match.
 */
#include "main/descriptor_limit.hpp"

#include <sys/resource.h>

namespace vorn::main {

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vorn::main
