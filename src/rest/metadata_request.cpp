/*
 * Builds what every metadata-service call shares: the URL joined from a base and a path, the
 * authorized JSON POST, and the text logged for an unsuccessful answer.
 */
#include "rest/metadata_request.hpp"

#include "base/trim.hpp"
#include "rest/answer_limits.hpp"
#include "rest/utf8_lossy.hpp"

namespace vorn::rest::detail {

std::string service_url(std::string_view base, std::string_view path) {
  std::string url(trim_trailing_slashes(base));
  url.append(path);
  return url;
}

http::Request metadata_post(const RemoteServices& services, std::string_view path, std::string json) {
  http::Request request(http::Method::Post, service_url(services.vorn_url, path));
  request.add_header("Authorization", services.auth_value);
  request.set_json_body(std::move(json));
  return request;
}

boost::asio::awaitable<std::string> error_body_text(http::Response& response) {
  auto body = co_await response.read_all(kMaxAnswerBytes);
  if (!body) co_return "<failed to read response body: " + body.error().to_string() + ">";
  co_return utf8_lossy(*body);
}

}  // namespace vorn::rest::detail
