#include "gql_sub/connection.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "datadog_trace/datadog_headers.hpp"
#include "http/status.hpp"
#include "http/tls_context.hpp"
#include "tracing/spawn.hpp"
#include "tracing/traced_executor.hpp"

namespace vorn::gql_sub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// The largest message and the largest frame we take in; larger ones fail the read.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// How much of a message one read step takes in at most.
constexpr std::size_t kReadStepBytes = 64 * 1024;
// The longest header value the upgrade request can hold: Beast keeps header lengths in 16 bits,
// with room for the line's CRLF, and throws beyond that.
constexpr std::size_t kMaxHeaderBytes = 65'533;

using Result = Expected<void, SubscriptionError>;

SubscriptionError websocket_error(std::string description) {
  return SubscriptionError{SubscriptionError::WebSocket{std::move(description)}};
}

SubscriptionError protocol_error(std::string text) {
  return SubscriptionError{SubscriptionError::Protocol{std::move(text)}};
}

// How a failure of the WebSocket client reads to its caller.
SubscriptionError from_websocket(const beast::error_code& ec) {
  // A close handshake, or an operation on a stream that is already closed.
  if (ec == websocket::error::closed || ec == net::error::operation_aborted) {
    return SubscriptionError{SubscriptionError::Disconnected{}};
  }
  if (ec == net::error::eof || ec == net::error::connection_reset || ec == beast::http::error::end_of_stream) {
    return websocket_error("connection reset without closing handshake");
  }
  return websocket_error(ec.message());
}

struct WsUrl {
  std::string scheme;
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;
};

// Splits a ws(s) URL; the error names the fault without quoting the URL.
Expected<WsUrl, std::string> parse_ws_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return unexpected(std::string("URL has no scheme"));
  WsUrl url;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return unexpected(std::string("invalid URL scheme"));
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 address in URL"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("invalid URL authority"));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return unexpected(std::string("URL has no host"));
  url.host = std::string(host);

  const bool secure = url.scheme == "wss";
  url.port = secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
      return unexpected(std::string("invalid port number in URL"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  const bool bracketed = url.host.find(':') != std::string::npos;
  url.host_header = bracketed ? "[" + url.host + "]" : url.host;
  if (url.port != (secure ? 443 : 80)) url.host_header += ":" + std::to_string(url.port);

  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

// A header value may hold tabs and bytes from 0x20 up, but neither other controls nor DEL.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

class Transport {
 public:
  struct Read {
    beast::error_code ec;
    bool frame_too_big = false;  // the limit that `ec` reports was the frame limit
    std::string data;
    bool binary = false;
  };
  virtual ~Transport() = default;
  virtual awaitable<beast::error_code> write_text(std::string text) = 0;
  // With `watch_silence`, the read fails with beast::error::timeout once the server has been
  // silent for the connection's silence limit (a ping goes out halfway).
  virtual awaitable<Read> read(bool watch_silence) = 0;
};

}  // namespace detail

namespace {

template <class NextLayer>
class BeastTransport final : public detail::Transport {
 public:
  template <class... Args>
  explicit BeastTransport(std::chrono::milliseconds silence_limit, Args&&... args)
      : ws(std::forward<Args>(args)...), silence_limit_(silence_limit) {}

  awaitable<beast::error_code> write_text(std::string text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
    co_return ec;
  }

  // Beast limits only whole messages, but it checks each data frame as the frame begins, against
  // the message's bytes so far plus the frame's length. Reading a step at a time with the limit
  // set to what has arrived plus one frame's worth (never above the message limit) bounds every
  // frame as well as the message.
  //
  // The silence watch is the WebSocket layer's own idle timeout with keep-alive pings. Its timer
  // runs on the executor of the read that arms it, the reader's strand, so the timer, its ping
  // and the reader never run at once. It is armed only while a read waits: a reader held back
  // (by a full change channel) reads no pong, and must not find its connection closed for that.
  awaitable<Read> read(bool watch_silence) override {
    const SilenceWatch watch(ws, watch_silence ? std::optional(silence_limit_) : std::nullopt);
    beast::flat_buffer buffer;
    Read out;
    do {
      const bool frame_limit = buffer.size() + kMaxFrameBytes <= kMaxMessageBytes;
      ws.read_message_max(frame_limit ? buffer.size() + kMaxFrameBytes : kMaxMessageBytes);
      auto [ec, n] = co_await ws.async_read_some(buffer, kReadStepBytes, use_tuple);
      if (ec) {
        out.ec = ec;
        out.frame_too_big = frame_limit && ec == websocket::error::message_too_big;
        co_return out;
      }
    } while (!ws.is_message_done());
    out.data = beast::buffers_to_string(buffer.data());
    out.binary = ws.got_binary();
    co_return out;
  }

  websocket::stream<NextLayer> ws;

 private:
  // Arms the stream's idle timeout for the life of one read, and disarms it after.
  class SilenceWatch {
   public:
    SilenceWatch(websocket::stream<NextLayer>& ws, std::optional<std::chrono::milliseconds> limit) : ws_(ws) {
      if (!limit) return;
      armed_ = true;
      ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), *limit, true});
    }
    ~SilenceWatch() {
      if (armed_) ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                                  websocket::stream_base::none(), false});
    }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

   private:
    websocket::stream<NextLayer>& ws_;
    bool armed_ = false;
  };

  const std::chrono::milliseconds silence_limit_;
};

using PlainTransport = BeastTransport<beast::tcp_stream>;
using TlsTransport = BeastTransport<beast::ssl_stream<beast::tcp_stream>>;

awaitable<Result> send_on(detail::Transport& transport, const ClientMsg& message) {
  auto span = tracing::span_in(tracing::kGqlSubTarget, "network:gql_sub.send", {{"message_type", type_name(message)}});
  auto entered = span.enter();
  auto text = write_client_msg(message);
  if (!text) co_return unexpected(SubscriptionError{SubscriptionError::Json{text.error().text()}});
  beast::error_code ec;
  try {
    ec = co_await transport.write_text(std::move(*text));
  } catch (const std::exception& e) {
    co_return unexpected(websocket_error(e.what()));
  }
  if (ec) co_return unexpected(from_websocket(ec));
  co_return Result{};
}

// `watch_silence` only for the session's reads: the watch's timer runs on the executor of the
// read that armed it, and the handshake runs on another strand than the session.
awaitable<Expected<ServerMsg, SubscriptionError>> recv_on(detail::Transport& transport, bool watch_silence) {
  auto span = tracing::span_in(tracing::kGqlSubTarget, "network:gql_sub.recv");
  auto entered = span.enter();
  detail::Transport::Read read;
  try {
    read = co_await transport.read(watch_silence);
  } catch (const std::exception& e) {
    co_return unexpected(websocket_error(e.what()));
  }
  if (read.frame_too_big) co_return unexpected(websocket_error("The WebSocket frame exceeded the locally configured limit"));
  if (read.ec == beast::error::timeout) {
    co_return unexpected(websocket_error("connection silent, a ping went unanswered"));
  }
  if (read.ec) co_return unexpected(from_websocket(read.ec));
  auto message = read.binary
                     ? read_server_msg(std::span(reinterpret_cast<const unsigned char*>(read.data.data()), read.data.size()))
                     : read_server_msg(std::string_view(read.data));
  if (!message) co_return unexpected(SubscriptionError{SubscriptionError::Json{message.error().text()}});
  tracing::event(tracing::Level::Info, tracing::kGqlSubTarget, "subscription message received",
                 {{"message_type", type_name(*message)}});
  co_return std::move(*message);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// TCP (and TLS) connection and the upgrade. Fails as the opening step of `connect` fails.
template <class Transport>
awaitable<Expected<void, SubscriptionError>> open(Transport& t, const WsUrl& url, const Headers& headers) {
  auto executor = t.ws.get_executor();
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (rec) co_return unexpected(websocket_error(rec.message()));
  auto [cec, endpoint] = co_await beast::get_lowest_layer(t.ws).async_connect(endpoints, use_tuple);
  if (cec) co_return unexpected(websocket_error(cec.message()));

  if constexpr (std::is_same_v<Transport, TlsTransport>) {
    SSL* ssl = t.ws.next_layer().native_handle();
    if (auto set = http::configure_peer_verification(ssl, url.host); !set) {
      co_return unexpected(websocket_error(set.error()));
    }
    auto [hec] = co_await t.ws.next_layer().async_handshake(net::ssl::stream_base::client, use_tuple);
    if (hec) co_return unexpected(websocket_error(http::describe_handshake_failure(ssl, hec)));
  }

  t.ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  t.ws.read_message_max(kMaxMessageBytes);
  t.ws.auto_fragment(false);
  websocket::response_type response;
  auto [wec] = co_await t.ws.async_handshake(response, url.host_header, url.target, use_tuple);
  if (wec == websocket::error::upgrade_declined) {
    co_return unexpected(SubscriptionError{SubscriptionError::HandshakeRejected{
        "websocket upgrade rejected with status " + http::format_status(static_cast<int>(response.result_int()))}});
  }
  if (wec) co_return unexpected(from_websocket(wec));
  if (response[beast::http::field::sec_websocket_protocol] != kSubprotocol) {
    co_return unexpected(websocket_error("server did not agree to the graphql-transport-ws subprotocol"));
  }
  tracing::event(tracing::Level::Info, tracing::kGqlSubTarget, "subscription websocket connected",
                 {{"http.status_code", static_cast<std::uint64_t>(response.result_int())}});
  co_return Expected<void, SubscriptionError>{};
}

awaitable<Expected<std::shared_ptr<detail::Transport>, SubscriptionError>> open_transport(
    const WsUrl& url, const Headers& headers, const ConnectSettings& settings) {
  auto executor = tracing::runtime_executor(co_await net::this_coro::executor);
  if (url.scheme == "ws") {
    auto t = std::make_shared<PlainTransport>(settings.silence_limit, executor);
    if (auto opened = co_await open(*t, url, headers); !opened) co_return unexpected(std::move(opened).error());
    co_return std::shared_ptr<detail::Transport>(std::move(t));
  }
  if (url.scheme != "wss") co_return unexpected(websocket_error("URL scheme not supported"));
  auto tls = settings.tls;
  if (!tls) {
    auto made = http::make_client_tls_context();
    if (!made) co_return unexpected(websocket_error(made.error()));
    tls = std::move(*made);
  }
  auto t = std::make_shared<TlsTransport>(settings.silence_limit, executor, *tls);
  if (auto opened = co_await open(*t, url, headers); !opened) co_return unexpected(std::move(opened).error());
  // The context must outlive the stream that uses it.
  struct Holder final : detail::Transport {
    std::shared_ptr<net::ssl::context> context;
    std::shared_ptr<TlsTransport> inner;
    awaitable<beast::error_code> write_text(std::string text) override { return inner->write_text(std::move(text)); }
    awaitable<Read> read(bool watch_silence) override { return inner->read(watch_silence); }
  };
  auto holder = std::make_shared<Holder>();
  holder->context = std::move(tls);
  holder->inner = std::move(t);
  co_return std::shared_ptr<detail::Transport>(std::move(holder));
}

awaitable<Expected<Connection, SubscriptionError>> connect_in_span(std::string url_text, std::string authorization,
                                                                   ConnectSettings settings) {
  auto url = parse_ws_url(url_text);
  if (!url) co_return unexpected(protocol_error("failed to build websocket request: " + url.error()));
  if (!valid_header_value(authorization)) {
    co_return unexpected(protocol_error("invalid authorization header: failed to parse header value"));
  }

  Headers headers{{"Sec-WebSocket-Protocol", std::string(kSubprotocol)},
                  {"Authorization", authorization},
                  {"User-Agent", std::string(kUserAgent)}};
  // Taken here, while the connect span is current, rather than inside the handshake.
  beast::http::fields trace;
  datadog_trace::insert_datadog_headers(trace);
  for (const auto& field : trace) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (url->host_header.size() > kMaxHeaderBytes) {
    co_return unexpected(protocol_error("failed to build websocket request: host name too long"));
  }
  for (const auto& [name, value] : headers) {
    if (value.size() > kMaxHeaderBytes) {
      co_return unexpected(protocol_error("failed to build websocket request: value of header " + name +
                                          " too long (" + std::to_string(value.size()) + " bytes, at most " +
                                          std::to_string(kMaxHeaderBytes) + ")"));
    }
  }
  auto opened = co_await open_transport(*url, headers, settings);
  if (!opened) co_return unexpected(std::move(opened).error());
  std::shared_ptr<detail::Transport> transport = std::move(*opened);

  JsonValue init{JsonObject{}};
  init.set_member("authorization", JsonValue(std::move(authorization)));
  const ClientMsg connection_init{ClientMsg::ConnectionInit{std::move(init)}};
  if (auto sent = co_await send_on(*transport, connection_init); !sent) co_return unexpected(std::move(sent).error());

  static const ClientMsg pong{ClientMsg::Pong{}};
  for (;;) {
    auto message = co_await recv_on(*transport, false);
    if (!message) co_return unexpected(std::move(message).error());
    if (std::holds_alternative<ServerMsg::ConnectionAck>(message->value)) {
      tracing::event(tracing::Level::Info, tracing::kGqlSubTarget, "subscription websocket handshake acknowledged");
      co_return Connection{SendHalf(transport), RecvHalf(transport)};
    }
    if (std::holds_alternative<ServerMsg::Ping>(message->value)) {
      if (auto sent = co_await send_on(*transport, pong); !sent) co_return unexpected(std::move(sent).error());
      continue;
    }
    if (std::holds_alternative<ServerMsg::Pong>(message->value)) continue;
    co_return unexpected(SubscriptionError{
        SubscriptionError::HandshakeRejected{"expected connection_ack, got " + std::string(type_name(*message))}});
  }
}

// Failures are values past this point: whatever throws while connecting (an allocation, a
// library limit) fails the attempt like any other WebSocket failure.
awaitable<Expected<Connection, SubscriptionError>> connect_guarded(std::string url, std::string authorization,
                                                                   ConnectSettings settings) {
  try {
    co_return co_await connect_in_span(std::move(url), std::move(authorization), std::move(settings));
  } catch (const std::exception& e) {
    co_return unexpected(websocket_error(e.what()));
  }
}

}  // namespace

awaitable<Result> SendHalf::send(const ClientMsg& message) { return send_on(*transport_, message); }

awaitable<Expected<ServerMsg, SubscriptionError>> RecvHalf::recv() { return recv_on(*transport_, true); }

awaitable<Expected<Connection, SubscriptionError>> connect(std::string url, std::string authorization,
                                                           ConnectSettings settings) {
  auto span = tracing::span_in(tracing::kGqlSubTarget, "network:gql_sub.connect", {{"url", url}});
  return tracing::in_span(std::move(span), connect_guarded(std::move(url), std::move(authorization), std::move(settings)));
}

}  // namespace vorn::gql_sub
