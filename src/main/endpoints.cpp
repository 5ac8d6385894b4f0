#include "main/endpoints.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <array>
#include <vector>

#include "base/trim.hpp"

namespace vorn::main {
namespace {

Endpoints table_for_host(std::string_view host) {
  std::string h(host);
  return Endpoints{"https://" + h, "https://" + h, "https://" + h + "/graphql",
                   "wss://" + h + "/graphql"};
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts{std::string(url.substr(0, sep)), {}};
  std::string_view rest = url.substr(sep + 3);
  // The host part ends at the first '/', '?' or '#'.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // URLs carrying user information are refused.
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 literal: "[::1]:8080" gives host "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(rest.substr(1, close - 1));
  } else {
    // Drops any port: "localhost:8080" gives "localhost".
    parts.host = std::string(rest.substr(0, rest.find(':')));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// Only names that cannot leave the machine: an IPv4 literal in 127.0.0.0/8, the IPv6 loopback
// literal, or "localhost". Anything else (even "127.example.invalid") would go to DNS.
bool is_loopback(const std::string& host) {
  if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  // Loopback when the top octet is 127.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Checks one override entry: `secure` is the scheme always allowed, `plain` the one allowed on
// loopback only.
std::optional<std::string> check_entry(std::string_view url, std::string_view secure,
                                       std::string_view plain) {
  auto parts = split_url(url);
  if (!parts) return "not a URL: " + std::string(url);
  if (parts->scheme == secure) return std::nullopt;
  if (parts->scheme == plain) {
    if (is_loopback(parts->host)) return std::nullopt;
    return std::string(plain) + " is allowed only for loopback hosts: " + std::string(url);
  }
  return "unsupported scheme " + parts->scheme + " in " + std::string(url);
}

}  // namespace

Endpoints production_endpoints() { return table_for_host(VORN_FUSE_PROD_HOST); }
Endpoints development_endpoints() { return table_for_host(VORN_FUSE_DEV_HOST); }

Endpoints endpoints_for_env(std::string_view env) {
  // Every env other than "dev" selects production.
  return env == "dev" ? development_endpoints() : production_endpoints();
}

Expected<Endpoints, std::string> parse_endpoint_override(std::string_view text) {
  std::vector<std::string_view> items;
  // Empty items are kept: "a,b," gives three items, and the empty third fails as not a URL.
  for (std::size_t start = 0;;) {
    auto comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() != 3) {
    return unexpected(std::string(
        "VORN_FUSE_ENDPOINTS must hold three comma-separated URLs: "
        "REST_BASE,GRAPHQL_HTTP_URL,GRAPHQL_WS_URL"));
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> schemes{
      {{"https", "http"}, {"https", "http"}, {"wss", "ws"}}};
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto problem = check_entry(items[i], schemes[i].first, schemes[i].second)) {
      return unexpected("invalid VORN_FUSE_ENDPOINTS: " + *problem);
    }
  }
  // Trailing slashes are trimmed from the REST base only, which fills both REST fields.
  std::string rest = std::string(trim_trailing_slashes(items[0]));
  return Endpoints{rest, rest, std::string(items[1]), std::string(items[2])};
}

Expected<Endpoints, std::string> select_endpoints(std::string_view env,
                                                  [[maybe_unused]] const char* override_text) {
#if VORN_FUSE_ENDPOINT_OVERRIDE
  if (override_text != nullptr) return parse_endpoint_override(override_text);
#endif
  return endpoints_for_env(env);
}

}  // namespace vorn::main
