/*
 * Reads and writes the ONC RPC header. `decode_call` reads the header fields in order and maps the
 * first failure to a `CallRejection`, which decides whether a reply is possible. Every reply is
 * built from `start_reply`, which leaves room for the record mark and writes the xid and REPLY,
 * and is completed by `finish_reply`. `finish_reply` patches the mark with the length of the head,
 * the READ tail and its padding. A `ReplyRecord` keeps the READ data in its own buffer; `flatten`
 * joins the parts when one buffer is needed.
 */
#include "nfs/server/rpc_message.hpp"

#include "nfs/server/record_marking.hpp"

namespace vorn::nfs_server {

namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
constexpr std::size_t kMaxMachineName = 255;
constexpr std::size_t kMaxAuthSysGids = 16;

// The body is read with its own reader. Missing fields fail the reader, and that is checked once
// at the end.
std::optional<AuthSysCredential> decode_auth_sys(std::span<const char> body) {
  XdrReader in(body);
  AuthSysCredential cred;
  cred.stamp = in.u32();
  cred.machine_name = in.string(kMaxMachineName);
  cred.uid = in.u32();
  cred.gid = in.u32();
  const std::uint32_t count = in.u32();
  // A count over 16 is refused before the loop, so no large count from the wire drives it.
  if (count > kMaxAuthSysGids) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) cred.gids.push_back(in.u32());
  if (!in.ok()) return std::nullopt;
  return cred;
}

XdrWriter start_reply(std::uint32_t xid, std::size_t reserve) {
  // The xid goes at offset 4, after the mark room that `start_record` reserves.
  XdrWriter out(start_record(reserve));
  out.u32(xid);
  out.u32(kReply);
  return out;
}

// An AUTH_NONE verifier with a zero-length body.
void write_null_verifier(XdrWriter& out) {
  out.u32(static_cast<std::uint32_t>(AuthFlavor::none));
  out.u32(0);
}

}  // namespace

Expected<RpcCall, RejectedCall> decode_call(std::span<const char> record) {
  XdrReader in(record);
  RpcCall call;
  call.xid = in.u32();
  const std::uint32_t type = in.u32();
  // The xid may be 0 when it was unreadable; a malformed call gets no reply, so that does not
  // matter.
  if (!in.ok() || type != kCall) return unexpected(RejectedCall{CallRejection::malformed, call.xid});
  const std::uint32_t rpc_version = in.u32();
  call.program = in.u32();
  call.version = in.u32();
  call.procedure = in.u32();
  if (!in.ok()) return unexpected(RejectedCall{CallRejection::malformed, call.xid});
  // The RPC version is judged only after the whole fixed header was read, so a header cut short
  // counts as malformed, not as a mismatch.
  if (rpc_version != kRpcVersion) return unexpected(RejectedCall{CallRejection::rpc_mismatch, call.xid});

  const std::uint32_t flavor = in.u32();
  // The body is a view into `record`; a length over 400 fails the reader.
  const auto body = in.var_opaque(kMaxAuthBytes);
  if (!in.ok()) return unexpected(RejectedCall{CallRejection::bad_credential, call.xid});
  // `call.flavor` stays none unless an AUTH_SYS body decodes.
  if (flavor == static_cast<std::uint32_t>(AuthFlavor::sys)) {
    call.auth_sys = decode_auth_sys(body);
    if (!call.auth_sys) return unexpected(RejectedCall{CallRejection::bad_credential, call.xid});
    call.flavor = AuthFlavor::sys;
  } else if (flavor != static_cast<std::uint32_t>(AuthFlavor::none)) {
    return unexpected(RejectedCall{CallRejection::bad_credential, call.xid});
  }

  (void)in.u32();  // the verifier's flavour: nothing is verified
  (void)in.var_opaque(kMaxAuthBytes);
  if (!in.ok()) return unexpected(RejectedCall{CallRejection::bad_verifier, call.xid});
  // `args` points into `record`, which must outlive the returned call.
  call.args = in.rest();
  return call;
}

XdrWriter start_success_reply(std::uint32_t xid, std::size_t reserve) {
  XdrWriter out = start_reply(xid, reserve);
  out.u32(kMsgAccepted);
  write_null_verifier(out);
  out.u32(static_cast<std::uint32_t>(AcceptStat::success));
  return out;
}

std::vector<char> ReplyRecord::flatten() const {
  // Copies the head and tail into one buffer and appends the tail's zero padding.
  std::vector<char> out = head;
  out.insert(out.end(), tail.begin(), tail.end());
  out.resize(out.size() + tail_padding(), 0);
  return out;
}

ReplyRecord finish_reply(XdrWriter&& reply) {
  // Both buffers are moved out of the writer; it holds nothing afterwards.
  ReplyRecord record{reply.take(), reply.take_tail()};
  // Everything after the mark counts: a 28-byte head (24 after the mark) with a 5-byte tail and 3
  // padding bytes gives 32.
  const std::size_t length = record.head.size() - kRecordMarkBytes + record.tail.size() + record.tail_padding();
  const auto mark = static_cast<std::uint32_t>(length) | kLastFragmentBit;
  XdrWriter patch(std::move(record.head));
  // Offset 0 is the mark room that `start_record` left.
  patch.put_u32_at(0, mark);
  record.head = patch.take();
  return record;
}

ReplyRecord accept_error_reply(std::uint32_t xid, AcceptStat stat) {
  XdrWriter out = start_reply(xid, 32);
  out.u32(kMsgAccepted);
  write_null_verifier(out);
  out.u32(static_cast<std::uint32_t>(stat));
  return finish_reply(std::move(out));
}

ReplyRecord prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
  XdrWriter out = start_reply(xid, 40);
  out.u32(kMsgAccepted);
  write_null_verifier(out);
  out.u32(static_cast<std::uint32_t>(AcceptStat::prog_mismatch));
  out.u32(low);
  out.u32(high);
  return finish_reply(std::move(out));
}

ReplyRecord rejection_reply(const RejectedCall& rejected) {
  XdrWriter out = start_reply(rejected.xid, 32);
  out.u32(kMsgDenied);
  // The switch lists every rejection; `malformed` shares the badcred answer here even though
  // callers send no reply for it.
  switch (rejected.reason) {
    case CallRejection::rpc_mismatch:
      out.u32(kRpcMismatch);
      // Both the lowest and highest supported RPC versions are 2.
      out.u32(kRpcVersion);
      out.u32(kRpcVersion);
      break;
    case CallRejection::bad_verifier:
      out.u32(kAuthError);
      out.u32(static_cast<std::uint32_t>(AuthStat::badverf));
      break;
    case CallRejection::malformed:
    case CallRejection::bad_credential:
      out.u32(kAuthError);
      out.u32(static_cast<std::uint32_t>(AuthStat::badcred));
      break;
  }
  return finish_reply(std::move(out));
}

}  // namespace vorn::nfs_server
