/*
 * Serves the GraphQL subscription WebSocket: serve checks the upgrade against the scripted
 * handshake and the token, accepts, registers the Peer by id in peers_, then reads client
 * messages, and handle_message answers them only by queueing frames. Each Peer has one write_loop
 * coroutine that drains its queue and sleeps on a timer set to the far future, woken when enqueue
 * cancels it. broadcast and its wrappers collect the live peers under mutex_ and post the work
 * onto each peer's executor, so Peer fields are touched there alone. Counters and recorded
 * messages are guarded by mutex_ and signalled on one condition variable that every wait_ method
 * shares.
 */
#include "emulator/subscription_hub.hpp"

#include <deque>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace vorn::emulator {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// With as_tuple, each awaited operation hands back its error code instead of throwing, so every
// co_await below checks ec itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Expected both in the upgrade's Authorization header and in the connection_init payload. The
// trailing space belongs to it, and a value that is only this prefix is refused.
constexpr std::string_view auth_scheme = "Zarnik-SDK-Token ";
constexpr std::string_view subprotocol = "graphql-transport-ws";

// A missing or non-string value yields an empty string, so an absent type or id compares as "".
std::string text_of(const json::value* v) {
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string().c_str(), v->as_string().size());
}

// Example: "graphql-ws, graphql-transport-ws" splits at the comma, the second item loses its
// leading space and matches. Only spaces are trimmed.
bool offers_subprotocol(std::string_view header) {
  // A comma-separated list; any entry equal to ours counts.
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = header.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == subprotocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Builds {"type":"error","id":id,"payload":[{"message":m},...]}, with one entry per message.
std::string error_message(std::string_view id, const std::vector<std::string>& messages) {
  json::array errors;
  for (const auto& m : messages) errors.push_back(json::object{{"message", m}});
  return json::serialize(json::object{{"type", "error"}, {"id", id}, {"payload", errors}});
}

}  // namespace

struct SubscriptionHub::Peer {
  // The wake timer starts at time_point::max, so a wait on it ends only when it is cancelled.
  explicit Peer(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}

  // Everything below is used on the connection's strand only.
  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;  // cancelled to wake the writer
  std::deque<ScriptedFrame> out;
  // Once set, the writer stops and enqueue drops any further frames.
  bool ended = false;
  // Tells serve to keep the connection open after reading has stopped.
  bool frozen = false;
  // Set when an acknowledgement is queued; a later connection_init closes the connection, and so
  // does a subscribe before it is set.
  bool acknowledged = false;
  // The id of the active subscription: set by an accepted subscribe, cleared by a matching
  // complete or by ending errors.
  std::optional<std::string> subscription;
};

SubscriptionHub::SubscriptionHub(std::uint64_t account_id, std::optional<std::string> token)
    : account_id_(account_id), token_(std::move(token)) {}

SubscriptionHub::~SubscriptionHub() = default;

// The loop checks the queue again before every wait, so a cancel that comes while it is writing
// loses nothing.
void SubscriptionHub::enqueue(Peer& peer, ScriptedFrame frame) {
  if (peer.ended) return;
  peer.out.push_back(std::move(frame));
  peer.wake.cancel();
}

// Holding the shared_ptr keeps the Peer alive for as long as the loop runs, even after serve has
// erased it from peers_.
awaitable<void> SubscriptionHub::write_loop(std::shared_ptr<Peer> peer) {
  while (!peer->ended) {
    if (peer->out.empty()) {
      // The outcome of the wait is ignored; the loop re-checks ended and the queue after each
      // wake.
      peer->wake.expires_at(asio::steady_timer::time_point::max());
      co_await peer->wake.async_wait(use_tuple);
      continue;
    }
    ScriptedFrame frame = std::move(peer->out.front());
    peer->out.pop_front();
    beast::error_code ec;
    switch (frame.kind) {
      case ScriptedFrame::Kind::text:
      case ScriptedFrame::Kind::binary: {
        // Sets the message type for the writes that follow.
        peer->ws.binary(frame.kind == ScriptedFrame::Kind::binary);
        // frame_bytes 0: the whole message goes out in one write.
        if (frame.frame_bytes == 0) {
          auto [wec, n] = co_await peer->ws.async_write(asio::buffer(frame.data), use_tuple);
          ec = wec;
          break;
        }
        // One frame per write while fragmenting is off.
        peer->ws.auto_fragment(false);
        // Example: 10 bytes with frame_bytes 4 go out as 4, 4 and 2 bytes, with the final flag
        // only on the last. The loop stops at the first error.
        for (std::size_t at = 0; !ec && at < frame.data.size(); at += frame.frame_bytes) {
          const std::size_t n = std::min(frame.frame_bytes, frame.data.size() - at);
          const bool last = at + n == frame.data.size();
          auto [wec, written] =
              co_await peer->ws.async_write_some(last, asio::buffer(frame.data.data() + at, n), use_tuple);
          ec = wec;
        }
        // Restores fragmenting for later whole-message writes.
        peer->ws.auto_fragment(true);
        break;
      }
      case ScriptedFrame::Kind::close: {
        // Performs the close handshake; the peer ends whatever the outcome.
        auto [cec] = co_await peer->ws.async_close(websocket::close_code::normal, use_tuple);
        ec = cec;
        peer->ended = true;
        break;
      }
      case ScriptedFrame::Kind::drop:
        // Closes the TCP socket without a close frame; serve's pending read then fails and serve
        // ends.
        beast::get_lowest_layer(peer->ws).close(ec);
        peer->ended = true;
        break;
    }
    // Any error ends the writer, and frames still queued are never sent.
    if (ec) peer->ended = true;
  }
}

// The script is copied under the lock, so a set_handshake during this connection does not change
// how it is served.
awaitable<void> SubscriptionHub::serve(tcp::socket socket, http::request<http::string_body> request) {
  SubscriptionHandshake script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  const auto auth = request[http::field::authorization];
  // Needs the scheme prefix followed by a nonempty token; when token_ is set that token must match
  // exactly, otherwise any nonempty token passes.
  const bool authorized = auth.starts_with(auth_scheme) && auth.size() > auth_scheme.size() &&
                          (!token_ || auth.substr(auth_scheme.size()) == *token_);
  // A scripted refusal takes precedence; otherwise an unauthorized request gets 401. No upgrade
  // happens, and the socket closes when this coroutine returns.
  if (script.refuse_status || !authorized) {
    http::response<http::string_body> refusal{static_cast<http::status>(script.refuse_status.value_or(401)), 11};
    refusal.set(http::field::server, "vorn-emulator");
    refusal.body() = R"({"error":"websocket upgrade refused"})";
    refusal.keep_alive(false);
    refusal.prepare_payload();
    co_await http::async_write(socket, refusal, use_tuple);
    co_return;
  }

  auto peer = std::make_shared<Peer>(std::move(socket));
  // The subprotocol is echoed only when the client offered it and the script does not omit it.
  const bool echo = offers_subprotocol(request[http::field::sec_websocket_protocol]) && !script.omit_subprotocol;
  peer->ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type& res) {
    res.set(http::field::server, "vorn-emulator");
    if (echo) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  // Counts WebSocket ping frames; the control callback runs during reads, so nothing is counted
  // once reading stops.
  peer->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    {
      std::lock_guard lock(mutex_);
      ++pings_;
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    subscribed_.notify_all();
  });
  // A failed handshake returns before the connection is counted or registered.
  if (auto [ec] = co_await peer->ws.async_accept(request, use_tuple); ec) co_return;

  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    ++upgrades_;
    id = next_peer_++;
    // Stored as a weak_ptr, so the registry never keeps a finished peer alive.
    peers_[id] = peer;
  }
  // The writer starts only after the handshake succeeded, on the same executor as this reader.
  asio::co_spawn(peer->ws.get_executor(), write_loop(peer), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await peer->ws.async_read(buffer, use_tuple);
    if (ec) break;
    // Copies the whole message and then empties the buffer, so the next read starts clean.
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    {
      std::lock_guard lock(mutex_);
      // Recorded before it is handled, so messages that get the connection closed still appear in
      // client_messages.
      client_messages_.push_back(text);
    }
    subscribed_.notify_all();
    // Answers are only queued here; write_loop sends them.
    handle_message(*peer, text, script);
  }
  // Whatever ended the read (close, drop, error or freeze), the writer is stopped as well.
  peer->ended = true;
  peer->wake.cancel();
  {
    std::lock_guard lock(mutex_);
    peers_.erase(id);
  }
  // For a frozen peer, this coroutine frame keeps holding the shared_ptr and thus the socket,
  // waiting on a timer that never expires.
  if (!peer->frozen) co_return;
  // Held open, unread, until the emulator shuts down.
  asio::steady_timer hold(peer->ws.get_executor(), asio::steady_timer::time_point::max());
  co_await hold.async_wait(use_tuple);
}

// A message that does not parse, or is not a JSON object, closes the connection.
void SubscriptionHub::handle_message(Peer& peer, const std::string& text, const SubscriptionHandshake& script) {
  json::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return enqueue(peer, ScriptedFrame::close());
  const json::object& msg = parsed.as_object();
  const std::string type = text_of(msg.if_contains("type"));

  if (type == "connection_init") {
    const json::value* payload = msg.if_contains("payload");
    // The token is read from payload.authorization; a missing payload gives "", which fails the
    // check below.
    const std::string auth = payload && payload->is_object() ? text_of(payload->as_object().if_contains("authorization")) : "";
    const bool valid = auth.starts_with(auth_scheme) && auth.size() > auth_scheme.size() &&
                       (!token_ || auth.substr(auth_scheme.size()) == *token_);
    // A repeated connection_init or a bad authorization closes the connection.
    if (peer.acknowledged || !valid) return enqueue(peer, ScriptedFrame::close());
    // Scripted frames go out first; with send_ack false, acknowledged stays false, so a later
    // subscribe closes the connection.
    for (const auto& frame : script.before_ack) enqueue(peer, frame);
    if (!script.send_ack) return;
    peer.acknowledged = true;
    if (script.ack_binary_with_payload) {
      enqueue(peer, ScriptedFrame::binary(R"({"type":"connection_ack","payload":{"server":"emulator"}})"));
    } else {
      enqueue(peer, ScriptedFrame::text(R"({"type":"connection_ack"})"));
    }
    return;
  }
  // The protocol's JSON ping, answered here; WebSocket ping frames are counted in serve instead.
  if (type == "ping") return enqueue(peer, ScriptedFrame::text(R"({"type":"pong"})"));
  if (type == "pong") return;
  if (type == "complete") {
    // Only a complete whose id matches the active subscription clears it.
    if (peer.subscription && *peer.subscription == text_of(msg.if_contains("id"))) peer.subscription.reset();
    return;
  }
  // Any other type, or a subscribe before the acknowledgement, closes the connection.
  if (type != "subscribe" || !peer.acknowledged) return enqueue(peer, ScriptedFrame::close());

  const std::string id = text_of(msg.if_contains("id"));
  const json::value* payload = msg.if_contains("payload");
  const json::object empty;
  // A missing payload becomes an empty object, so the query is empty and the operation is reported
  // as unknown.
  const json::object& body = payload && payload->is_object() ? payload->as_object() : empty;
  const std::string query = text_of(body.if_contains("query"));
  const json::value* variables = body.if_contains("variables");
  const std::string workspace =
      variables && variables->is_object() ? text_of(variables->as_object().if_contains("workspaceId")) : "";
  // Both pieces are matched as substrings of the query. This error reply leaves the connection
  // open and sets no subscription.
  if (query.find("subscription ZarnikData") == std::string::npos ||
      query.find("consoleVornNode(workspaceId: $workspaceId)") == std::string::npos) {
    return enqueue(peer, ScriptedFrame::text(error_message(id, {"Unknown subscription operation"})));
  }
  // workspaceId must be the account id as a decimal JSON string; a numeric JSON value reads as ""
  // and is refused.
  if (workspace != std::to_string(account_id_)) {
    return enqueue(peer, ScriptedFrame::text(error_message(id, {"Permission denied: workspace is not the account's"})));
  }
  // A second subscribe replaces the earlier id; subscribes_ counts every accepted subscribe.
  peer.subscription = id;
  {
    std::lock_guard lock(mutex_);
    ++subscribes_;
  }
  subscribed_.notify_all();
}

// The live peers are collected under the lock and the work is posted outside it; each posted
// lambda gets its own copy of text.
void SubscriptionHub::broadcast(Broadcast what, std::string text, bool subscribed_only, std::size_t frame_bytes) {
  std::vector<std::shared_ptr<Peer>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, weak] : peers_) {
      if (auto p = weak.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& peer : live) {
    asio::post(peer->ws.get_executor(), [this, peer, what, text, subscribed_only, frame_bytes] {
      // Checked on the peer's executor when the lambda runs, so a subscription that ended in the
      // meantime receives nothing.
      if (subscribed_only && !peer->subscription) return;
      // Empty for peers without a subscription, which only close, drop and freeze reach.
      const std::string id = peer->subscription.value_or("");
      switch (what) {
        case Broadcast::text: return enqueue(*peer, ScriptedFrame::text(text, frame_bytes));
        case Broadcast::binary: return enqueue(*peer, ScriptedFrame::binary(text, frame_bytes));
        case Broadcast::errors:
        case Broadcast::ending_errors: {
          std::vector<std::string> messages;
          // text here is the JSON array of strings serialized by push_errors or end_with_errors.
          const json::value list = json::parse(text);
          for (const auto& m : list.as_array()) messages.push_back(text_of(&m));
          // The id was captured above, so the error still names the ending subscription, while
          // later subscribed-only broadcasts skip this peer until it subscribes again.
          if (what == Broadcast::ending_errors) peer->subscription.reset();
          return enqueue(*peer, ScriptedFrame::text(error_message(id, messages)));
        }
        case Broadcast::next_data:
          // The id is escaped through serialization, while text is inserted as the raw JSON value
          // of data.
          return enqueue(*peer, ScriptedFrame::text(R"({"type":"next","id":)" + json::serialize(json::string(id)) +
                                                    R"(,"payload":{"data":)" + text + "}}"));
        case Broadcast::complete:
          return enqueue(*peer, ScriptedFrame::text(json::serialize(json::object{{"type", "complete"}, {"id", id}})));
        case Broadcast::close: return enqueue(*peer, ScriptedFrame::close());
        case Broadcast::drop: return enqueue(*peer, ScriptedFrame::drop());
        case Broadcast::freeze: {
          // frozen makes serve hold the connection; ended stops the writer and makes enqueue drop
          // frames.
          peer->frozen = true;
          peer->ended = true;
          peer->wake.cancel();
          // Ends the pending read (and any write) without touching the connection.
          beast::error_code ignored;
          // Cancelling fails the pending read with an abort, and serve then finds frozen set.
          beast::get_lowest_layer(peer->ws).cancel(ignored);
          return;
        }
      }
    });
  }
}

void SubscriptionHub::push_to_subscribers(std::string text, bool binary, std::size_t frame_bytes) {
  broadcast(binary ? Broadcast::binary : Broadcast::text, std::move(text), true, frame_bytes);
}

// Example: row ids {"a","b"} in table "t" send data
// {"consoleVornNode":{"table":"t","rowIds":["a","b"]}}.
void SubscriptionHub::push_node_change(const std::vector<std::string>& row_ids, const std::string& table) {
  json::array ids;
  for (const auto& id : row_ids) ids.push_back(json::string(id));
  json::object data{{"consoleVornNode", json::object{{"table", table}, {"rowIds", ids}}}};
  broadcast(Broadcast::next_data, json::serialize(data), true);
}

void SubscriptionHub::push_errors(const std::vector<std::string>& messages) {
  broadcast(Broadcast::errors, json::serialize(json::value_from(messages)), true);
}

void SubscriptionHub::end_with_errors(const std::vector<std::string>& messages) {
  broadcast(Broadcast::ending_errors, json::serialize(json::value_from(messages)), true);
}

// complete reaches subscribed connections only; close, drop and freeze reach every open
// connection.
void SubscriptionHub::complete_all() { broadcast(Broadcast::complete, {}, true); }
void SubscriptionHub::close_all() { broadcast(Broadcast::close, {}, false); }
void SubscriptionHub::drop_all() { broadcast(Broadcast::drop, {}, false); }
void SubscriptionHub::freeze_all() { broadcast(Broadcast::freeze, {}, false); }

// Applies to connections whose serve starts afterwards.
void SubscriptionHub::set_handshake(SubscriptionHandshake script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::uint64_t SubscriptionHub::upgrades() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

std::uint64_t SubscriptionHub::subscribes() const {
  std::lock_guard lock(mutex_);
  return subscribes_;
}

// Returns false on timeout; the predicate is re-checked on every notify of the shared condition
// variable.
bool SubscriptionHub::wait_subscribes(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return subscribed_.wait_for(lock, limit, [&] { return subscribes_ >= count; });
}

bool SubscriptionHub::wait_client_messages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return subscribed_.wait_for(lock, limit, [&] { return client_messages_.size() >= count; });
}

std::uint64_t SubscriptionHub::pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

bool SubscriptionHub::wait_pings(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return subscribed_.wait_for(lock, limit, [&] { return pings_ >= count; });
}

// Returns a copy taken under the lock.
std::vector<std::string> SubscriptionHub::client_messages() const {
  std::lock_guard lock(mutex_);
  return client_messages_;
}

}  // namespace vorn::emulator
