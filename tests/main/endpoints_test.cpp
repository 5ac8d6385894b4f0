/*
 * Checks how the service endpoint table is chosen. endpoints_for_env returns the development table
 * only for the exact text dev and the production table for any other text. parse_endpoint_override
 * reads three comma-separated URLs, filling vorn_url and plinth_url from the first and gql_ws_url
 * from the third, and select_endpoints falls back to the environment when given no override.
 * Overrides may use plain http or ws only on loopback hosts.
 */
#include "main/endpoints.hpp"

#include <gtest/gtest.h>

namespace vorn::main {
namespace {

TEST(Endpoints, OnlyExactDevChoosesDevelopment) {
  EXPECT_EQ(endpoints_for_env("dev").gql_url, development_endpoints().gql_url);
  for (const char* env : {"prod", "Dev", "DEV", "dev ", " dev", "", "staging"}) {
    EXPECT_EQ(endpoints_for_env(env).gql_url, production_endpoints().gql_url) << env;
  }
  EXPECT_NE(production_endpoints().vorn_url, development_endpoints().vorn_url);
}

// Both built-in tables share one base URL for vorn_url and plinth_url and use only the https and
// wss schemes.
TEST(Endpoints, TablesHaveTheirFixedShape) {
  for (const Endpoints& e : {production_endpoints(), development_endpoints()}) {
    EXPECT_EQ(e.vorn_url, e.plinth_url);
    EXPECT_TRUE(e.vorn_url.starts_with("https://"));
    EXPECT_TRUE(e.gql_url.starts_with("https://") && e.gql_url.ends_with("/graphql"));
    EXPECT_TRUE(e.gql_ws_url.starts_with("wss://") && e.gql_ws_url.ends_with("/graphql"));
  }
}

struct OverrideCase {
  const char* text;
  bool ok;
};

// Plain http and ws only for hosts that cannot leave the machine without asking DNS.
TEST(Endpoints, PlainSchemesOnlyForLoopbackLiteralsAndLocalhost) {
  // Accepted hosts are dotted four-part 127 addresses, localhost in any letter case and the IPv6
  // loopback in short or full form. Names that merely start with 127 or localhost, the short form
  // 127.1, other IPv6 addresses and the IPv4-mapped loopback are refused.
  const OverrideCase hosts[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"localhost", true},
      {"LocalHost", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"127.example.invalid", false},
      {"127.0.0.1.example.invalid", false},
      {"127.", false},
      {"127.1", false},
      {"128.0.0.1", false},
      {"localhost.example.invalid", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const auto& c : hosts) {
    const std::string host = c.text;
    // The middle URL is valid https in every row, so only the host put into the first and third
    // URLs decides the result.
    const std::string text =
        "http://" + host + ":1,https://svc.example/graphql,ws://" + host + ":2/graphql";
    EXPECT_EQ(parse_endpoint_override(text).has_value(), c.ok) << host;
  }
}

TEST(Endpoints, OverrideAllowsPlainSchemesOnLoopbackOnly) {
  // Text before @ is user information, so the host in the sixth row is not loopback; two URLs
  // instead of three, an ftp scheme and empty text are refused too.
  const OverrideCase cases[] = {
      {"http://127.0.0.1:8080,http://127.0.0.1:8080/graphql,ws://127.0.0.1:8080/graphql", true},
      {"http://localhost:1/,http://[::1]:2/graphql,ws://localhost:3/graphql", true},
      {"https://svc.example,https://svc.example/graphql,wss://svc.example/graphql", true},
      {"http://svc.example,https://svc.example/graphql,wss://svc.example/graphql", false},
      {"https://svc.example,https://svc.example/graphql,ws://10.0.0.1/graphql", false},
      {"http://127.0.0.1@evil.example,http://127.0.0.1/graphql,ws://127.0.0.1/graphql", false},
      {"ftp://127.0.0.1,http://127.0.0.1/graphql,ws://127.0.0.1/graphql", false},
      {"http://127.0.0.1,http://127.0.0.1/graphql", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = parse_endpoint_override(c.text);
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
  }
  // Trailing slashes of the first URL are removed before it is stored, and plinth_url copies
  // vorn_url.
  auto table = parse_endpoint_override(
      "http://127.0.0.1:8080//,http://127.0.0.1:8080/graphql,ws://127.0.0.1:8080/graphql");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->vorn_url, "http://127.0.0.1:8080");
  EXPECT_EQ(table->plinth_url, table->vorn_url);
  EXPECT_EQ(table->gql_ws_url, "ws://127.0.0.1:8080/graphql");
}

TEST(Endpoints, SelectFallsBackToEnvWithoutOverride) {
  // A null override pointer means no override text, so the dev environment alone picks the table.
  auto chosen = select_endpoints("dev", nullptr);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->gql_url, development_endpoints().gql_url);
}

}  // namespace
}  // namespace vorn::main
