#include "http/client.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/body_stream.hpp"
#include "http/connection.hpp"
#include "http/connection_pool.hpp"
#include "http/tls_context.hpp"
#include "http/url.hpp"

namespace vorn::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// Heads larger than this are refused; ours are small, and the limit bounds a hostile server.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
// The longest header name or value a message can hold: Beast keeps their lengths in 16 bits,
// with room for the line's CRLF, and throws beyond that.
constexpr std::size_t kMaxFieldBytes = 65'533;

using OutgoingHead = beast_http::request_header<>;
// A body held by the request is sent as a view of its bytes, so the message holds no copy.
using HeldBodyMessage = beast_http::request<beast_http::span_body<const char>>;
// A streamed body goes out one piece at a time from the caller's buffer.
using StreamedBodyMessage = beast_http::request<beast_http::buffer_body>;

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_field_value_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

beast_http::verb to_verb(Method method) {
  switch (method) {
    case Method::Get: return beast_http::verb::get;
    case Method::Head: return beast_http::verb::head;
    case Method::Post: return beast_http::verb::post;
    case Method::Put: return beast_http::verb::put;
    case Method::Patch: return beast_http::verb::patch;
    case Method::Delete: return beast_http::verb::delete_;
    case Method::Options: return beast_http::verb::options;
  }
  return beast_http::verb::get;
}

// Header names may be shown in errors; values never are (Authorization is a secret). The
// framing of the body (Content-Length) is left to the writing.
Expected<OutgoingHead, HttpError> build_head(const Request& request, const Url& url) {
  if (request.streamed_body && request.streamed_body->size > 0 && request.streamed_body->buffer.empty()) {
    return unexpected(HttpError{HttpStep::BuildRequest, "streamed body without a buffer"});
  }
  OutgoingHead message;
  message.method(to_verb(request.method));
  message.target(url.target);
  message.version(11);
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (name.size() > kMaxFieldBytes) return unexpected(HttpError{HttpStep::BuildRequest, "header name too long"});
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return unexpected(HttpError{HttpStep::BuildRequest, "invalid header name"});
    if (value.size() > kMaxFieldBytes) {
      return unexpected(HttpError{HttpStep::BuildRequest, "value of header " + name + " too long (" +
                                                              std::to_string(value.size()) + " bytes, at most " +
                                                              std::to_string(kMaxFieldBytes) + ")"});
    }
    if (!std::all_of(value.begin(), value.end(), is_field_value_char))
      return unexpected(HttpError{HttpStep::BuildRequest, "invalid value for header " + name});
    has_host = has_host || beast_http::string_to_field(name) == beast_http::field::host;
  }
  if (!has_host && url.host_header().size() > kMaxFieldBytes) {
    return unexpected(HttpError{HttpStep::BuildRequest, "host name too long"});
  }
  if (!has_host) message.set(beast_http::field::host, url.host_header());
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  return message;
}

// Writes the request: `head` and then its body. A piece of a streamed body that cannot be
// fetched ends the writing with `fill_failure` set; the connection is then out of step.
asio::awaitable<boost::system::error_code> write_request(Connection& connection, const Request& request,
                                                         const OutgoingHead& head,
                                                         std::optional<std::string>& fill_failure) {
  const auto use = asio::as_tuple(asio::use_awaitable);
  if (!request.streamed_body) {
    HeldBodyMessage message{OutgoingHead(head)};
    if (request.body) message.body() = {request.body->data(), request.body->size()};
    message.prepare_payload();
    auto [ec, written] = co_await connection.with_stream([&](auto& stream) {
      return beast_http::async_write(stream, message, use);
    });
    (void)written;
    co_return ec;
  }

  const StreamedBody& body = *request.streamed_body;
  StreamedBodyMessage message{OutgoingHead(head)};
  message.content_length(body.size);
  beast_http::request_serializer<beast_http::buffer_body> serializer{message};
  std::uint64_t offset = 0;
  for (;;) {
    // The head goes out with the first piece, so a body whose first piece cannot be fetched
    // sends nothing at all.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(body.buffer.size(), body.size - offset));
    const std::span<char> piece = body.buffer.first(length);
    if (length > 0) {
      auto filled = body.fill(offset, piece);
      if (!filled) {
        fill_failure = std::move(filled).error();
        co_return boost::system::error_code(boost::system::errc::io_error, boost::system::generic_category());
      }
    }
    offset += length;
    message.body().data = length > 0 ? piece.data() : nullptr;
    message.body().size = length;
    message.body().more = offset < body.size;
    auto [ec, written] = co_await connection.with_stream([&](auto& stream) {
      return beast_http::async_write(stream, serializer, use);
    });
    (void)written;
    // The piece is out and the serializer asks for the next one.
    if (ec == beast_http::error::need_buffer) continue;
    co_return ec;
  }
}

Headers copy_headers(const beast_http::response_header<>& head) {
  Headers headers;
  for (const auto& field : head)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

std::unique_ptr<ResponseParser> make_parser(Method method) {
  auto parser = std::make_unique<ResponseParser>();
  parser->body_limit(boost::none);  // bodies stream through; their size is not ours to cap
  parser->header_limit(kMaxHeadBytes);
  if (method == Method::Head) parser->skip(true);
  return parser;
}

}  // namespace

struct HttpClient::State {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<ConnectionPool> pool;

  // Parsing the compiled-in roots takes tens of milliseconds, so it waits for the first https
  // request; clients that only speak plain HTTP (tests against loopback) never pay for it.
  std::once_flag tls_once;
  std::shared_ptr<asio::ssl::context> tls;
  std::string tls_failure;

  asio::ssl::context* tls_context() {
    std::call_once(tls_once, [this] {
      auto made = make_client_tls_context(options.extra_root_ca_pem);
      if (made)
        tls = std::move(*made);
      else
        tls_failure = std::move(made).error();
    });
    return tls.get();
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->options = std::move(options);
  state_->pool = std::make_shared<ConnectionPool>(state_->options.clock);
}

asio::awaitable<Expected<Response, HttpError>> HttpClient::exchange(std::shared_ptr<State> state, Request request,
                                                                    HttpStep& step) {
  const auto use = asio::as_tuple(asio::use_awaitable);

  auto url = parse_url(request.url);
  if (!url) co_return unexpected(HttpError{HttpStep::BuildRequest, std::move(url).error()});
  auto head = build_head(request, *url);
  if (!head) co_return unexpected(std::move(head).error());
  asio::ssl::context* tls = nullptr;
  if (url->scheme == Scheme::Https) {
    tls = state->tls_context();
    if (tls == nullptr) co_return unexpected(HttpError{HttpStep::Handshake, state->tls_failure});
  }
  const std::string key = pool_key(*url);
  // A request that cannot be sent again avoids connections the server may be about to close.
  std::optional<std::chrono::steady_clock::duration> max_idle;
  if (!may_resend(request)) max_idle = state->options.unrepeatable_idle_limit;

  // A reused connection may have been closed by the server just before we wrote to it; then
  // one more try on a new connection, which cannot fail that way.
  for (int attempt = 0;; ++attempt) {
    step = HttpStep::Connect;
    std::unique_ptr<Connection> connection;
    if (attempt == 0) connection = state->pool->take(key, max_idle);
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opened = co_await open_connection(state->executor, tls, *url);
      if (!opened) co_return unexpected(std::move(opened).error());
      connection = std::move(*opened);
      state->pool->attach_to(asio::query(state->executor, asio::execution::context));
    }

    step = HttpStep::Write;
    std::optional<std::string> fill_failure;
    const auto write_ec = co_await write_request(*connection, request, *head, fill_failure);
    // Not the connection's fault: sending again would fetch the same piece again.
    if (fill_failure) co_return unexpected(HttpError{HttpStep::Write, std::move(*fill_failure)});
    if (write_ec) {
      if (reused) continue;
      co_return unexpected(HttpError{HttpStep::Write, write_ec.message()});
    }

    step = HttpStep::ReadHead;
    auto parser = make_parser(request.method);
    boost::system::error_code read_ec;
    bool answered = false;  // some bytes of an answer arrived, interim ones included
    for (;;) {
      auto [ec, n] = co_await connection->with_stream([&](auto& stream) {
        return beast_http::async_read_header(stream, connection->buffer(), *parser, use);
      });
      (void)n;
      read_ec = ec;
      answered = answered || parser->got_some();
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      const unsigned status = parser->get().result_int();
      if (read_ec || status < 100 || status >= 200 || status == 101) break;
      parser = make_parser(request.method);
    }
    if (read_ec) {
      // Nothing at all came back on a reused connection: the server had closed it, perhaps
      // after reading the request. Sending again is safe only for a request whose repetition
      // changes nothing.
      if (reused && !answered && may_resend(request)) continue;
      co_return unexpected(HttpError{HttpStep::ReadHead, read_ec.message()});
    }

    const auto& head = parser->get();
    const int status = head.result_int();
    std::string reason(head.reason());
    Headers headers = copy_headers(head.base());
    auto body = std::make_unique<BodyStream>(state->pool, key, std::move(connection),
                                             std::move(parser));
    body->finish_if_done();  // no body at all (204, 304, HEAD, length 0): connection is free
    co_return Response(status, std::move(reason), std::move(headers), std::move(body));
  }
}

asio::awaitable<Expected<Response, HttpError>> HttpClient::send(Request request) const {
  // Failures are values past this point: whatever throws inside (an allocation, a library
  // limit) is reported as a failure of the step it happened in.
  HttpStep step = HttpStep::BuildRequest;
  try {
    co_return co_await exchange(state_, std::move(request), step);
  } catch (const std::exception& e) {
    co_return unexpected(HttpError{step, e.what()});
  }
}

}  // namespace vorn::http
