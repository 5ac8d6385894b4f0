/*
 * Asks the metadata service for a node's signed download URL. The request is built by
 * metadata_post, marked repeatable, given Datadog headers last and sent once through the shared
 * client. The answer then passes four checks in turn: transport, status, body read and decode, and
 * presence of data. Each failing check records an event and one operator line naming the node,
 * then gives EIO.
 */
#include "rest/signed_url.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include "datadog_trace/datadog_headers.hpp"
#include "http/status.hpp"
#include "rest/answer_limits.hpp"
#include "rest/metadata_request.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::rest {

using tracing::Level;
using tracing::kDefaultTarget;

boost::asio::awaitable<Expected<GetSignedUrlData, Errno>> get_signed_url(const RemoteServices& services,
                                                                          std::uint64_t node_id) {
  // The decimal id serves both the request body and every message.
  const std::string node = std::to_string(node_id);
  auto request = detail::metadata_post(services, "/vorn/get-signed-url",
                                       to_json(GetSignedUrlRequest{node, EventData::vorn_fuse()}));
  request.repeatable = true;  // hands out a URL and changes nothing
  request = datadog_trace::with_datadog_headers(std::move(request));
  auto sent = co_await services.client.send(std::move(request));
  if (!sent) {
    const std::string error = sent.error().to_string();
    tracing::event(Level::Error, kDefaultTarget, "get-signed-url request failed", {{"error", error}});
    tracing::print_operator_line("failed to get signed download URL for node " + node + ": " + error);
    co_return unexpected(EIO);
  }
  http::Response& response = *sent;
  const int status = response.status();
  tracing::event(Level::Info, kDefaultTarget, "get-signed-url response", {{"http.status_code", status}});
  if (!http::is_success(status)) {
    // The error body is logged as text even when reading it fails.
    const std::string body = co_await detail::error_body_text(response);
    tracing::event(Level::Warn, kDefaultTarget, "get-signed-url returned unsuccessful status",
                   {{"http.status_code", status}, {"body", body}});
    tracing::print_operator_line("get-signed-url failed for node " + node + " with " + http::format_status(status) +
                                 ": " + body);
    co_return unexpected(EIO);
  }

  // A successful body is read up to kMaxAnswerBytes; a read failure and a decode failure share the
  // one report below.
  auto body = co_await response.read_all(kMaxAnswerBytes);
  std::optional<GetSignedUrlResponse> parsed;
  std::string parse_error;
  if (!body) {
    parse_error = body.error().to_string();
  } else if (auto record = read_get_signed_url_response(*body)) {
    parsed = std::move(*record);
  } else {
    // The reader's positioned failure text is dropped in favour of the fixed kDecodeFailure.
    parse_error = std::string(detail::kDecodeFailure);
  }
  if (!parsed) {
    tracing::event(Level::Error, kDefaultTarget, "get-signed-url response parse failed", {{"error", parse_error}});
    tracing::print_operator_line("failed to parse get-signed-url response for node " + node + ": " + parse_error);
    co_return unexpected(EIO);
  }
  // A decoded answer whose data is empty carries no URL.
  if (!parsed->data) {
    tracing::event(Level::Warn, kDefaultTarget, "get-signed-url response missing data.url");
    tracing::print_operator_line("get-signed-url response for node " + node + " did not include data.url");
    co_return unexpected(EIO);
  }
  tracing::event(Level::Info, kDefaultTarget, "got signed download url",
                 {{"signed_url_len", static_cast<std::uint64_t>(parsed->data->url.size())}});
  co_return std::move(*parsed->data);
}

}  // namespace vorn::rest
