// What the calls to the metadata service share: their URL, their request and the text of an
// unsuccessful answer. Internal to the layer.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "rest/remote_services.hpp"

namespace vorn::rest::detail {

// What the callers report for an answer that is not the record they expect; the reader's own
// detail stays out of operator messages.
inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// `base` without its trailing "/"s, followed by `path`.
std::string service_url(std::string_view base, std::string_view path);

// A POST of `json` to `path` of the REST base of signed URLs and uploads, with the
// Authorization value. The Datadog headers are added by the caller just before sending, so they
// name the span current then.
http::Request metadata_post(const RemoteServices& services, std::string_view path, std::string json);

// The body of an unsuccessful answer as text, or "<failed to read response body: {}>".
boost::asio::awaitable<std::string> error_body_text(http::Response& response);

}  // namespace vorn::rest::detail
