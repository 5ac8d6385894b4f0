/*
 * Checks kernel-supplied name bytes as UTF-8: utf8_name rejects bad input with EILSEQ, while
 * printable_name always yields displayable text.
 */
#include "fuse/name_rule.hpp"

#include <cerrno>
#include <cstdint>

#include "rest/utf8_lossy.hpp"

namespace vorn::fuse {

Expected<std::string, Errno> utf8_name(std::string bytes) {
  if (!is_valid_utf8(bytes)) return unexpected(EILSEQ);
  return bytes;
}

std::string printable_name(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : rest::utf8_lossy(bytes);
}

}  // namespace vorn::fuse
