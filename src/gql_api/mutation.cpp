/*
 * Sends one namespace mutation and reports the outcome as an errno, recording it in a span, in
 * events and in an operator line. The request is sent once and the outcome is checked in order. No
 * response gives EIO. A status outside 2xx gives EIO, with the body shown raw. An unreadable or
 * malformed body gives EIO. An empty error list gives 0. Otherwise mutation_errno chooses the
 * errno from the listed errors.
 */
#include "gql_api/mutation.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>

#include "datadog_trace/datadog_headers.hpp"
#include "gql_api/error_list.hpp"
#include "gql_api/mutation_errno.hpp"
#include "http/request.hpp"
#include "http/status.hpp"
#include "rest/answer_limits.hpp"
#include "rest/utf8_lossy.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::gql_api::detail {

namespace {
using tracing::kGqlApiTarget;
using tracing::Level;
}  // namespace

boost::asio::awaitable<Errno> send_mutation(const rest::RemoteServices& services, std::string operation,
                                            std::string body) {
  // `operation` is declared for the exporters' schema but left empty: messages carry it instead.
  auto span = tracing::span_in(kGqlApiTarget, "network:gql.mutation",
                               {{"operation", tracing::empty}, {"endpoint", services.gql_url}});
  auto in_call = span.enter();

  http::Request request(http::Method::Post, services.gql_url);
  request.add_header("Authorization", services.auth_value);
  request.set_json_body(std::move(body));
  // Trace headers are added to the finished request, after the authorization header and the body
  // are set.
  request = datadog_trace::with_datadog_headers(std::move(request));

  auto sent = co_await services.client.send(std::move(request));
  if (!sent) {
    const std::string error = sent.error().to_string();
    tracing::event(Level::Error, kGqlApiTarget, "GraphQL mutation request failed", {{"error", error}});
    tracing::print_operator_line("failed to execute " + operation + " GraphQL mutation: " + error);
    co_return EIO;
  }
  http::Response& response = *sent;
  const int status = response.status();
  tracing::event(Level::Info, kGqlApiTarget, "GraphQL mutation response", {{"http.status_code", status}});

  // Any 2xx status, 204 included, goes on to read and parse the body as an answer document.
  if (status < 200 || status > 299) {
    // Shown to the operator as it came; an error document here is never interpreted.
    auto read = co_await response.read_all(rest::kMaxAnswerBytes);
    const std::string text = read ? rest::utf8_lossy(*read)
                                  : "<failed to read response body: " + read.error().to_string() + ">";
    tracing::event(Level::Warn, kGqlApiTarget, "GraphQL mutation returned unsuccessful status",
                   {{"http.status_code", status}, {"body", text}});
    tracing::print_operator_line(operation + " GraphQL mutation failed with " + http::format_status(status) + ": " +
                                 text);
    co_return EIO;
  }

  auto read = co_await response.read_all(rest::kMaxAnswerBytes);
  // A failed read and a malformed document take the same path, so both are logged and shown as a
  // parse failure.
  Expected<GqlResponse, std::string> parsed =
      read ? read_gql_response(*read) : Expected<GqlResponse, std::string>(unexpected(read.error().to_string()));
  if (!parsed) {
    tracing::event(Level::Error, kGqlApiTarget, "GraphQL mutation response parse failed",
                   {{"error", parsed.error()}});
    tracing::print_operator_line("failed to parse " + operation + " GraphQL mutation response: " + parsed.error());
    co_return EIO;
  }
  const auto& errors = parsed->errors;
  // Success is decided by the error list alone; the answer's data is never looked at.
  if (errors.empty()) co_return 0;

  // Only the first error's message chooses the errno; the count and every message still reach the
  // operator line.
  const Errno result = mutation_errno(operation, errors);
  tracing::event(Level::Warn, kGqlApiTarget, "GraphQL mutation returned errors",
                 {{"error_count", static_cast<std::uint64_t>(errors.size())}, {"errno", result}});
  tracing::print_operator_line(operation + " GraphQL mutation returned " + std::to_string(errors.size()) +
                               " error(s): " + format_error_messages(errors));
  co_return result;
}

}  // namespace vorn::gql_api::detail
