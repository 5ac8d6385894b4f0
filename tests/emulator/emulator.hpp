// The service emulator: a loopback HTTP/1.1 server that stands in for the metadata service,
// the GraphQL service and object storage, over an in-memory tree. Tests drive it in-process:
// seed the tree, script faults per kind of request, and inspect what the client sent. Every
// method may be called from any thread while the server runs (not from inside a callback).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/fault.hpp"
#include "emulator/route.hpp"
#include "emulator/subscription_script.hpp"
#include "emulator/tree.hpp"

namespace vorn::emulator {

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::uint64_t account_id = 7;
  std::optional<std::string> token;   // when set, the only token accepted
  bool account_id_as_string = false;  // BasicInfo answers the id as a JSON string
  // get-subtree of a path the tree lacks: 404 "node not found" instead of a listing without a
  // parent node (a service may answer either way).
  bool absent_path_not_found = false;
  unsigned threads = 2;
};

// One request as received. Part PUT bodies are not kept: only their size and hash.
struct LoggedRequest {
  RouteKind kind = RouteKind::other;
  std::uint64_t connection = 0;  // which accepted connection carried it, from 1
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
  std::uint64_t body_size = 0;
  std::string body_sha256;

  std::string_view header(std::string_view name) const { return find_header(headers, name); }
  bool has(std::string_view name) const { return has_header(headers, name); }
};

class Emulator {
 public:
  // Binds 127.0.0.1 and starts serving; nullptr (and `error` filled) when binding fails.
  static std::unique_ptr<Emulator> start(Options options = {}, std::string* error = nullptr);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::uint16_t port() const;
  std::uint64_t account_id() const;
  std::string base_url() const;     // http://127.0.0.1:PORT (the REST base)
  std::string graphql_url() const;  // http://127.0.0.1:PORT/graphql
  std::string ws_url() const;       // ws://127.0.0.1:PORT/graphql
  // "REST_BASE,GRAPHQL_HTTP_URL,GRAPHQL_WS_URL", the value of VORN_FUSE_ENDPOINTS.
  std::string endpoints() const;
  // "zarnik://{account}.account/{path}" for a local path.
  std::string remote_uri(std::string_view path) const;

  // ---- the tree (see Tree for the rules) ----
  std::uint64_t add_dir(std::string_view path, NodeKind kind = NodeKind::dir);
  std::uint64_t add_file(std::string_view path, std::string bytes);
  std::uint64_t add_generated_file(std::string_view path, std::uint64_t size, std::uint64_t seed);
  std::uint64_t add_link(std::string_view path, std::string_view target_path);
  bool remove(std::string_view path);
  std::optional<Node> find(std::string_view path) const;  // a copy
  // The current body of the object at `path` (small objects), nullopt if there is none.
  std::optional<std::string> read_file(std::string_view path) const;
  // Anything else: runs `edit` under the emulator's lock.
  void with_tree(const std::function<void(Tree&)>& edit);

  // ---- faults ----
  // The next request of `kind` that no fault_nth entry claims takes the first queued fault.
  void push_fault(RouteKind kind, Fault fault);
  // The n-th request of `kind` from now on (1 = the next one) takes `fault`.
  void fault_nth(RouteKind kind, std::uint64_t n, Fault fault);
  void clear_faults();

  // ---- observation ----
  std::uint64_t request_count(RouteKind kind) const;
  std::uint64_t connections_accepted() const;
  std::size_t open_connections() const;
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(RouteKind kind) const;
  void clear_requests();
  // ---- the change subscription (GET /graphql upgraded to graphql-transport-ws) ----
  // Every change the tree reports (uploads, mutations) is announced to each subscriber as a
  // next message with the node id; these push more. Messages go to subscribed connections.
  void push_node_change(const std::vector<std::string>& row_ids, const std::string& table = "vorn_node");
  // An error message for the subscription, one GraphQL error per text.
  void push_subscription_errors(const std::vector<std::string>& messages);
  // An error message that ends the subscription (graphql-transport-ws): nothing more is
  // announced on that connection until the client subscribes again.
  void end_subscriptions_with_errors(const std::vector<std::string>& messages);
  // Any text (or binary) message, as it is, in frames of `frame_bytes` (the last one shorter;
  // 0: as the WebSocket library frames it).
  void push_subscription_message(std::string text, bool binary = false, std::size_t frame_bytes = 0);
  void complete_subscriptions();
  // Close frames to every open subscription connection; or the TCP connections closed without.
  void close_subscriptions();
  void drop_subscriptions();
  // The open subscription connections stay open but go silent: nothing more is read from them
  // or sent on them, WebSocket pings included. Later connections are served as usual.
  void freeze_subscriptions();
  // Applies to the upgrades from now on.
  void set_subscription_handshake(SubscriptionHandshake script);
  std::uint64_t subscription_upgrades() const;
  std::uint64_t subscribe_count() const;
  // Blocks until `count` subscribe messages have been accepted in all; false if `limit` passes
  // first (the limit only keeps a broken test from hanging).
  bool wait_for_subscribes(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Every message the clients sent over the subscription connections, in arrival order.
  std::vector<std::string> subscription_client_messages() const;
  // WebSocket ping frames the clients sent over the subscription connections, and a wait for
  // them (the limit as above).
  std::uint64_t subscription_pings() const;
  bool wait_for_subscription_pings(std::uint64_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Blocks until the clients have sent `count` messages in all (the limit as above).
  bool wait_for_subscription_client_messages(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Closes every connection that is waiting for its next request, as a server's keep-alive
  // timeout would. Returns once they are closed, with how many there were.
  std::size_t close_idle_connections();

 private:
  struct Impl;
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::emulator
