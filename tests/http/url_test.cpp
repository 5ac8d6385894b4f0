#include "http/url.hpp"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

struct UrlCase {
  const char* name;
  const char* text;
  Scheme scheme;
  const char* host;
  std::uint16_t port;
  const char* target;
  const char* host_header;
};

class ParseUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, SplitsIntoConnectionAndTarget) {
  const auto& c = GetParam();
  auto url = parse_url(c.text);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->target, c.target);
  EXPECT_EQ(url->host_header(), c.host_header);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrl,
    ::testing::Values(
        UrlCase{"https_default_port", "https://api.example/fuse/get-subtree", Scheme::Https,
                "api.example", 443, "/fuse/get-subtree", "api.example"},
        UrlCase{"http_explicit_port", "http://127.0.0.1:8080/graphql", Scheme::Http,
                "127.0.0.1", 8080, "/graphql", "127.0.0.1:8080"},
        UrlCase{"no_path", "http://localhost:9000", Scheme::Http, "localhost", 9000, "/",
                "localhost:9000"},
        UrlCase{"query_without_path", "https://h.example?x=1", Scheme::Https, "h.example", 443,
                "/?x=1", "h.example"},
        UrlCase{"signed_query_kept_verbatim",
                "https://bucket.example/o/k%20y?X-Sig=a%2Fb&Expires=9", Scheme::Https,
                "bucket.example", 443, "/o/k%20y?X-Sig=a%2Fb&Expires=9", "bucket.example"},
        UrlCase{"fragment_dropped", "http://h.example/a#frag", Scheme::Http, "h.example", 80,
                "/a", "h.example"},
        UrlCase{"scheme_case_ignored", "HTTPS://h.example/", Scheme::Https, "h.example", 443,
                "/", "h.example"},
        UrlCase{"default_port_written_out", "https://h.example:443/", Scheme::Https,
                "h.example", 443, "/", "h.example"},
        UrlCase{"ipv6_literal", "http://[::1]:8080/x", Scheme::Http, "::1", 8080, "/x",
                "[::1]:8080"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUrlCase {
  const char* name;
  const char* text;
};

class RejectUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(RejectUrl, FailsWithoutQuotingTheUrl) {
  auto url = parse_url(GetParam().text);
  ASSERT_FALSE(url);
  EXPECT_FALSE(url.error().empty());
  EXPECT_EQ(url.error().find("secret"), std::string::npos) << url.error();
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RejectUrl,
    ::testing::Values(BadUrlCase{"no_scheme", "secret.example/path"},
                      BadUrlCase{"other_scheme", "ftp://secret.example/"},
                      BadUrlCase{"websocket_scheme", "wss://secret.example/graphql"},
                      BadUrlCase{"empty_host", "http:///secret"},
                      BadUrlCase{"user_info", "https://user:secret@h.example/"},
                      BadUrlCase{"port_zero", "http://h.example:0/secret"},
                      BadUrlCase{"port_too_large", "http://h.example:65536/secret"},
                      BadUrlCase{"port_not_numeric", "http://h.example:8o/secret"},
                      BadUrlCase{"empty_port", "http://h.example:/secret"},
                      BadUrlCase{"blank_in_path", "http://h.example/a secret"},
                      BadUrlCase{"line_break_in_path", "http://h.example/secret\r\nX: y"},
                      BadUrlCase{"unterminated_ipv6", "http://[::1/secret"},
                      BadUrlCase{"bad_host_character", "http://se<cret>.example/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::http
