/*
 * Turns a SubscriptionError into its display text: a fixed prefix plus the carried text, or a
 * fixed phrase for the two kinds that carry none.
 */
#include "gql_sub/subscription_error.hpp"

namespace vorn::gql_sub {

std::string SubscriptionError::display() const {
  struct Text {
    std::string operator()(const WebSocket& e) const { return "websocket error: " + e.description; }
    std::string operator()(const Json& e) const { return "json error: " + e.text; }
    std::string operator()(const HandshakeRejected& e) const { return "handshake rejected: " + e.text; }
    std::string operator()(const Protocol& e) const { return "protocol error: " + e.text; }
    std::string operator()(const ConsumerDropped&) const { return "subscription consumer dropped"; }
    std::string operator()(const Disconnected&) const { return "websocket disconnected"; }
  };
  // Each of the six kinds has its own overload, and std::visit picks the one for the held kind.
  return std::visit(Text{}, kind);
}

}  // namespace vorn::gql_sub
