// ONC RPC v2 messages (RFC 5531): reading a call's header and writing the reply headers. The
// procedure's own arguments and results are the program's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "nfs/server/xdr.hpp"

namespace vorn::nfs_server {

inline constexpr std::uint32_t kRpcVersion = 2;
inline constexpr std::size_t kMaxAuthBytes = 400;

enum class AuthFlavor : std::uint32_t { none = 0, sys = 1 };

enum class AcceptStat : std::uint32_t {
  success = 0,
  prog_unavail = 1,
  prog_mismatch = 2,
  proc_unavail = 3,
  garbage_args = 4,
  system_err = 5,
};

enum class AuthStat : std::uint32_t {
  badcred = 1,
  rejectedcred = 2,
  badverf = 3,
  rejectedverf = 4,
  tooweak = 5,
};

// The AUTH_SYS credential body. Read so that a malformed one is refused; nothing checks it.
struct AuthSysCredential {
  std::uint32_t stamp = 0;
  std::string machine_name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> gids;
};

struct RpcCall {
  std::uint32_t xid = 0;
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t procedure = 0;
  AuthFlavor flavor = AuthFlavor::none;
  std::optional<AuthSysCredential> auth_sys;
  std::span<const char> args;  // a view into the record
};

enum class CallRejection {
  malformed,       // no xid, not a call, or a header cut short: no reply is possible
  rpc_mismatch,    // rpcvers other than 2
  bad_credential,  // an unknown flavour, or a body that does not decode
  bad_verifier,
};

struct RejectedCall {
  CallRejection reason = CallRejection::malformed;
  std::uint32_t xid = 0;
};

// Reads a call's header in the order RFC 5531 checks it: message type, RPC version,
// credential, verifier. AUTH_NONE and AUTH_SYS are accepted.
Expected<RpcCall, RejectedCall> decode_call(std::span<const char> record);

// A reply as it goes on the wire, in one record: the record mark and the fields in `head`, then
// the trailing data of a READ in the buffer that was read into (not copied), then its padding.
struct ReplyRecord {
  std::vector<char> head;
  std::vector<char> tail;

  std::size_t tail_padding() const { return xdr_padded(tail.size()) - tail.size(); }
  // The record in one buffer.
  std::vector<char> flatten() const;
};

// A reply record whose header says the call was accepted and succeeded; the procedure's
// results follow. `finish_reply` completes the record.
XdrWriter start_success_reply(std::uint32_t xid, std::size_t reserve = 256);
ReplyRecord finish_reply(XdrWriter&& reply);

// Complete reply records for calls that reach no procedure.
ReplyRecord accept_error_reply(std::uint32_t xid, AcceptStat stat);
ReplyRecord prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
// The answer to a rejected header (never for `malformed`, which gets none).
ReplyRecord rejection_reply(const RejectedCall& rejected);

}  // namespace vorn::nfs_server
