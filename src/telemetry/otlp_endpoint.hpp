// The collector address: "http://host[:port][/]" (plain text) or "https://..." (TLS).
#pragma once

#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vorn::telemetry {

inline constexpr std::string_view kDefaultOtlpEndpoint = "http://localhost:4317";

struct OtlpEndpoint {
  bool tls = false;
  std::string target;  // "host:port" as the channel wants it; IPv6 literals keep their brackets
};

// A text that is not such a URI gives "invalid URI {uri}. Reason {reason}".
Expected<OtlpEndpoint, std::string> parse_otlp_endpoint(std::string_view uri);

}  // namespace vorn::telemetry
