/*
 * Turns a failed HTTP step into display text: each HttpStep maps to a fixed phrase, and to_string
 * joins that phrase with the transport's detail.
 */
#include "http/http_error.hpp"

namespace vorn::http {

namespace {

std::string_view step_failure(HttpStep step) {
  switch (step) {
    case HttpStep::BuildRequest: return "invalid request";
    case HttpStep::Resolve: return "failed to resolve host";
    case HttpStep::Connect: return "failed to connect";
    case HttpStep::Handshake: return "TLS handshake failed";
    case HttpStep::Write: return "failed to send request";
    case HttpStep::ReadHead: return "failed to read response head";
    case HttpStep::ReadBody: return "failed to read response body";
  }
  // Reached only for a value outside the listed enumerators, e.g. one cast from an integer.
  return "HTTP request failed";
}

}  // namespace

std::string_view step_name(HttpStep step) {
  switch (step) {
    case HttpStep::BuildRequest: return "build request";
    case HttpStep::Resolve: return "resolve";
    case HttpStep::Connect: return "connect";
    case HttpStep::Handshake: return "handshake";
    case HttpStep::Write: return "write";
    case HttpStep::ReadHead: return "read head";
    case HttpStep::ReadBody: return "read body";
  }
  return "unknown";
}

std::string HttpError::to_string() const {
  std::string text(step_failure(step));
  // An empty detail yields the phrase alone, e.g. "failed to resolve host", with no trailing
  // colon.
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace vorn::http
