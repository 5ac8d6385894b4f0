/*
 * Fetches a directory subtree listing for a path from the plinth service, with up to three
 * attempts. Each attempt builds a fresh POST carrying the path's remote URI, sends it, maps the
 * status, reads the body up to `max_listing_bytes`, repairs invalid UTF-8 and parses it. Only the
 * listed transient statuses are retried, after a one-second pause; 403 and 404 map to EACCES and
 * ENOENT. Transport, body-read and parse failures return EIO at once. Each step runs in its own
 * tracing span.
 */
#include "rest/get_subtree.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "async/sleep.hpp"
#include "datadog_trace/datadog_headers.hpp"
#include "http/body_buffer.hpp"
#include "http/request.hpp"
#include "json/utf8.hpp"
#include "rest/answer_limits.hpp"
#include "rest/metadata_request.hpp"
#include "rest/utf8_lossy.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::rest {
namespace {

using tracing::Level;

// Counts the first try, so at most two retries follow it.
constexpr std::int64_t kMaxAttempts = 3;
// The service's transient answers: worth another try after a pause.
constexpr int kRetryableStatuses[] = {408, 429, 500, 502, 503, 504};
constexpr auto kRetryPause = std::chrono::seconds(1);

bool is_retryable(int status) {
  // A linear scan over the six statuses.
  for (int s : kRetryableStatuses) {
    if (s == status) return true;
  }
  return false;
}

// Enough of a body that fails to parse for an operator to see what came back; a listing body
// may be any size, and the standard-error line must stay a line.
constexpr std::size_t kQuotedBodyBytes = 4096;

// `body` (valid UTF-8) cut to kQuotedBodyBytes at a character boundary, with a marker saying
// how much was left out.
std::string quoted_body(std::string_view body) {
  // A body that fits is quoted whole.
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  std::size_t cut = kQuotedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  // `cut` backs up over UTF-8 continuation bytes so a character is never split. For example, with
  // a 5000-byte body where byte 4096 continues a character that starts at 4095, cut becomes 4095
  // and the marker reads "(905 more bytes)".
  return std::string(body.substr(0, cut)) + "... (" + std::to_string(body.size() - cut) + " more bytes)";
}

}  // namespace

std::string remote_uri(const RemoteServices& services, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes were stripped above, so "/a/b" and "a/b" give the same URI.
  std::string uri = "zarnik://" + std::to_string(services.account_id) + ".account/";
  uri.append(path);
  return uri;
}

boost::asio::awaitable<Expected<GetSubtreeResponse, Errno>> get_subtree(const RemoteServices& services,
                                                                         std::string path) {
  auto span = tracing::span("network:plinth.get_subtree", {{"path", path}});
  auto in_call = span.enter();

  // A new request is built each time because `send` takes the previous one by move.
  for (std::int64_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    tracing::event(Level::Info, tracing::kDefaultTarget, "fetch subtree start",
                   {{"attempt", attempt}, {"max_attempts", kMaxAttempts}});

    http::Request request(http::Method::Post, detail::service_url(services.plinth_url, "/fuse/get-subtree"));
    {
      auto step = tracing::span("network:plinth.get_subtree.build_request", {{"attempt", attempt}});
      auto in_step = step.enter();
      request.add_header("Authorization", services.auth_value);
      request.set_json_body(to_json(PathVars{remote_uri(services, path)}));
      request.repeatable = true;  // a listing changes nothing
    }

    std::optional<Expected<http::Response, http::HttpError>> sent;
    {
      auto step = tracing::span("network:plinth.get_subtree.send", {{"attempt", attempt}});
      auto in_step = step.enter();
      // The trace headers are added last, just before the request is sent.
      request = datadog_trace::with_datadog_headers(std::move(request));
      sent.emplace(co_await services.client.send(std::move(request)));
      // A transport failure is not retried.
      if (!*sent) {
        std::string error = sent->error().to_string();
        tracing::event(Level::Error, tracing::kDefaultTarget, "fetch subtree request failed", {{"error", error}});
        tracing::print_operator_line("failed to fetch subtree for " + path + ": " + error);
        co_return unexpected(EIO);
      }
    }
    http::Response& response = sent->value();
    const int status = response.status();
    tracing::event(Level::Info, tracing::kDefaultTarget, "fetch subtree response", {{"http.status_code", status}});

    // Denied and missing paths end the call at once, with no retry.
    if (status == 403) co_return unexpected(EACCES);
    if (status == 404) co_return unexpected(ENOENT);
    if (is_retryable(status)) {
      // The response is dropped with its body unread before the pause.
      sent.reset();  // dropped unread
      // A transient status on the last attempt ends the call with EIO.
      if (attempt == kMaxAttempts) {
        tracing::event(Level::Warn, tracing::kDefaultTarget, "fetch subtree exhausted retryable status",
                       {{"attempt", attempt}});
        co_return unexpected(EIO);
      }
      tracing::event(Level::Warn, tracing::kDefaultTarget, "fetch subtree retrying after retryable status",
                     {{"attempt", attempt}});
      co_await async::sleep_for(kRetryPause);
      continue;
    }

    // Every other status, including ones not handled above, is read and parsed as a listing.
    http::BodyBuffer bytes;
    std::string repaired;
    std::string_view body;
    {
      auto step = tracing::span("network:plinth.get_subtree.read_body", {{"attempt", attempt}});
      auto in_step = step.enter();
      // A body over `max_listing_bytes` makes the read fail, and the call returns EIO.
      auto read = co_await response.read_body(services.max_listing_bytes);
      if (!read) {
        std::string error = read.error().to_string();
        tracing::event(Level::Error, tracing::kDefaultTarget, "fetch subtree response body read failed",
                       {{"error", error}});
        tracing::print_operator_line("failed to read subtree response for " + path + ": " + error);
        co_return unexpected(EIO);
      }
      bytes = std::move(*read);
      // `body` views `bytes`, which is declared outside this block so the view stays valid through
      // parsing.
      body = bytes.view();
      // Read as text where it stands; only a body that needs repairs is copied.
      if (!json::is_valid_utf8(body)) {
        // Only a body with invalid UTF-8 is copied; `body` then points into `repaired`.
        repaired = utf8_lossy(body);
        body = repaired;
      }
    }

    auto step = tracing::span("network:plinth.get_subtree.parse_body",
                              {{"attempt", attempt}, {"body_len", static_cast<std::uint64_t>(body.size())}});
    auto in_step = step.enter();
    auto parsed = read_get_subtree_response(body);
    if (!parsed) {
      tracing::event(Level::Error, tracing::kDefaultTarget, "fetch subtree response parse failed",
                     {{"error", parsed.error()}, {"body", body}});
      tracing::print_operator_line("failed to parse subtree for " + path + ": " + parsed.error() +
                                   "; body: " + quoted_body(body));
      co_return unexpected(EIO);
    }
    co_return std::move(*parsed);
  }
  co_return unexpected(EIO);  // not reached: the last attempt always returns
}

}  // namespace vorn::rest
