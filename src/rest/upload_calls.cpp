#include "rest/upload_calls.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include "datadog_trace/datadog_headers.hpp"
#include "http/status.hpp"
#include "rest/answer_limits.hpp"
#include "rest/metadata_request.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::rest {
namespace {

using tracing::Level;
using tracing::kDefaultTarget;

// The two calls share their wire steps and their failure reports; `call` is the name events
// and lines use ("start-upload"), `verb` the words of the request failure line ("start upload"),
// `data` what an answer without its data is said to lack.
struct UploadCall {
  std::string_view endpoint;
  std::string_view call;
  std::string_view verb;
  std::string_view data;
};
constexpr UploadCall kStartUpload{"/vorn/start-upload", "start-upload", "start upload", "data"};
constexpr UploadCall kEndUpload{"/vorn/end-upload", "end-upload", "end upload", "data.version_id"};

void report_parse_failure(const UploadCall& call, const std::string& path, const std::string& error) {
  const std::string name(call.call);
  tracing::event(Level::Error, kDefaultTarget, name + " response parse failed", {{"error", error}});
  tracing::print_operator_line("failed to parse " + name + " response for " + path + ": " + error);
}


// Sends the call and gives the body of a 2xx answer; every failure is reported here and is EIO.
boost::asio::awaitable<Expected<std::string, Errno>> post_upload_call(const RemoteServices& services,
                                                                     const UploadCall& call, std::string json,
                                                                     const std::string& path) {
  const std::string name(call.call);
  auto request = detail::metadata_post(services, call.endpoint, std::move(json));
  // Sent again only when a kept-alive connection closed before any byte of an answer came,
  // which almost always means the call never reached the service. Should it have been handled
  // all the same, a second start leaves one more unended upload behind, which the service
  // already has to tolerate (or, for an empty file, one more empty version), and a second end
  // names an upload that is already ended: it can make no other version, and at worst fails
  // as the lost answer would have.
  request.repeatable = true;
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
  auto body = co_await response.read_all(kMaxAnswerBytes);
  if (!body) {
    report_parse_failure(call, path, body.error().to_string());
    co_return unexpected(EIO);
  }
  co_return std::move(*body);
}

// The `data` of an answer's record; a body that is not the record, or one without `data`, is
// reported here and is EIO.
template <class Record>
auto data_of(const UploadCall& call, const std::string& path, Expected<Record, std::string> record)
    -> Expected<typename decltype(Record::data)::value_type, Errno> {
  if (!record) {
    report_parse_failure(call, path, std::string(detail::kDecodeFailure));
    return unexpected(EIO);
  }
  if (!record->data) {
    const std::string name(call.call);
    const std::string data(call.data);
    tracing::event(Level::Warn, kDefaultTarget, name + " response missing " + data);
    tracing::print_operator_line(name + " response for " + path + " did not include " + data);
    return unexpected(EIO);
  }
  return std::move(*record->data);
}

}  // namespace

boost::asio::awaitable<Expected<StartUploadData, Errno>> start_upload(const RemoteServices& services,
                                                                       StartUploadRequest request) {
  const std::string path = request.path;
  auto body = co_await post_upload_call(services, kStartUpload, to_json(request), path);
  if (!body) co_return unexpected(body.error());
  co_return data_of(kStartUpload, path, read_start_upload_response(*body));
}

boost::asio::awaitable<Expected<EndUploadData, Errno>> end_upload(const RemoteServices& services,
                                                                   EndUploadRequest request) {
  const std::string path = request.path;
  auto body = co_await post_upload_call(services, kEndUpload, to_json(request), path);
  if (!body) co_return unexpected(body.error());
  co_return data_of(kEndUpload, path, read_end_upload_response(*body));
}

}  // namespace vorn::rest
