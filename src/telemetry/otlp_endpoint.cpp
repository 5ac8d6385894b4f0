/*
 * Checks a collector URI and turns it into the TLS flag and the "host:port" target. Forbidden
 * characters are rejected first. The scheme, matched without regard to letter case, then decides
 * TLS, the authority is split into host and port, and anything after the authority is ignored. A
 * host is either a bracketed literal made of hex digits, colons and dots, or a run of host_char
 * characters.
 */
#include "telemetry/otlp_endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace vorn::telemetry {
namespace {

Unexpected<std::string> invalid(std::string_view uri, std::string_view reason) {
  return unexpected("invalid URI " + std::string(uri) + ". Reason " + std::string(reason));
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '%' || c == '~';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

Expected<OtlpEndpoint, std::string> parse_otlp_endpoint(std::string_view uri) {
  if (uri.empty()) return invalid(uri, "empty string");
  // Rejects control bytes, space, DEL and every byte above it, plus a few punctuation marks.
  if (std::any_of(uri.begin(), uri.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}';
      })) {
    return invalid(uri, "invalid uri character");
  }
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return invalid(uri, "scheme missing");
  // Schemes do not depend on the case of their letters.
  std::string scheme(uri.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  OtlpEndpoint out;
  if (scheme == "http") {
    out.tls = false;
  } else if (scheme == "https") {
    out.tls = true;
  } else {
    return invalid(uri, "invalid scheme");
  }
  auto rest = uri.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return invalid(uri, "authority missing");
  if (authority.find('@') != std::string_view::npos) return invalid(uri, "invalid authority");

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    // Rejects a missing ']' as well as an empty "[]".
    if (close == std::string_view::npos || close == 1) return invalid(uri, "invalid authority");
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid(uri, "invalid authority");
      port = after.substr(1);
    }
    auto inner = host.substr(1, host.size() - 2);
    if (!std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return invalid(uri, "invalid authority");
    }
  } else {
    // Only the first colon splits, so "a:b:c" leaves the port "b:c", which the port check then
    // rejects.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return invalid(uri, "invalid authority");
  }
  // A trailing ':' with no digits is rejected rather than given the default port. The five-digit
  // cap keeps stoul in range, so "99999" passes the cap and then fails against 65535.
  if (authority.back() == ':' || (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535))) {
    return invalid(uri, "invalid port");
  }
  if (port.empty()) port = out.tls ? "443" : "80";
  out.target = std::string(host) + ":" + std::string(port);
  return out;
}

}  // namespace vorn::telemetry
