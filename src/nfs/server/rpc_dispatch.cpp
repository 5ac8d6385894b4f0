/*
 * Answers one received record: `decode_call` checks the header, then the program, version and
 * procedure are checked in that order. Any failed check yields an error reply, and only a call
 * that passes every check reaches the NFS or MOUNT procedure code. `answer_record_at_once` handles
 * READ alone without suspending. `reply_estimate` sizes a reply before the call runs by decoding
 * the same header again.
 */
#include "nfs/server/rpc_dispatch.hpp"

#include "nfs/server/mount3_program.hpp"
#include "nfs/server/nfs3_program.hpp"

namespace vorn::nfs_server {

boost::asio::awaitable<std::optional<ReplyRecord>> answer_record(ServerContext& context,
                                                                std::span<const char> record,
                                                                const std::string& client) {
  auto call = decode_call(record);
  if (!call) {
    // A malformed header gives no reply at all; the nullopt tells the caller to close the
    // connection.
    if (call.error().reason == CallRejection::malformed) co_return std::nullopt;
    co_return rejection_reply(call.error());
  }

  const bool nfs = call->program == kNfsProgram;
  // Any program other than NFS and MOUNT is unavailable.
  if (!nfs && call->program != kMountProgram) co_return accept_error_reply(call->xid, AcceptStat::prog_unavail);
  const std::uint32_t version = nfs ? kNfsVersion : kMountVersion;
  // Both the lowest and highest supported versions are the single version served.
  if (call->version != version) co_return prog_mismatch_reply(call->xid, version, version);
  const bool known = nfs ? nfs3_has_procedure(call->procedure) : mount3_has_procedure(call->procedure);
  if (!known) co_return accept_error_reply(call->xid, AcceptStat::proc_unavail);

  XdrReader args(call->args);
  // The success header is written first and the procedure appends its results after it.
  XdrWriter out = start_success_reply(call->xid);
  bool decoded = false;
  if (nfs) {
    decoded = co_await nfs3_call(context, call->procedure, args, out);
  } else {
    decoded = co_await mount3_call(context, call->procedure, args, out, client);
  }
  // If the procedure's arguments did not decode, whatever it wrote is discarded and a garbage_args
  // reply replaces it.
  if (!decoded) co_return accept_error_reply(call->xid, AcceptStat::garbage_args);
  co_return finish_reply(std::move(out));
}

std::optional<ReplyRecord> answer_record_at_once(ServerContext& context, std::span<const char> record) {
  auto call = decode_call(record);
  // Anything but an NFS v3 READ, including a header that fails to decode, is left to
  // `answer_record`, which also builds the rejection replies.
  if (!call || call->program != kNfsProgram || call->version != kNfsVersion ||
      call->procedure != static_cast<std::uint32_t>(Nfs3Proc::read)) {
    return std::nullopt;
  }
  XdrWriter out = start_success_reply(call->xid);
  // When the READ cannot be answered here, nothing is returned and the record goes to
  // `answer_record`.
  if (!nfs3_read_at_once(context, XdrReader(call->args), out)) return std::nullopt;
  return finish_reply(std::move(out));
}

std::size_t reply_estimate(const ServerContext& context, std::span<const char> record) {
  // Replies that reach no procedure are a few words long.
  constexpr std::size_t kHeaderReplyBytes = 64;
  auto call = decode_call(record);
  // An undecodable header gets at most a short rejection.
  if (!call) return kHeaderReplyBytes;
  if (call->program == kNfsProgram && call->version == kNfsVersion) {
    return nfs3_reply_estimate(call->procedure, XdrReader(call->args));
  }
  if (call->program == kMountProgram && call->version == kMountVersion) {
    // The MOUNT estimate depends on the current mount list.
    return mount3_reply_estimate(call->procedure, context.mounts);
  }
  // Other programs or versions only get an error reply.
  return kHeaderReplyBytes;
}

}  // namespace vorn::nfs_server
