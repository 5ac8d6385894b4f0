// The parts of an http:// or https:// URL that the client needs to open a connection and
// address a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vorn::http {

enum class Scheme { Http, Https };

struct Url {
  Scheme scheme = Scheme::Http;
  // Host name or IP address, without the brackets of an IPv6 literal.
  std::string host;
  std::uint16_t port = 80;
  // Path and query, never empty ("/" at least); the fragment is dropped.
  std::string target;

  bool host_is_ip_literal() const;
  // Value of the Host header: the host, bracketed when IPv6, with the port unless default.
  std::string host_header() const;
};

// Parses an absolute http(s) URL. The error text describes the fault without quoting the URL,
// which may be a signed secret.
Expected<Url, std::string> parse_url(std::string_view text);

}  // namespace vorn::http
