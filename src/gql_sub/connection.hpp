// The subscription's WebSocket: opening it (TLS for wss, the upgrade with the
// graphql-transport-ws subprotocol, the connection_init handshake) and moving single protocol
// messages over it. Beast stays inside connection.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "gql_sub/subscription_error.hpp"
#include "gql_sub/wire_messages.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vorn::gql_sub {

inline constexpr std::string_view kSubprotocol = "graphql-transport-ws";
inline constexpr std::string_view kUserAgent = "vorn-fuse/0.2.5";

namespace detail {
class Transport;
}

// The writing side of an open connection. The connection closes (without a close frame) once
// both halves are gone.
class SendHalf {
 public:
  explicit SendHalf(std::shared_ptr<detail::Transport> t) : transport_(std::move(t)) {}
  // Writes the message as one Text frame and flushes it. Span "network:gql_sub.send".
  boost::asio::awaitable<Expected<void, SubscriptionError>> send(const ClientMsg& message);

 private:
  std::shared_ptr<detail::Transport> transport_;
};

// The reading side of an open connection.
class RecvHalf {
 public:
  explicit RecvHalf(std::shared_ptr<detail::Transport> t) : transport_(std::move(t)) {}
  // The next protocol message; WebSocket ping and pong frames are passed over (pings are
  // answered by the WebSocket layer itself). While it waits, the connection is watched for
  // silence (see `kSilenceLimit`): a connection found silent fails the read. Span
  // "network:gql_sub.recv".
  boost::asio::awaitable<Expected<ServerMsg, SubscriptionError>> recv();

 private:
  std::shared_ptr<detail::Transport> transport_;
};

// Both halves are used from one task (one strand): the silence watch's timer and its ping run
// on the reader's executor, beside the sender's writes.
struct Connection {
  SendHalf sender;
  RecvHalf receiver;
};

// How long a read of the session may go without a byte from the server. After half of it a
// WebSocket ping goes out, which any live server answers; when the rest passes in silence too,
// the connection is taken as lost. A connection that a NAT or firewall dropped without a reset
// would otherwise keep the session waiting for good, and every later change would go unseen.
inline constexpr std::chrono::milliseconds kSilenceLimit = std::chrono::seconds(60);

struct ConnectSettings {
  // TLS context for wss URLs; when empty, one trusting only the compiled-in roots is made.
  // Tests pass one that also trusts their own authority.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Tests shorten it.
  std::chrono::milliseconds silence_limit = kSilenceLimit;
};

// Opens the connection and completes the connection_init handshake; returns only once the
// server has acknowledged it. Span "network:gql_sub.connect" {url}; the authorization value
// is never recorded.
boost::asio::awaitable<Expected<Connection, SubscriptionError>> connect(std::string url, std::string authorization,
                                                                       ConnectSettings settings = {});

}  // namespace vorn::gql_sub
