#include "nfs/server/nfs_server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "nfs/server/accept_failure.hpp"
#include "nfs/server/rpc_dispatch.hpp"
#include "nfs/server/server_context.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

namespace vorn::nfs_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The most read at once while a record arrives; an idle connection holds no buffer at all.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Calls a connection's reader answers itself in a row before it lets the runtime's other work
// go first: a client whose calls never make it wait must not keep a runtime thread.
constexpr int kCallsPerTurn = 16;

Expected<tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected("invalid NFS listen address " + std::string(text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (port_text.empty() || parsed != std::errc() || end != port_text.data() + port_text.size() || ec) {
    return unexpected("invalid NFS listen address " + std::string(text));
  }
  if (!address.is_loopback()) {
    return unexpected("the NFS server listens on loopback addresses only, not " + std::string(text));
  }
  return tcp::endpoint(address, port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

void report_refused_record(RecordError error, std::size_t bytes, std::size_t limit) {
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "NFS record refused, closing its connection",
                 {{"reason", error == RecordError::oversized ? "oversized" : "empty"},
                  {"bytes", bytes},
                  {"limit", limit}});
}

// Asio's own completion conditions hand the socket at most 64 KiB per send, so a 1 MiB reply
// would take 17 sends, each completing through the runtime's queue and often on another thread.
// This one offers the whole remainder to every send: the kernel takes what its buffer holds.
std::size_t whole_remainder(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

std::size_t wire_bytes(const ReplyRecord& reply) { return reply.head.size() + reply.tail.size() + reply.tail_padding(); }

// One accepted connection. Its reader and writer run on the connection's strand, which the
// socket belongs to; calls run on the runtime and hand their replies to the writer.
//
// Hand-offs between threads are what a call costs most beside its bytes, so the common case
// takes none: the reader takes bytes that are already waiting without a wait, answers a READ
// whose bytes are local itself, and the writer sends what the socket takes at once; only an
// empty or full socket, or a call that must wait for something, goes through the runtime.
//
// What it holds is bounded: the reader takes from the socket only as much as the record in
// progress needs, into a buffer that exists only while a record arrives; a record must arrive
// whole within the record timeout; and the reader takes no further call while the replies the
// connection owes (written or not) and the calls it runs (their records and their replies'
// estimates) would pass the budget, so a client that does not read stops being read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Replies = async::Channel<ReplyRecord>;

  Connection(std::shared_ptr<ServerContext> context, asio::any_io_executor runtime, tcp::socket socket,
             const ServerOptions& options, std::shared_ptr<std::atomic<std::size_t>> open_connections)
      : context_(std::move(context)),
        runtime_(std::move(runtime)),
        socket_(std::move(socket)),
        record_deadline_(socket_.get_executor()),
        max_record_(options.max_record_bytes),
        max_calls_(options.max_calls_per_connection == 0 ? 1 : options.max_calls_per_connection),
        max_reply_bytes_(options.max_reply_bytes_per_connection),
        record_timeout_(options.record_timeout),
        open_connections_(std::move(open_connections)) {
    open_connections_->fetch_add(1, std::memory_order_acq_rel);
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    client_ = ec ? std::string("unknown") : peer.address().to_string();
  }
  ~Connection() { open_connections_->fetch_sub(1, std::memory_order_acq_rel); }

  void start() {
    // Reads and writes are tried at once and wait for the socket only when it would block.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    auto [tx, rx] = Replies::create(max_calls_);
    const asio::any_io_executor strand = socket_.get_executor();
    tracing::spawn_detached(strand, write_replies(shared_from_this(), std::move(rx)));
    tracing::spawn_detached(strand, read_calls(shared_from_this(), std::move(tx)));
  }

 private:
  // One running call: ends its count and the bytes charged for it (its record and its reply
  // estimate) when the call's task ends, however it ends.
  class CallSlot {
   public:
    CallSlot(std::shared_ptr<Connection> connection, std::size_t held)
        : connection_(std::move(connection)), held_(held) {}
    CallSlot(CallSlot&& other) noexcept : connection_(std::move(other.connection_)), held_(other.held_) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot() {
      if (!connection_) return;
      connection_->reply_bytes_.fetch_sub(held_, std::memory_order_acq_rel);
      connection_->calls_.fetch_sub(1, std::memory_order_acq_rel);
      connection_->progress_.notify_all();
    }
    Connection& connection() const { return *connection_; }

   private:
    std::shared_ptr<Connection> connection_;
    std::size_t held_;
  };

  static asio::awaitable<void> read_calls(std::shared_ptr<Connection> self, Replies::Sender replies) {
    RecordAssembler assembler(self->max_record_);
    std::vector<std::vector<char>> records;
    char mark[kRecordMarkBytes];
    std::vector<char> chunk;  // only while a record's fragment arrives
    int answered_this_turn = 0;
    for (;;) {
      const bool was_idle = assembler.idle();
      std::span<char> into;
      if (assembler.in_fragment()) {
        chunk.resize(std::min(assembler.wanted(), kReadChunkBytes));
        into = chunk;
      } else {
        into = std::span<char>(mark, assembler.wanted());  // the rest of a mark: at most 4 bytes
      }
      boost::system::error_code ec;
      const std::size_t n = self->socket_.read_some(asio::buffer(into.data(), into.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // A record begun must be whole by its deadline; only a wait can make it late.
        if (!was_idle) self->arm_record_deadline();
        answered_this_turn = 0;
        auto [waited] = co_await self->socket_.async_wait(tcp::socket::wait_read, kUse);
        if (waited) break;
        continue;
      }
      if (ec) break;
      if (was_idle) self->record_began_ = std::chrono::steady_clock::now();
      auto fed = assembler.feed(std::span<const char>(into.data(), n), records);
      if (!fed) {
        report_refused_record(fed.error(), assembler.announced_bytes(), self->max_record_);
        self->close();
        break;
      }
      if (assembler.idle()) {
        self->disarm_record_deadline();
        chunk = {};
      }
      for (auto& record : records) {
        // A running call holds its record (a WRITE's data, or whatever padding a client sent)
        // as well as its reply to come.
        const std::size_t held = record.size() + reply_estimate(*self->context_, record);
        if (!co_await self->wait_for_room(held)) co_return;
        if (++answered_this_turn > kCallsPerTurn) {
          answered_this_turn = 0;
          co_await asio::post(self->socket_.get_executor(), asio::use_awaitable);
        }
        if (auto reply = answer_record_at_once(*self->context_, record)) {
          if (self->sending_) {
            if (!co_await self->queue_reply(replies, std::move(*reply))) co_return;
            continue;
          }
          // The socket is free: the reply goes from here, without a hand-off to the writer.
          self->reply_bytes_.fetch_add(wire_bytes(*reply), std::memory_order_acq_rel);
          if (co_await self->write_reply(std::move(*reply))) {
            self->close();
            co_return;
          }
          continue;
        }
        self->reply_bytes_.fetch_add(held, std::memory_order_acq_rel);
        self->calls_.fetch_add(1, std::memory_order_acq_rel);
        tracing::spawn_detached(self->runtime_, answer(CallSlot(self, held), std::move(record), replies));
      }
      records.clear();
    }
  }

  static asio::awaitable<void> write_replies(std::shared_ptr<Connection> self, Replies::Receiver replies) {
    while (auto reply = co_await replies.recv()) {
      // The reader may be sending a reply it answered itself.
      while (self->sending_) {
        auto freed = self->socket_free_.prepare();
        if (!self->sending_) break;
        co_await freed.wait();
      }
      if (co_await self->write_reply(std::move(*reply))) break;
    }
    // Every call has been answered (or the peer is gone): the connection is over.
    self->close();
  }

  static asio::awaitable<void> answer(CallSlot slot, std::vector<char> record, Replies::Sender replies) {
    Connection& self = slot.connection();
    auto reply = co_await answer_record(*self.context_, record, self.client_);
    if (!reply) {
      tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                     "malformed RPC call header, closing its connection", {{"bytes", record.size()}});
      asio::post(self.socket_.get_executor(), [connection = self.shared_from_this()] { connection->close(); });
      co_return;
    }
    // Counted at its true size from here until written; the slot then drops the record and the
    // estimate.
    co_await self.queue_reply(replies, std::move(*reply));
  }

  // On the strand, by whoever has set `sending_`. Writes `reply` whole: what the socket takes at
  // once here, the rest as the client makes room. Header, data and padding go as they are,
  // without being copied together.
  asio::awaitable<boost::system::error_code> send(const ReplyRecord& reply) {
    static constexpr char kPadding[3] = {};
    std::array<asio::const_buffer, 3> buffers{asio::buffer(reply.head), asio::buffer(reply.tail),
                                              asio::buffer(kPadding, reply.tail_padding())};
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (!ec && n == wire_bytes(reply)) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    for (auto& buffer : buffers) {
      const std::size_t skipped = std::min(n, buffer.size());
      buffer += skipped;
      n -= skipped;
    }
    std::tie(ec, n) = co_await asio::async_write(socket_, buffers, whole_remainder, kUse);
    co_return ec;
  }

  // On the strand, once the socket is free, with `reply` counted in `reply_bytes_`: takes the
  // socket, sends the reply, frees the socket, hands the reply's data buffer back for reuse and
  // ends its count. The send's error.
  asio::awaitable<boost::system::error_code> write_reply(ReplyRecord reply) {
    const std::size_t size = wire_bytes(reply);
    sending_ = true;
    const auto ec = co_await send(reply);
    release_socket();
    context_->fs->reuse_read_data(std::move(reply.tail));
    reply = {};
    reply_bytes_.fetch_sub(size, std::memory_order_acq_rel);
    progress_.notify_all();
    co_return ec;
  }

  // On the strand: the socket is free for the next reply.
  void release_socket() {
    sending_ = false;
    socket_free_.notify_all();
  }

  // Hands a reply made on the strand to the writer, counted at its size until written; false
  // once the writer is gone.
  asio::awaitable<bool> queue_reply(Replies::Sender& replies, ReplyRecord reply) {
    const std::size_t size = wire_bytes(reply);
    reply_bytes_.fetch_add(size, std::memory_order_acq_rel);
    if (co_await replies.send(std::move(reply))) co_return true;
    reply_bytes_.fetch_sub(size, std::memory_order_acq_rel);
    co_return false;
  }

  // Waits until a call that holds `bytes` while it runs fits beside what the connection already
  // holds; false once the connection has ended meanwhile.
  asio::awaitable<bool> wait_for_room(std::size_t bytes) {
    for (;;) {
      auto progressed = progress_.prepare();
      if (ended_.load(std::memory_order_acquire)) co_return false;
      const std::size_t owed = reply_bytes_.load(std::memory_order_acquire);
      // A call larger than the whole budget still goes, alone.
      const bool fits = owed == 0 || owed + bytes <= max_reply_bytes_;
      if (fits && calls_.load(std::memory_order_acquire) < max_calls_) co_return true;
      co_await progressed.wait();
    }
  }

  // On the strand only. The record in progress, begun at `record_began_`, must be complete
  // within the timeout. Armed once per record, and only when the reader has to wait for it.
  void arm_record_deadline() {
    if (deadline_armed_) return;
    deadline_armed_ = true;
    const std::uint64_t record = ++record_serial_;
    record_deadline_.expires_at(record_began_ + record_timeout_);
    record_deadline_.async_wait([weak = weak_from_this(), record](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->record_serial_ != record) return;
      tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                     "NFS record incomplete at its time limit, closing its connection",
                     {{"timeout_ms", static_cast<std::int64_t>(self->record_timeout_.count())}});
      self->close();
    });
  }
  void disarm_record_deadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    ++record_serial_;
    record_deadline_.cancel();
  }

  // On the strand only.
  void close() {
    ended_.store(true, std::memory_order_release);
    progress_.notify_all();
    boost::system::error_code ignored;
    record_deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::shared_ptr<ServerContext> context_;
  const asio::any_io_executor runtime_;
  tcp::socket socket_;
  asio::steady_timer record_deadline_;
  std::uint64_t record_serial_ = 0;  // on the strand only
  bool deadline_armed_ = false;      // on the strand only
  bool sending_ = false;             // on the strand only: a reply is being written
  async::Notifier socket_free_;      // `sending_` went false
  std::chrono::steady_clock::time_point record_began_;  // on the strand only
  const std::size_t max_record_;
  const std::size_t max_calls_;
  const std::size_t max_reply_bytes_;
  const std::chrono::milliseconds record_timeout_;
  const std::shared_ptr<std::atomic<std::size_t>> open_connections_;
  std::string client_;
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> reply_bytes_{0};  // queued or written-to replies; running calls' records and estimates
  std::atomic<bool> ended_{false};
  async::Notifier progress_;  // a call ended, a reply was written, or the connection ended
};

}  // namespace

struct NfsListener::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<ServerContext> context, ServerOptions options)
      : runtime(std::move(executor)), acceptor(runtime), context(std::move(context)), options(options) {}

  asio::any_io_executor runtime;
  tcp::acceptor acceptor;
  std::shared_ptr<ServerContext> context;
  ServerOptions options;
};

NfsListener::NfsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NfsListener::NfsListener(NfsListener&&) noexcept = default;
NfsListener& NfsListener::operator=(NfsListener&&) noexcept = default;
NfsListener::~NfsListener() = default;

Expected<NfsListener, std::string> NfsListener::bind(asio::any_io_executor executor,
                                                     std::shared_ptr<NfsFilesystem> filesystem,
                                                     std::string_view address, ServerOptions options) {
  auto endpoint = parse_listen_address(address);
  if (!endpoint) return unexpected(endpoint.error());
  const std::uint64_t instance = options.instance_id != 0 ? options.instance_id : new_instance_id();
  auto context = std::make_shared<ServerContext>(std::move(filesystem), instance);
  auto impl = std::make_unique<Impl>(tracing::runtime_executor(executor), std::move(context), options);

  boost::system::error_code ec;
  auto failed = [&](const char* step) {
    return unexpected("failed to " + std::string(step) + " the NFS listener on " + std::string(address) + ": " +
                      ec.message());
  };
  impl->acceptor.open(endpoint->protocol(), ec);
  if (ec) return failed("open");
  // A restarted server takes its fixed port back while old connections linger in TIME_WAIT.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("set up");
  impl->acceptor.bind(*endpoint, ec);
  if (ec) return failed("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen on");
  return NfsListener(std::move(impl));
}

std::string NfsListener::local_address() const {
  boost::system::error_code ec;
  return endpoint_text(impl_->acceptor.local_endpoint(ec));
}

std::uint16_t NfsListener::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<std::error_code> serve(NfsListener listener) {
  NfsListener::Impl& impl = *listener.impl_;
  const ServerOptions& options = impl.options;
  // Shared with the connections, which may outlive this loop.
  auto open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(impl.runtime);
  // One warning per run of refusals or pauses: a flood of connections must not become a flood
  // of events. A run ends when a connection is accepted and served.
  bool pausing = false;
  bool refusing = false;
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::make_strand(impl.runtime), kUse);
    if (ec) {
      switch (classify_accept_failure(ec)) {
        case AcceptFailure::retry_now:
          continue;
        case AcceptFailure::pause:
          // The waiting connection stays queued, so trying again at once would only spin.
          if (!pausing) {
            tracing::event(
                tracing::Level::Warn, tracing::kDefaultTarget, "accepting NFS connections paused",
                {{"error", ec.message()}, {"pause_ms", static_cast<std::int64_t>(options.accept_pause.count())}});
            pausing = true;
          }
          pause.expires_after(options.accept_pause);
          (void)co_await pause.async_wait(kUse);
          continue;
        case AcceptFailure::stop:
          co_return std::error_code(ec);
      }
    }
    pausing = false;
    if (open_connections->load(std::memory_order_acquire) >= options.max_connections) {
      if (!refusing) {
        tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                       "NFS connections refused: too many open connections",
                       {{"limit", options.max_connections}});
        refusing = true;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    refusing = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(impl.context, impl.runtime, std::move(socket), options, open_connections)->start();
  }
}

}  // namespace vorn::nfs_server
