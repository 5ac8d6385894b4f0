/*
 * Keeps out remote names a local directory cannot show, checking length first.
 */
#include "fs/showable_name.hpp"

#include "fs/operations.hpp"

namespace vorn::fs {

bool is_showable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The explicit length 2 keeps NUL in the searched set; a bare literal would stop at it.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vorn::fs
