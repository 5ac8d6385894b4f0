#include "rest/upload_calls.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include "datadog_trace/datadog_headers.hpp"
#include "http/status.hpp"
#include "rest/metadata_request.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::rest {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

// The two calls share their wire steps and their failure reports; `call` is the name events
// and lines use ("start-upload"), `verb` the words of the request failure line ("start upload").
struct UploadCall {
  std::string_view endpoint;
  std::string_view call;
  std::string_view verb;
};
constexpr UploadCall kStartUpload{"/vorn/start-upload", "start-upload", "start upload"};
constexpr UploadCall kEndUpload{"/vorn/end-upload", "end-upload", "end upload"};

void report_parse_failure(const UploadCall& call, const std::string& path, const std::string& error) {
  const std::string name(call.call);
  tracing::event(Level::Error, kDefaultTarget, name + " response parse failed", {{"error", error}});
  tracing::print_operator_line("failed to parse " + name + " response for " + path + ": " + error);
}

void report_missing(std::string_view event, const std::string& line) {
  tracing::event(Level::Warn, kDefaultTarget, event);
  tracing::print_operator_line(line);
}

// Sends the call and gives the body of a 2xx answer; every failure is reported here and is EIO.
boost::asio::awaitable<Expected<std::string, Errno>> post_upload_call(const RemoteServices& services,
                                                                     const UploadCall& call, std::string json,
                                                                     const std::string& path) {
  const std::string name(call.call);
  auto request = detail::metadata_post(services, call.endpoint, std::move(json));
  request = datadog_trace::with_datadog_headers(std::move(request));
  auto sent = co_await services.client.send(std::move(request));
  if (!sent) {
    const std::string error = sent.error().to_string();
    tracing::event(Level::Error, kDefaultTarget, name + " request failed", {{"error", error}});
    tracing::print_operator_line("failed to " + std::string(call.verb) + " for " + path + ": " + error);
    co_return unexpected(EIO);
  }
  http::Response& response = *sent;
  const int status = response.status();
  tracing::event(Level::Info, kDefaultTarget, name + " response", {{"http.status_code", status}});
  if (!http::is_success(status)) {
    const std::string body = co_await detail::error_body_text(response);
    tracing::event(Level::Warn, kDefaultTarget, name + " returned unsuccessful status",
                   {{"http.status_code", status}, {"body", body}});
    tracing::print_operator_line(name + " failed for " + path + " with " + http::format_status(status) + ": " + body);
    co_return unexpected(EIO);
  }
  auto body = co_await response.read_all();
  if (!body) {
    report_parse_failure(call, path, body.error().to_string());
    co_return unexpected(EIO);
  }
  co_return std::move(*body);
}

}  // namespace

boost::asio::awaitable<Expected<StartUploadData, Errno>> start_upload(const RemoteServices& services,
                                                                       StartUploadRequest request) {
  const std::string path = request.path;
  auto body = co_await post_upload_call(services, kStartUpload, to_json(request), path);
  if (!body) co_return unexpected(body.error());
  auto record = read_start_upload_response(*body);
  if (!record) {
    report_parse_failure(kStartUpload, path, std::string(detail::kDecodeFailure));
    co_return unexpected(EIO);
  }
  if (!record->data) {
    report_missing("start-upload response missing data", "start-upload response for " + path + " did not include data");
    co_return unexpected(EIO);
  }
  co_return std::move(*record->data);
}

boost::asio::awaitable<Expected<EndUploadData, Errno>> end_upload(const RemoteServices& services,
                                                                   EndUploadRequest request) {
  const std::string path = request.path;
  auto body = co_await post_upload_call(services, kEndUpload, to_json(request), path);
  if (!body) co_return unexpected(body.error());
  auto record = read_end_upload_response(*body);
  if (!record) {
    report_parse_failure(kEndUpload, path, std::string(detail::kDecodeFailure));
    co_return unexpected(EIO);
  }
  if (!record->data) {
    report_missing("end-upload response missing data.version_id",
                   "end-upload response for " + path + " did not include data.version_id");
    co_return unexpected(EIO);
  }
  co_return std::move(*record->data);
}

}  // namespace vorn::rest
