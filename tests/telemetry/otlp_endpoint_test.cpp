/*
 * Checks parse_otlp_endpoint against a table of collector URIs. Each case expects one of two
 * outcomes: success with a TLS flag and a host:port target, or failure with an error text built as
 * "invalid URI <uri>. Reason <reason>". One parameterized test reads both outcomes from the same
 * EndpointCase, so target_or_reason holds the target on success and the reason on failure.
 */
#include "telemetry/otlp_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::telemetry {
namespace {

// One row of the table: ok picks the branch of the test that applies, and tls is checked only when
// ok is true.
struct EndpointCase {
  std::string name;
  std::string uri;
  bool ok;
  bool tls;
  // The expected host:port when ok is true, otherwise the reason text that ends the error message.
  std::string target_or_reason;
};

class OtlpEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(OtlpEndpointTest, ParsesOrNamesTheReason) {
  const auto& c = GetParam();
  auto parsed = parse_otlp_endpoint(c.uri);
  if (c.ok) {
    // gtest streams the message only when the assertion fails, so error() is read only when there
    // is no value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->target, c.target_or_reason);
  } else {
    // As above, target is read only when a value was unexpectedly returned.
    ASSERT_FALSE(parsed.has_value()) << parsed->target;
    EXPECT_EQ(parsed.error(), "invalid URI " + c.uri + ". Reason " + c.target_or_reason);
  }
}

// Case names become test-name suffixes through the last lambda, so each must be unique and use
// only letters, digits and underscores. The https case with no port expects ":443" to be appended,
// the trailing slash is expected to be dropped, IPv6 brackets are kept, and 65536 lies just past
// the 16-bit port range.
INSTANTIATE_TEST_SUITE_P(
    Uris, OtlpEndpointTest,
    ::testing::Values(EndpointCase{"default", "http://localhost:4317", true, false, "localhost:4317"},
                      EndpointCase{"trailing_slash", "http://127.0.0.1:4317/", true, false, "127.0.0.1:4317"},
                      EndpointCase{"https_default_port", "https://collector.example", true, true,
                                   "collector.example:443"},
                      EndpointCase{"ipv6", "http://[::1]:4317", true, false, "[::1]:4317"},
                      // A scheme is the same in any case of its letters.
                      EndpointCase{"scheme_in_capitals", "HTTP://localhost:4317", true, false, "localhost:4317"},
                      EndpointCase{"tls_scheme_in_mixed_case", "Https://collector.example", true, true,
                                   "collector.example:443"},
                      EndpointCase{"empty", "", false, false, "empty string"},
                      EndpointCase{"no_scheme", "localhost:4317", false, false, "scheme missing"},
                      EndpointCase{"space", "http://local host:4317", false, false, "invalid uri character"},
                      EndpointCase{"other_scheme", "ftp://localhost:4317", false, false, "invalid scheme"},
                      EndpointCase{"no_host", "http://:4317", false, false, "invalid authority"},
                      EndpointCase{"nothing_after_scheme", "http://", false, false, "authority missing"},
                      EndpointCase{"port_not_number", "http://localhost:43x7", false, false, "invalid port"},
                      EndpointCase{"port_too_big", "http://localhost:65536", false, false, "invalid port"},
                      EndpointCase{"user_info", "http://user:pw@localhost:4317", false, false,
                                   "invalid authority"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::telemetry
