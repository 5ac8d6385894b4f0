// Points in time as the services write them: RFC 3339 date-time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vorn::json {

// An instant relative to the Unix epoch; `secs` is negative before it, `nanos` < 10^9.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|(+|-|U+2212)hh:mm)". Fraction digits past
// the ninth are ignored; second 60 is the first second of the next minute; the offset must lie
// strictly within 24 hours. Failures: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
Expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace vorn::json
