/*
 * Decodes one message read from a channel and routes it to the filesystem, handing each handler a
 * reply object bound to that channel and the request's unique. Until INIT has been answered, any
 * other request is refused with EIO. INIT itself is answered here, and the connection is marked
 * initialized unless a second INIT is awaited. Interrupts go to the connection's interrupt table
 * and forgets are dropped. Undecodable or unsupported requests get an error reply only when their
 * opcode expects one.
 */
#include "fuse/session/dispatch.hpp"

#include <cerrno>
#include <cstring>
#include <vector>
#include <type_traits>
#include <variant>

#include "fuse/session/channel.hpp"
#include "fuse/session/filesystem.hpp"

namespace vorn::fuse_session {
namespace {

// INIT is answered here rather than through a reply class: its body size depends on the
// kernel's version.
void send_init(const Channel& channel, uint64_t unique, const InitAnswer& answer) {
  // The body is cut to answer.reply_size bytes of the out struct; the result of the write is not
  // checked.
  const std::vector<std::byte> msg =
      encode_message(unique, 0, bytes_of(answer.out).first(answer.reply_size));
  const iovec part{const_cast<std::byte*>(msg.data()), msg.size()};
  (void)channel.write(std::span<const iovec>(&part, 1));
}

void answer_init_request(Filesystem& fs, const std::shared_ptr<Channel>& channel,
                         const InitRequest& req, uint64_t unique) {
  // The config is built from the kernel's request and passed to fs.init before answer_init turns
  // it into the reply.
  InitConfig config = default_init_config(req);
  // A kernel with a newer major version only learns ours here and asks again.
  if (req.major <= abi::kKernelMajor) {
    // A failing fs.init becomes the INIT error reply, and the connection stays uninitialized.
    if (auto r = fs.init(config); !r) {
      ReplyEmpty(channel, unique).error(r.error());
      return;
    }
  }
  auto answer = answer_init(req, config);
  if (!answer) {
    ReplyEmpty(channel, unique).error(answer.error());
    return;
  }
  // While a second INIT is awaited the connection is left unmarked, so other requests keep getting
  // EIO until then.
  if (!answer->awaits_second_init) {
    // Stored before the reply is sent, so requests the kernel sends after reading the reply
    // already see the negotiated minor and passthrough.
    channel->connection()->set_initialized(answer->out.minor, answer->passthrough);
  }
  send_init(*channel, unique, *answer);
}

}  // namespace

void dispatch(Filesystem& fs, const std::shared_ptr<Channel>& channel,
              std::span<const std::byte> message, unsigned worker) {
  auto decoded = decode_request(message);
  if (!decoded) {
    // Only a message holding a full header has a unique to answer; shorter ones are dropped
    // without a reply.
    if (message.size() >= sizeof(abi::InHeader)) {
      abi::InHeader h{};
      std::memcpy(&h, message.data(), sizeof(h));
      // Opcodes that expect no reply, such as FORGET, get none even when their body is malformed.
      if (expects_reply(h.opcode)) ReplyEmpty(channel, h.unique).error(decoded.error());
    }
    return;
  }
  const abi::InHeader& h = decoded->header;
  // The caller's uid, gid and pid come straight from the header; worker is passed through
  // unchanged.
  const RequestContext ctx{h.unique, h.uid, h.gid, h.pid, worker};
  const uint64_t u = h.unique;
  const std::shared_ptr<Channel>& ch = channel;

  // Checked before routing, so no handler runs ahead of negotiation. A repeated INIT after
  // initialization still reaches answer_init_request.
  if (!channel->connection()->initialized() &&
      !std::holds_alternative<InitRequest>(decoded->body)) {
    if (expects_reply(h.opcode)) ReplyEmpty(ch, u).error(EIO);
    return;
  }

  // Each request kind maps to one handler and one reply type, both built from the same channel and
  // unique, so the answer goes back on the descriptor the request came from.
  std::visit(
      [&](const auto& req) {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, InitRequest>) {
          answer_init_request(fs, ch, req, u);
        } else if constexpr (std::is_same_v<T, DestroyRequest>) {
          fs.destroy();
          // DESTROY is acknowledged only after fs.destroy returns.
          ReplyEmpty(ch, u).ok();
        } else if constexpr (std::is_same_v<T, InterruptRequest>) {
          // Never answered itself; it may answer the request it names (interrupts.hpp).
          ch->connection()->interrupts().interrupt(req.unique);
        } else if constexpr (std::is_same_v<T, ForgetRequest> ||
                             std::is_same_v<T, BatchForgetRequest>) {
          // Never answered. Lookup counts are not kept by this layer's users.
        } else if constexpr (std::is_same_v<T, UnsupportedRequest>) {
          // An unknown opcode that the kernel waits on gets ENOSYS, so the request is not left
          // unanswered.
          if (expects_reply(req.opcode)) ReplyEmpty(ch, u).error(ENOSYS);
        } else if constexpr (std::is_same_v<T, LookupRequest>) {
          fs.lookup(ctx, req, ReplyEntry(ch, u));
        } else if constexpr (std::is_same_v<T, GetattrRequest>) {
          fs.getattr(ctx, req, ReplyAttr(ch, u));
        } else if constexpr (std::is_same_v<T, SetattrRequest>) {
          fs.setattr(ctx, req, ReplyAttr(ch, u));
        } else if constexpr (std::is_same_v<T, MknodRequest>) {
          fs.mknod(ctx, req, ReplyEntry(ch, u));
        } else if constexpr (std::is_same_v<T, MkdirRequest>) {
          fs.mkdir(ctx, req, ReplyEntry(ch, u));
        } else if constexpr (std::is_same_v<T, UnlinkRequest>) {
          fs.unlink(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, RmdirRequest>) {
          fs.rmdir(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, RenameRequest>) {
          fs.rename(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, OpenRequest>) {
          fs.open(ctx, req, ReplyOpen(ch, u));
        } else if constexpr (std::is_same_v<T, ReadRequest>) {
          fs.read(ctx, req, ReplyData(ch, u));
        } else if constexpr (std::is_same_v<T, WriteRequest>) {
          fs.write(ctx, req, ReplyWrite(ch, u));
        } else if constexpr (std::is_same_v<T, StatfsRequest>) {
          fs.statfs(ctx, req, ReplyStatfs(ch, u));
        } else if constexpr (std::is_same_v<T, ReleaseRequest>) {
          fs.release(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, FsyncRequest>) {
          fs.fsync(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, FlushRequest>) {
          fs.flush(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, OpendirRequest>) {
          fs.opendir(ctx, req, ReplyOpen(ch, u));
        } else if constexpr (std::is_same_v<T, ReaddirRequest>) {
          // The size the kernel asked for is handed to the directory reply as its limit.
          fs.readdir(ctx, req, ReplyDirectory(ch, u, req.size));
        } else if constexpr (std::is_same_v<T, ReleasedirRequest>) {
          fs.releasedir(ctx, req, ReplyEmpty(ch, u));
        } else if constexpr (std::is_same_v<T, CreateRequest>) {
          fs.create(ctx, req, ReplyCreate(ch, u));
        } else if constexpr (std::is_same_v<T, FallocateRequest>) {
          fs.fallocate(ctx, req, ReplyEmpty(ch, u));
        } else {
          // Fails compilation when a RequestBody alternative has no branch above.
          static_assert(!sizeof(T), "every request kind needs a route");
        }
      },
      decoded->body);
}

}  // namespace vorn::fuse_session
