#include "nfs/server/nfs_server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "nfs/server/rpc_dispatch.hpp"
#include "nfs/server/server_context.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

namespace vorn::nfs_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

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

// One accepted connection. Its reader and writer run on the connection's strand, which the
// socket belongs to; calls run on the runtime and hand their replies to the writer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Replies = async::Channel<ReplyRecord>;

  Connection(std::shared_ptr<ServerContext> context, asio::any_io_executor runtime, tcp::socket socket,
             const ServerOptions& options)
      : context_(std::move(context)),
        runtime_(std::move(runtime)),
        socket_(std::move(socket)),
        max_record_(options.max_record_bytes),
        max_calls_(options.max_calls_per_connection == 0 ? 1 : options.max_calls_per_connection) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    client_ = ec ? std::string("unknown") : peer.address().to_string();
  }

  void start() {
    auto [tx, rx] = Replies::create(max_calls_);
    const asio::any_io_executor strand = socket_.get_executor();
    tracing::spawn_detached(strand, write_replies(shared_from_this(), std::move(rx)));
    tracing::spawn_detached(strand, read_calls(shared_from_this(), std::move(tx)));
  }

 private:
  // Ends one call's count when the call's task ends, however it ends.
  class CallSlot {
   public:
    explicit CallSlot(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    CallSlot(CallSlot&& other) noexcept : connection_(std::move(other.connection_)) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot() {
      if (!connection_) return;
      connection_->calls_.fetch_sub(1, std::memory_order_acq_rel);
      connection_->slot_freed_.notify_all();
    }
    Connection& connection() const { return *connection_; }

   private:
    std::shared_ptr<Connection> connection_;
  };

  static asio::awaitable<void> read_calls(std::shared_ptr<Connection> self, Replies::Sender replies) {
    std::vector<char> buffer(kReadChunkBytes);
    std::vector<std::vector<char>> records;
    RecordAssembler assembler(self->max_record_);
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), kUse);
      if (ec) break;
      auto fed = assembler.feed(std::span<const char>(buffer.data(), n), records);
      for (auto& record : records) {
        co_await self->wait_for_slot();
        self->calls_.fetch_add(1, std::memory_order_acq_rel);
        tracing::spawn_detached(self->runtime_, answer(CallSlot(self), std::move(record), replies));
      }
      records.clear();
      if (!fed) {
        report_refused_record(fed.error(), assembler.announced_bytes(), self->max_record_);
        self->close();
        break;
      }
    }
  }

  static asio::awaitable<void> write_replies(std::shared_ptr<Connection> self, Replies::Receiver replies) {
    static constexpr char kPadding[3] = {};
    while (auto reply = co_await replies.recv()) {
      const std::array<asio::const_buffer, 3> buffers{asio::buffer(reply->head), asio::buffer(reply->tail),
                                                      asio::buffer(kPadding, reply->tail_padding())};
      auto [ec, n] = co_await asio::async_write(self->socket_, buffers, kUse);
      if (ec) break;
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
    (void)co_await replies.send(std::move(*reply));
  }

  asio::awaitable<void> wait_for_slot() {
    for (;;) {
      auto freed = slot_freed_.prepare();
      if (calls_.load(std::memory_order_acquire) < max_calls_) co_return;
      co_await freed.wait();
    }
  }

  // On the strand only.
  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::shared_ptr<ServerContext> context_;
  const asio::any_io_executor runtime_;
  tcp::socket socket_;
  const std::size_t max_record_;
  const std::size_t max_calls_;
  std::string client_;
  std::atomic<std::size_t> calls_{0};
  async::Notifier slot_freed_;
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
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::make_strand(impl.runtime), kUse);
    if (ec == asio::error::connection_aborted) continue;  // the client left before it was accepted
    if (ec) co_return std::error_code(ec);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(impl.context, impl.runtime, std::move(socket), impl.options)->start();
  }
}

}  // namespace vorn::nfs_server
