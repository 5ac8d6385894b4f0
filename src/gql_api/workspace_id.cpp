/*
 * Asks the GraphQL service which account the token belongs to and returns that id as a number.
 * fetch_workspace_id sends the BasicInfo query and retries once, only when no response came back.
 * It then checks, in order, the status, the body read, the parse, the error list, the presence of
 * data and of accountInfoCurrent, and finally converts the id with parse_workspace_id. Each
 * failure becomes the returned message.
 */
#include "gql_api/workspace_id.hpp"

#include "datadog_trace/datadog_headers.hpp"
#include "gql_api/error_list.hpp"
#include "http/request.hpp"
#include "http/status.hpp"
#include "rest/answer_limits.hpp"
#include "rest/utf8_lossy.hpp"

namespace vorn::gql_api {

namespace {

http::Request basic_info_request(const std::string& gql_url, const std::string& auth_value) {
  http::Request request(http::Method::Post, gql_url);
  request.add_header("Authorization", auth_value);
  // The query takes no variables, so the request body holds the query text and "variables": {}.
  request.set_json_body(to_json(GqlRequest<EmptyVars>{std::string(kBasicInfoQuery), {}}));
  return datadog_trace::with_datadog_headers(std::move(request));
}

}  // namespace

boost::asio::awaitable<Expected<std::uint64_t, std::string>> fetch_workspace_id(http::HttpClient client,
                                                                                std::string gql_url,
                                                                                std::string auth_value) {
  auto sent = co_await client.send(basic_info_request(gql_url, auth_value));
  if (!sent) {
    // Only a send that got no response at all is worth one immediate second try.
    const std::string first = "BasicInfo GraphQL request failed: " + sent.error().to_string();
    // The retry builds a new request by calling basic_info_request again.
    sent = co_await client.send(basic_info_request(gql_url, auth_value));
    if (!sent) {
      co_return unexpected("BasicInfo GraphQL request failed after retry: " + sent.error().to_string() +
                           "; first attempt failed: " + first);
    }
  }
  http::Response& response = *sent;
  const int status = response.status();
  // The body is read before the status check, so the error path and the success path share this
  // one read.
  auto read = co_await response.read_all(rest::kMaxAnswerBytes);

  if (status < 200 || status > 299) {
    const std::string text = read ? rest::utf8_lossy(*read)
                                  : "<failed to read response body: " + read.error().to_string() + ">";
    co_return unexpected("BasicInfo GraphQL request failed with " + http::format_status(status) + ": " + text);
  }

  Expected<BasicInfoResponse, std::string> parsed =
      read ? read_basic_info_response(*read) : Expected<BasicInfoResponse, std::string>(unexpected(read.error().to_string()));
  if (!parsed) co_return unexpected("failed to parse BasicInfo GraphQL response: " + parsed.error());
  if (!parsed->errors.empty()) {
    co_return unexpected("BasicInfo GraphQL returned " + std::to_string(parsed->errors.size()) +
                         " error(s): " + format_error_messages(parsed->errors));
  }
  // A missing data and a missing accountInfoCurrent get separate messages, telling which level of
  // the answer was empty.
  if (!parsed->data) co_return unexpected(std::string("BasicInfo GraphQL response was missing data"));
  if (!parsed->data->accountInfoCurrent) {
    co_return unexpected(std::string("BasicInfo GraphQL response was missing accountInfoCurrent"));
  }
  co_return parse_workspace_id(parsed->data->accountInfoCurrent->id);
}

}  // namespace vorn::gql_api
