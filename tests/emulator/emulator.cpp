/*
 * Runs a loopback HTTP/1.1 server on an asio io_context driven by a pool of threads. Each accepted
 * socket gets its own strand and a serve coroutine. That coroutine reads requests, hands WebSocket
 * upgrades of /graphql to the subscription hub, and passes every other request to answer. answer
 * logs and numbers the request per RouteKind, picks any scripted fault, then writes either a
 * scripted reply or the Service's reply; object bodies are streamed in chunks by stream_blob. One
 * mutex guards the service, counters, fault tables, log and connection map, and per-connection
 * state is touched only on that connection's strand.
 */
#include "emulator/emulator.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "emulator/digest.hpp"
#include "emulator/service.hpp"
#include "emulator/subscription_hub.hpp"

namespace vorn::emulator {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Awaits yield an (error_code, result) tuple instead of throwing, so each failure is checked where
// it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Streamed bodies go out in chunks of this size, so a large object never sits in memory.
constexpr std::size_t stream_chunk = 256 * 1024;

// Shared through shared_ptr by the serve coroutine, the connections map and
// close_idle_connections' posted handlers, so it lives until the last of them lets go.
struct Connection {
  Connection(tcp::socket s, std::uint64_t id_) : socket(std::move(s)), id(id_) {}
  // Errors are ignored because the socket may already be closed. Closing it makes a pending header
  // read fail, which ends serve's loop.
  void close() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  tcp::socket socket;  // its executor is the connection's strand
  const std::uint64_t id;
  // The members below are used on the strand only.
  enum class Phase { idle, handling, responding } phase = Phase::idle;
  // Set by close_idle_connections on a connection that was sending its answer when asked: it
  // closes once the answer is out, then runs these.
  std::vector<std::function<void()>> on_closed;
  // Set after an answer whose fault closes the connection once the next request arrives.
  bool close_at_next_request = false;
};

// Lets gate callbacks, which a test may fire at any time, post into the io_context only while
// it exists.
struct Liveness {
  std::mutex mutex;
  bool alive = true;
};

// RouteKind values index the per-kind arrays, which are sized route_kind_count.
std::size_t index(RouteKind kind) { return static_cast<std::size_t>(kind); }

// ASCII case-insensitive comparison, used for header names and for values such as "100-continue"
// and "close"; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <class Message>
void set_headers(Message& m, const std::vector<Header>& headers) {
  // insert rather than set, so a header name that appears more than once is sent once for each
  // entry.
  for (const auto& h : headers) m.insert(h.name, h.value);
}

}  // namespace

struct Emulator::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        service(ServiceConfig{options.account_id, options.token, options.account_id_as_string,
                              options.absent_path_not_found}),
        hub(options.account_id, options.token) {
    // Every tree change is announced to subscribers with the node id as a decimal string. Tree
    // edits made through Emulator run under `mutex`, so the hub can be called while that lock is
    // held.
    service.tree().set_change_listener(
        [this](std::uint64_t id) { hub.push_node_change({std::to_string(id)}, "vorn_node"); });
  }
  // Handlers touch service, hub and the maps, so the threads must be stopped and joined before any
  // member is destroyed.
  ~Impl() { shut_down(); }

  bool listen(std::string* error);
  void shut_down();
  awaitable<void> accept_loop();
  awaitable<void> serve(std::shared_ptr<Connection> conn);
  awaitable<bool> answer(Connection& conn, http::request<http::string_body>& req);
  awaitable<bool> write_reply(Connection& conn, const HttpReply& reply, bool keep_alive);
  awaitable<bool> stream_blob(Connection& conn, const BlobAnswer& blob, const Fault* fault,
                              bool keep_alive);
  awaitable<void> wait_gate(Gate& gate);
  std::optional<Fault> take_fault(RouteKind kind, std::uint64_t n);
  void log_upgrade(const Connection& conn, const http::request<http::string_body>& req);

  const Options options;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards the members up to `connections`
  Service service;
  // Per-kind request numbers start at 1 and only grow; clear_requests does not reset them, so
  // fault_nth numbering survives it.
  std::array<std::uint64_t, route_kind_count> counts{};
  std::array<std::deque<Fault>, route_kind_count> queued;
  // Keyed by the absolute request number within its kind.
  std::array<std::map<std::uint64_t, Fault>, route_kind_count> nth;
  std::vector<LoggedRequest> log;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  SubscriptionHub hub;  // its own lock; may be called under `mutex`

  // Read without `mutex` by connections_accepted; ids handed out are 1, 2, 3 and so on.
  std::atomic<std::uint64_t> accepted{0};
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
};

bool Emulator::Impl::listen(std::string* error) {
  // threads == 0 is treated as 1, both for the concurrency hint and for the thread pool.
  io = std::make_unique<asio::io_context>(static_cast<int>(std::max(1u, options.threads)));
  acceptor.emplace(*io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message();
    return false;
  }
  // Read back after binding so the real port is known even when options.port was 0.
  port = acceptor->local_endpoint().port();
  service.set_base_url("http://127.0.0.1:" + std::to_string(port));
  // Spawned before any thread runs the context; it starts when the first thread calls run.
  asio::co_spawn(*io, accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads.emplace_back([this] {
      for (;;) {
        // run returns normally once stopped. An exception thrown by a handler unwinds out of run,
        // and this loop calls run again.
        try {
          io->run();
          return;
        } catch (...) {
          // A handler failed; keep serving the other connections.
        }
      }
    });
  }
  return true;
}

void Emulator::Impl::shut_down() {
  {
    // Flipped first under the liveness lock: a gate callback running at the same time either
    // finishes its post before this or sees alive == false and posts nothing into a context that
    // is going away.
    std::lock_guard lock(liveness->mutex);
    liveness->alive = false;
  }
  // After stop and join, no handler is running while the rest is torn down.
  if (io) io->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  {
    std::lock_guard lock(mutex);
    // Coroutine frames may still hold their Connection; those references go when the io_context is
    // reset.
    connections.clear();
  }
  // The acceptor uses io's executor, so it is destroyed first.
  acceptor.reset();
  io.reset();  // destroys the suspended connection coroutines
}

awaitable<void> Emulator::Impl::accept_loop() {
  for (;;) {
    // Each connection on its own strand: its coroutine, gate wake-ups and idle closes.
    auto strand = asio::make_strand(*io);
    // The socket is bound to the new strand, so every operation on it, gate wake-ups included,
    // runs one at a time.
    auto [ec, socket] = co_await acceptor->async_accept(strand, use_tuple);
    if (ec) {
      // An aborted accept or a closed acceptor ends the loop; any other accept error is retried.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Nagle off, so small replies leave without delay.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), ++accepted);
    {
      std::lock_guard lock(mutex);
      // Registered before its coroutine starts, so open_connections and close_idle_connections see
      // it from its first read.
      connections[conn->id] = conn;
    }
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, serve(std::move(conn)), asio::detached);
  }
}

awaitable<void> Emulator::Impl::serve(std::shared_ptr<Connection> conn) {
  try {
    beast::flat_buffer buffer;
    // Beast sizes each socket read by the buffer's free room: without room, part uploads would
    // arrive 512 bytes per system call and the emulator, not the client, would set the pace.
    buffer.reserve(64 * 1024);
    for (;;) {
      // Idle only while waiting for the next request's header; this is the one phase in which
      // close_idle_connections closes the socket itself.
      conn->phase = Connection::Phase::idle;
      // close_idle_connections asked for a close while an answer was being sent: stop here instead
      // of reading another request.
      if (!conn->on_closed.empty()) break;
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);  // part uploads are large by design
      // The header is read on its own so that Expect: 100-continue can be answered before the
      // client sends the body.
      auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, use_tuple);
      if (ec) break;
      conn->phase = Connection::Phase::handling;
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        // 11 is HTTP/1.1.
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(conn->socket, go_on, use_tuple);
        if (wec) break;
      }
      std::tie(ec, n) = co_await http::async_read(conn->socket, buffer, parser, use_tuple);
      if (ec) break;
      // The previous answer's fault asked for a close: the new request is read in full, then
      // dropped without an answer.
      if (conn->close_at_next_request) break;
      auto request = parser.release();
      // The query string is ignored, so "/graphql?x=1" also upgrades.
      if (beast::websocket::is_upgrade(request) &&
          request.target().substr(0, request.target().find('?')) == "/graphql") {
        // The subscription takes the connection over for good.
        log_upgrade(*conn, request);
        // The socket is moved into the hub, which serves it until the subscription ends; the loop
        // then exits.
        co_await hub.serve(std::move(conn->socket), std::move(request));
        break;
      }
      const bool keep = co_await answer(*conn, request);
      if (!keep) break;
    }
  } catch (...) {
    // Treated like a transport failure: the connection goes.
  }
  // The socket is closed first, then the on_closed callbacks run (each one counts down a
  // close_idle_connections latch), then the connection is unregistered.
  conn->close();
  for (auto& closed : conn->on_closed) closed();
  conn->on_closed.clear();
  std::lock_guard lock(mutex);
  connections.erase(conn->id);
}

void Emulator::Impl::log_upgrade(const Connection& conn, const http::request<http::string_body>& req) {
  // Counted and logged as RouteKind::other, with an empty body and the hash of an empty body, so
  // request_count(other) includes upgrades.
  LoggedRequest entry{RouteKind::other, conn.id, std::string(req.method_string()), std::string(req.target()), {}, {},
                      0, sha256_hex("")};
  for (const auto& field : req) entry.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  std::lock_guard lock(mutex);
  ++counts[index(RouteKind::other)];
  log.push_back(std::move(entry));
}

// The caller holds `mutex`. An entry from fault_nth for exactly n wins; otherwise the oldest
// queued fault is taken. With counts at 4, push_fault(A) and fault_nth(1, B): request 5 takes B,
// and request 6 takes A.
std::optional<Fault> Emulator::Impl::take_fault(RouteKind kind, std::uint64_t n) {
  auto& by_number = nth[index(kind)];
  if (auto it = by_number.find(n); it != by_number.end()) {
    Fault f = std::move(it->second);
    by_number.erase(it);
    return f;
  }
  auto& queue = queued[index(kind)];
  if (queue.empty()) return std::nullopt;
  Fault f = std::move(queue.front());
  queue.pop_front();
  return f;
}

awaitable<void> Emulator::Impl::wait_gate(Gate& gate) {
  auto executor = co_await asio::this_coro::executor;
  // Expires at the largest time point, so the wait below only ends when the gate moves the expiry.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // Opening the gate moves the timer's expiry into the past, which wakes the wait below (or
  // lets it complete at once if it has not started yet).
  auto wake = [weak = std::weak_ptr(timer), executor, live = liveness] {
    std::lock_guard lock(live->mutex);
    if (!live->alive) return;
    if (auto t = weak.lock()) {
      // Posted to the connection's strand because the timer belongs to it. Changing the expiry
      // cancels a pending wait, which completes with operation_aborted; use_tuple swallows that
      // error.
      asio::post(executor, [t] { t->expires_at(asio::steady_timer::time_point::min()); });
    }
  };
  // A true result from arrive ends the wait at once, without using the timer.
  if (gate.arrive(std::move(wake))) co_return;
  co_await timer->async_wait(use_tuple);
}

awaitable<bool> Emulator::Impl::answer(Connection& conn, http::request<http::string_body>& req) {
  HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(req.body());
  const bool keep_alive = req.keep_alive();
  const RouteKind kind = Service::classify(request.method, request.target);

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex);
    // n is this request's 1-based number within its kind.
    const auto n = ++counts[index(kind)];
    LoggedRequest entry{kind, conn.id, request.method, request.target, request.headers, {},
                        request.body.size(), sha256_hex(request.body)};
    // Part PUT bodies are left out of the log; their size and hash remain.
    if (kind != RouteKind::part_put) entry.body = request.body;
    log.push_back(std::move(entry));
    // Numbered and matched in the same locked section, so concurrent requests get distinct numbers
    // and each fault goes to exactly one request.
    fault = take_fault(kind, n);
  }

  // For a blob GET with hold_before_body, the gate is awaited in stream_blob after the header is
  // sent, not here.
  const bool hold_in_body = fault && kind == RouteKind::blob_get && fault->hold_before_body;
  if (fault && fault->gate && !hold_in_body) co_await wait_gate(*fault->gate);
  // Without apply the service is never consulted, so the tree stays as it was. drop closes without
  // answering, and response sends the scripted reply. A fault with neither falls through to the
  // service.
  if (fault && !fault->apply) {
    if (fault->drop) co_return false;
    if (fault->response) {
      // Named, not a temporary: g++ 12 destroys temporaries inside co_await twice.
      const auto& s = *fault->response;
      const HttpReply scripted{s.status, s.headers, s.body};
      const bool keep = co_await write_reply(conn, scripted, keep_alive);
      conn.close_at_next_request = fault->close_after_answer;
      co_return keep;
    }
  }

  HttpReply reply;
  if (kind == RouteKind::blob_get) {
    std::variant<HttpReply, BlobAnswer> outcome;
    {
      std::lock_guard lock(mutex);
      // The service answers under the lock; the body is streamed later, after the lock is
      // released.
      outcome = service.handle_blob_get(request);
    }
    if (auto* blob = std::get_if<BlobAnswer>(&outcome)) {
      const Fault* shape = fault ? &*fault : nullptr;
      const bool keep = co_await stream_blob(conn, *blob, shape, keep_alive);
      conn.close_at_next_request = fault && fault->close_after_answer;
      co_return keep;
    }
    reply = std::move(std::get<HttpReply>(outcome));
  } else {
    std::lock_guard lock(mutex);
    reply = service.handle(kind, request);
  }

  // Awaited after the service has done its work but before the reply goes out.
  if (fault && fault->answer_gate) co_await wait_gate(*fault->answer_gate);
  if (fault) {
    if (fault->omit_etag) {
      // Removes every ETag header, whatever its case.
      std::erase_if(reply.headers, [](const Header& h) { return iequals(h.name, "ETag"); });
    }
    // With apply, the service's effects stay, but the client gets a dropped connection or the
    // scripted reply instead of the real answer.
    if (fault->apply && fault->drop) co_return false;
    if (fault->apply && fault->response) {
      const auto& s = *fault->response;
      reply = HttpReply{s.status, s.headers, s.body};
    }
  }
  const bool keep = co_await write_reply(conn, reply, keep_alive);
  // Without a fault the flag is cleared, so an earlier answer's request does not carry over.
  conn.close_at_next_request = fault && fault->close_after_answer;
  co_return keep;
}

awaitable<bool> Emulator::Impl::write_reply(Connection& conn, const HttpReply& reply,
                                            bool keep_alive) {
  conn.phase = Connection::Phase::responding;
  http::response<http::string_body> res;
  res.version(11);
  res.result(reply.status);
  res.set(http::field::server, "vorn-emulator");
  set_headers(res, reply.headers);
  // A "Connection: close" header in the reply forces a close even when the client asked for
  // keep-alive.
  if (iequals(res[http::field::connection], "close")) keep_alive = false;
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  // Sets Content-Length from the body.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn.socket, res, use_tuple);
  // True only if the write succeeded and the connection stays open.
  co_return !ec && keep_alive;
}

awaitable<bool> Emulator::Impl::stream_blob(Connection& conn, const BlobAnswer& blob,
                                            const Fault* fault, bool keep_alive) {
  unsigned status = blob.status;
  std::uint64_t offset = blob.offset;
  std::uint64_t declared = blob.length;  // what Content-Length announces
  std::uint64_t send = blob.length;      // what is actually sent
  bool cut = false;
  auto headers = blob.headers;
  const std::uint64_t amount = fault ? fault->amount : 0;
  // declared and send differ only for cut_after. Every other shape keeps them equal and changes
  // the range or the length.
  switch (fault ? fault->body_shape : BodyShape::normal) {
    case BodyShape::normal: break;
    case BodyShape::whole_200:
      status = 200;
      offset = 0;
      declared = send = blob.body.size();
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Content-Range"); });
      break;
    // With length 100: amount 30 sends 70 bytes, and amount 200 sends 0 bytes.
    case BodyShape::short_by: declared = send = blob.length - std::min(amount, blob.length); break;
    // With length 100 and amount 30, 130 bytes are announced and sent; any bytes past the object's
    // end are zeros.
    case BodyShape::long_by: declared = send = blob.length + amount; break;
    // Content-Length still announces the full length, but only amount bytes are sent, then the
    // connection closes. With length 100 and amount 40, 40 of 100 bytes arrive.
    case BodyShape::cut_after:
      send = std::min(amount, blob.length);
      cut = true;
      break;
    // For a 1000-byte object, a request at offset 100 with length 200 and amount 850 gives offset
    // 950, sends 50 bytes and "bytes 950-999/1000". An empty object keeps the normal shape.
    case BodyShape::other_range: {
      const std::uint64_t object_size = blob.body.size();
      if (object_size == 0) break;
      offset = (blob.offset + amount) % object_size;
      declared = send = std::min(blob.length, object_size - offset);
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Content-Range"); });
      headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + send - 1) +
                                              "/" + std::to_string(object_size)});
      break;
    }
  }

  conn.phase = Connection::Phase::responding;
  http::response<http::empty_body> head;
  head.version(11);
  head.result(status);
  head.set(http::field::server, "vorn-emulator");
  set_headers(head, headers);
  head.content_length(declared);
  // A cut answer asks for Connection: close, since its body is knowingly incomplete.
  head.keep_alive(keep_alive && !cut);
  // Only the header goes through the serializer; the body is written raw afterwards, framed solely
  // by Content-Length.
  http::response_serializer<http::empty_body> serializer{head};
  if (auto [ec, n] = co_await http::async_write_header(conn.socket, serializer, use_tuple); ec) {
    co_return false;
  }
  if (fault && fault->gate && fault->hold_before_body) {
    // A held answer is not about to finish: an idle close leaves it alone.
    conn.phase = Connection::Phase::handling;
    co_await wait_gate(*fault->gate);
    conn.phase = Connection::Phase::responding;
  }

  // At most 256 KiB, and sized to send when that is smaller; with send == 0 the loop below never
  // runs.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(stream_chunk, send)));
  const std::uint64_t size = blob.body.size();
  for (std::uint64_t done = 0; done < send;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), send - done));
    const std::uint64_t pos = offset + done;
    // A long body runs past the object; its surplus is zeros.
    const auto have = pos < size ? static_cast<std::size_t>(std::min<std::uint64_t>(n, size - pos)) : 0;
    if (have) blob.body.read(pos, std::span<char>(chunk.data(), have));
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(have),
              chunk.begin() + static_cast<std::ptrdiff_t>(n), '\0');
    auto [ec, written] = co_await asio::async_write(conn.socket, asio::buffer(chunk.data(), n), use_tuple);
    if (ec) co_return false;
    done += n;
  }
  co_return keep_alive && !cut;
}

// ---- Emulator ----

std::unique_ptr<Emulator> Emulator::start(Options options, std::string* error) {
  // If listen fails, impl is destroyed here and shut_down finds no io and no threads.
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->listen(error)) return nullptr;
  return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Emulator::~Emulator() = default;

std::uint16_t Emulator::port() const { return impl_->port; }
std::uint64_t Emulator::account_id() const { return impl_->options.account_id; }
std::string Emulator::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string Emulator::graphql_url() const { return base_url() + "/graphql"; }
std::string Emulator::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/graphql"; }
std::string Emulator::endpoints() const {
  return base_url() + "," + graphql_url() + "," + ws_url();
}
std::string Emulator::remote_uri(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.remote_uri(path);
}

std::uint64_t Emulator::add_dir(std::string_view path, NodeKind kind) {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.tree().add_dir(path, kind);
}
std::uint64_t Emulator::add_file(std::string_view path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.tree().add_file(path, std::move(bytes));
}
std::uint64_t Emulator::add_generated_file(std::string_view path, std::uint64_t size,
                                           std::uint64_t seed) {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.tree().add_generated_file(path, size, seed);
}
std::uint64_t Emulator::add_link(std::string_view path, std::string_view target_path) {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.tree().add_link(path, target_path);
}
bool Emulator::remove(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.tree().remove(path);
}
std::optional<Node> Emulator::find(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const Node* n = impl_->service.tree().find(path);
  return n ? std::optional<Node>(*n) : std::nullopt;
}
std::optional<std::string> Emulator::read_file(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const Node* n = impl_->service.tree().find(path);
  if (!n || n->kind != NodeKind::obj) return std::nullopt;
  return n->body.read_all();
}
void Emulator::with_tree(const std::function<void(Tree&)>& edit) {
  std::lock_guard lock(impl_->mutex);
  edit(impl_->service.tree());
}

void Emulator::push_fault(RouteKind kind, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[index(kind)].push_back(std::move(fault));
}
void Emulator::fault_nth(RouteKind kind, std::uint64_t n, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // n counts from the current total: with counts at 4, n = 1 targets request 5. A second fault for
  // the same number replaces the first. n = 0 names a number already used, so that entry is never
  // taken.
  impl_->nth[index(kind)][impl_->counts[index(kind)] + n] = std::move(fault);
}
void Emulator::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  // Request counts are kept, so later fault_nth numbers stay relative to all requests seen so far.
  for (auto& q : impl_->queued) q.clear();
  for (auto& m : impl_->nth) m.clear();
}

std::uint64_t Emulator::request_count(RouteKind kind) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts[index(kind)];
}
// An atomic read; no lock is needed.
std::uint64_t Emulator::connections_accepted() const { return impl_->accepted; }
std::size_t Emulator::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}
std::vector<LoggedRequest> Emulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, taken under the lock, so the caller may read it while requests keep arriving.
  return impl_->log;
}
std::vector<LoggedRequest> Emulator::requests(RouteKind kind) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}
void Emulator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Only the log is cleared; counts keep growing.
  impl_->log.clear();
}

void Emulator::push_node_change(const std::vector<std::string>& row_ids, const std::string& table) {
  // The subscription methods forward to the hub, which takes its own lock; `mutex` is not taken.
  impl_->hub.push_node_change(row_ids, table);
}
void Emulator::push_subscription_errors(const std::vector<std::string>& messages) { impl_->hub.push_errors(messages); }
void Emulator::end_subscriptions_with_errors(const std::vector<std::string>& messages) {
  impl_->hub.end_with_errors(messages);
}
void Emulator::push_subscription_message(std::string text, bool binary, std::size_t frame_bytes) {
  impl_->hub.push_to_subscribers(std::move(text), binary, frame_bytes);
}
void Emulator::complete_subscriptions() { impl_->hub.complete_all(); }
void Emulator::close_subscriptions() { impl_->hub.close_all(); }
void Emulator::drop_subscriptions() { impl_->hub.drop_all(); }
void Emulator::freeze_subscriptions() { impl_->hub.freeze_all(); }
std::uint64_t Emulator::subscription_pings() const { return impl_->hub.pings(); }
bool Emulator::wait_for_subscription_pings(std::uint64_t count, std::chrono::milliseconds limit) const {
  return impl_->hub.wait_pings(count, limit);
}
void Emulator::set_subscription_handshake(SubscriptionHandshake script) { impl_->hub.set_handshake(std::move(script)); }
std::uint64_t Emulator::subscription_upgrades() const { return impl_->hub.upgrades(); }
std::uint64_t Emulator::subscribe_count() const { return impl_->hub.subscribes(); }
bool Emulator::wait_for_subscribes(std::uint64_t count, std::chrono::milliseconds limit) const {
  return impl_->hub.wait_subscribes(count, limit);
}
std::vector<std::string> Emulator::subscription_client_messages() const { return impl_->hub.client_messages(); }
bool Emulator::wait_for_subscription_client_messages(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->hub.wait_client_messages(count, limit);
}

std::size_t Emulator::close_idle_connections() {
  // The connections are snapshotted under `mutex`, then each decision is posted to its own strand,
  // where phase can be read.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, conn] : impl_->connections) all.push_back(conn);
  }
  // Decided on each connection's strand. One that is still sending an answer the client may
  // already have read counts as idle: it closes as soon as that answer is out.
  std::latch done(static_cast<std::ptrdiff_t>(all.size()));
  std::atomic<std::size_t> closed{0};
  for (const auto& conn : all) {
    // `done` and `closed` live on this stack; done.wait() below does not return until every
    // handler has counted down.
    asio::post(conn->socket.get_executor(), [conn, &done, &closed] {
      switch (conn->phase) {
        case Connection::Phase::idle:
          // Closing makes serve's pending header read fail, and the coroutine ends.
          conn->close();
          ++closed;
          done.count_down();
          break;
        case Connection::Phase::responding:
          ++closed;
          // serve sees on_closed at the top of its loop after the answer, or ends on a write
          // error. Either way it closes and then runs this count-down.
          conn->on_closed.push_back([&done] { done.count_down(); });
          break;
        // Handling: left open and not counted, but its count-down happens at once.
        case Connection::Phase::handling: done.count_down(); break;
      }
    });
  }
  // Blocks until idle connections are closed and responding ones have finished their answer and
  // closed.
  done.wait();
  return closed;
}

}  // namespace vorn::emulator
