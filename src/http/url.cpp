/*
 * Splits an absolute http or https URL into scheme, host, port and request target, and builds the
 * Host header value back from those parts. parse_url reads left to right: the scheme up to the
 * first "://", then the authority up to the first '/', '?' or '#', then the rest as the target
 * with its fragment cut off. A bracketed host must pass inet_pton as IPv6, and any other host must
 * pass a fixed character set. host_header and host_is_ip_literal run the same inet_pton checks on
 * the stored host.
 */
#include "http/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorn::http {

namespace {

// The sizes are compared first so std::equal never reads past the end of b; "HTTPS" matches
// "https".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_host_char(char c) {
  // Digits and dots are allowed, so IPv4 literals pass here as ordinary hosts; a colon is not, so
  // an unbracketed IPv6 literal is refused.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Bytes that would let a target break out of the request line.
bool is_target_char(char c) {
  // The byte is read as unsigned so bytes of 0x80 and above (UTF-8) pass, while space, the control
  // bytes and DEL fail.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

bool is_ipv6(const std::string& host) {
  in6_addr addr{};
  // inet_pton returns 1 only when the whole string is one valid address.
  return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

bool is_ipv4(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

}  // namespace

bool Url::host_is_ip_literal() const { return is_ipv4(host) || is_ipv6(host); }

std::string Url::host_header() const {
  // For example, https with host "::1" and port 8443 gives "[::1]:8443", while "example.org" on
  // port 443 gives "example.org".
  std::string value = is_ipv6(host) ? "[" + host + "]" : host;
  const std::uint16_t default_port = scheme == Scheme::Https ? 443 : 80;
  if (port != default_port) value += ":" + std::to_string(port);
  return value;
}

Expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return unexpected(std::string("URL has no scheme"));
  const auto scheme = text.substr(0, sep);
  if (iequals(scheme, "http")) {
    url.scheme = Scheme::Http;
    url.port = 80;
  } else if (iequals(scheme, "https")) {
    url.scheme = Scheme::Https;
    url.port = 443;
  } else {
    return unexpected(std::string("URL scheme is not http or https"));
  }
  text.remove_prefix(sep + 3);

  const auto authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view{} : text.substr(authority_end);

  if (authority.find('@') != std::string_view::npos)
    return unexpected(std::string("URL user information is not supported"));

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return unexpected(std::string("URL has an unterminated IPv6 address"));
    // The host is the text between the brackets: "[::1]:8080" gives host "::1" and leaves ":8080"
    // after it.
    url.host = std::string(authority.substr(1, close - 1));
    if (!is_ipv6(url.host)) return unexpected(std::string("URL has an invalid IPv6 address"));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("URL has an invalid host"));
      port_text = after.substr(1);
      if (port_text.empty()) return unexpected(std::string("URL has an invalid port"));
    }
  } else {
    // The first colon splits host from port, so "::1" without brackets leaves an empty host and
    // fails below as having no host.
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return unexpected(std::string("URL has an invalid port"));
    }
    if (url.host.empty()) return unexpected(std::string("URL has no host"));
    if (!std::all_of(url.host.begin(), url.host.end(), is_host_char))
      return unexpected(std::string("URL has an invalid host"));
  }

  if (!port_text.empty()) {
    unsigned value = 0;
    // from_chars takes no sign for an unsigned type and must consume all the text: "8080x", "0"
    // and "70000" all fail, while "8080" sets the port.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return unexpected(std::string("URL has an invalid port"));
    url.port = static_cast<std::uint16_t>(value);
  }

  // The fragment is cut before the byte check, so bytes after '#' are never checked or sent.
  rest = rest.substr(0, rest.find('#'));
  if (!std::all_of(rest.begin(), rest.end(), is_target_char))
    return unexpected(std::string("URL path contains a blank or control character"));
  if (rest.empty() || rest.front() == '?') url.target = "/";
  url.target += rest;
  return url;
}

}  // namespace vorn::http
