// Standard reason phrases of HTTP status codes, as written in messages and error lines, and
// the success class.
#pragma once

#include <string>
#include <string_view>

namespace vorn::http {

// The registered reason phrase of `status` ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);

// A status from 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The status as its number, a blank and its reason phrase: "503 Service Unavailable",
// "599 <unknown status code>".
std::string format_status(int status);

}  // namespace vorn::http
