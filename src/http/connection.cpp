/*
 * Builds client connections by resolving the URL's host, connecting over TCP and, for https,
 * setting up name or address checks and running the TLS handshake; a plain connection is returned
 * right after connect. Each failure becomes an HttpError tagged with its step, carrying only the
 * transport's message.
 */
#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tls_context.hpp"

namespace vorn::http {

namespace asio = boost::asio;
using asio::ip::tcp;

// Under TLS the TCP socket sits beneath the SSL layer, and next_layer() reaches it, so the same
// descriptor can be probed either way.
asio::ip::tcp::socket& Connection::socket() {
  if (auto* plain = std::get_if<PlainStream>(&stream_)) return *plain;
  return std::get<std::unique_ptr<TlsStream>>(stream_)->next_layer();
}

bool Connection::unusable_while_idle() {
  if (buffer_.size() != 0) return true;
  char byte = 0;
  // MSG_PEEK leaves any byte queued and MSG_DONTWAIT keeps the probe from blocking; -1 with EAGAIN
  // means nothing arrived, the healthy idle case.
  const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // orderly close by the server
  if (n > 0) return true;   // bytes nobody asked for (a TLS close_notify alert, typically)
  // Any other error, such as a reset, also marks the connection unusable.
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

asio::awaitable<Expected<std::unique_ptr<Connection>, HttpError>> open_connection(
    asio::any_io_executor executor, asio::ssl::context* tls, const Url& url) {
  const auto use = asio::as_tuple(asio::use_awaitable);

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      url.host, std::to_string(url.port), tcp::resolver::numeric_service, use);
  if (resolve_ec) co_return unexpected(HttpError{HttpStep::Resolve, resolve_ec.message()});

  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use);
  if (connect_ec) co_return unexpected(HttpError{HttpStep::Connect, connect_ec.message()});
  boost::system::error_code ignored;
  // A failure to set TCP_NODELAY is ignored, since the connection still works, only with Nagle
  // delays on small writes.
  socket.set_option(tcp::no_delay(true), ignored);

  if (url.scheme == Scheme::Http) co_return std::make_unique<Connection>(std::move(socket));

  if (tls == nullptr)
    co_return unexpected(HttpError{HttpStep::Handshake, "no TLS context is available"});
  auto stream = std::make_unique<Connection::TlsStream>(std::move(socket), *tls);
  // The name or address to check must be set on the SSL object before the handshake, which
  // performs the verification.
  if (auto configured = configure_peer_verification(stream->native_handle(), url.host);
      !configured)
    co_return unexpected(HttpError{HttpStep::Handshake, configured.error()});
  auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use);
  if (handshake_ec)
    co_return unexpected(HttpError{
        HttpStep::Handshake, describe_handshake_failure(stream->native_handle(), handshake_ec)});
  co_return std::make_unique<Connection>(std::move(stream));
}

}  // namespace vorn::http
