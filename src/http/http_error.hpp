// Failure of one HTTP exchange: which step failed and a display text. The text is built from
// the transport's own error descriptions only, never from the URL (signed URLs are secrets) or
// from any header value (Authorization is a secret).
#pragma once

#include <string>
#include <string_view>

namespace vorn::http {

enum class HttpStep {
  BuildRequest,  // the URL or a header could not be used; nothing was sent
  Resolve,
  Connect,
  Handshake,
  Write,
  ReadHead,
  ReadBody,
};

// Short name of a step: "build request", "resolve", "connect", "handshake", "write",
// "read head", "read body".
std::string_view step_name(HttpStep step);

struct HttpError {
  HttpStep step = HttpStep::BuildRequest;
  // What went wrong at that step, e.g. "Connection refused".
  std::string detail;

  // Display text, e.g. "failed to connect: Connection refused".
  std::string to_string() const;
};

}  // namespace vorn::http
