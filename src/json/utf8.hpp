// UTF-8 validity, as names, option values and environment values are checked.
#pragma once

#include <string_view>

namespace vorn::json {

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vorn::json
