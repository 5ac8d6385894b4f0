// Response bodies shown to operators are text: invalid UTF-8 becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vorn::rest {

// Replaces each maximal invalid subsequence of `bytes` with U+FFFD (EF BF BD).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn::rest
