// The GraphQL subscription endpoint: GET /graphql upgraded to a WebSocket speaking
// graphql-transport-ws. A client sends connection_init (with its authorization) and gets
// connection_ack, subscribes with the ZarnikData operation for the account, and then receives
// a next message for every changed node; pings are answered with pongs. Tests push further
// messages, complete, close or drop the connections, and script the handshake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "emulator/subscription_script.hpp"

namespace vorn::emulator {

class SubscriptionHub {
 public:
  SubscriptionHub(std::uint64_t account_id, std::optional<std::string> token);
  ~SubscriptionHub();

  // Serves one upgrade request on `socket` (on its strand) until the connection ends.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket,
                                     boost::beast::http::request<boost::beast::http::string_body> request);

  // Sends `text` (or binary data) to every connection with a live subscription, in frames of
  // `frame_bytes` (0: as the WebSocket library frames it).
  void push_to_subscribers(std::string text, bool binary = false, std::size_t frame_bytes = 0);
  // A next message of the subscription announcing these row ids.
  void push_node_change(const std::vector<std::string>& row_ids, const std::string& table);
  // An error message of the subscription, one GraphQL error per text.
  void push_errors(const std::vector<std::string>& messages);
  // An error message that ends the subscription, as graphql-transport-ws has it: the connection
  // stays, and nothing more is announced on it until the client subscribes again.
  void end_with_errors(const std::vector<std::string>& messages);
  void complete_all();
  void close_all();
  void drop_all();
  // Every open connection stays open but is neither read nor written any more: the client's
  // messages and WebSocket pings go unanswered, as over a connection that a NAT or firewall
  // dropped without a word. Later connections are served as usual.
  void freeze_all();

  void set_handshake(SubscriptionHandshake script);
  std::uint64_t upgrades() const;
  std::uint64_t subscribes() const;
  bool wait_subscribes(std::uint64_t count, std::chrono::milliseconds limit) const;
  std::vector<std::string> client_messages() const;
  bool wait_client_messages(std::size_t count, std::chrono::milliseconds limit) const;
  // WebSocket ping frames received from the clients, over every connection.
  std::uint64_t pings() const;
  bool wait_pings(std::uint64_t count, std::chrono::milliseconds limit) const;

 private:
  struct Peer;
  enum class Broadcast { text, binary, next_data, errors, ending_errors, complete, close, drop, freeze };
  void broadcast(Broadcast what, std::string text, bool subscribed_only, std::size_t frame_bytes = 0);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<Peer> peer);
  void handle_message(Peer& peer, const std::string& text, const SubscriptionHandshake& script);
  void enqueue(Peer& peer, ScriptedFrame frame);

  const std::uint64_t account_id_;
  const std::optional<std::string> token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable subscribed_;  // also notified for every client message and ping
  SubscriptionHandshake script_;
  std::uint64_t upgrades_ = 0;
  std::uint64_t subscribes_ = 0;
  std::uint64_t pings_ = 0;
  std::uint64_t next_peer_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Peer>> peers_;
  std::vector<std::string> client_messages_;
};

}  // namespace vorn::emulator
