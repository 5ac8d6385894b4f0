// The one error type of the subscription client. Only its display text is ever shown.
#pragma once

#include <string>
#include <variant>

namespace vorn::gql_sub {

struct SubscriptionError {
  // The WebSocket client's (or TLS client's) description of its failure.
  struct WebSocket {
    std::string description;
  };
  // A JSON reading or writing error, as its full text.
  struct Json {
    std::string text;
  };
  struct HandshakeRejected {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  struct ConsumerDropped {};
  struct Disconnected {};

  std::variant<WebSocket, Json, HandshakeRejected, Protocol, ConsumerDropped, Disconnected> kind;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // "websocket error: ...", "json error: ...", "handshake rejected: ...", "protocol error: ...",
  // "subscription consumer dropped", "websocket disconnected".
  std::string display() const;
};

}  // namespace vorn::gql_sub
