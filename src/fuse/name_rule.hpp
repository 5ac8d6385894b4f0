// Names arrive from the kernel as raw bytes; the remote store only knows UTF-8 names, so every
// name is checked before the core sees it.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "json/utf8.hpp"

namespace vorn::fuse {

using json::is_valid_utf8;

// The name as text, or EILSEQ when it is not UTF-8.
Expected<std::string, Errno> utf8_name(std::string bytes);

// The name as spans show it: unchanged when it is UTF-8, else with U+FFFD for each bad sequence
// (span fields are exported as text).
std::string printable_name(std::string_view bytes);

}  // namespace vorn::fuse
