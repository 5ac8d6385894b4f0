// The NFS program, version 3 (RFC 1813): every procedure's arguments, its call of the
// filesystem, and its results.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nfs/server/server_context.hpp"
#include "nfs/server/xdr.hpp"

namespace vorn::nfs_server {

inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kNfsVersion = 3;

// The largest READ answered (FSINFO rtmax and rtpref): large enough that what each call costs
// beside its bytes (thread hand-offs, headers) stays small against them. A connection runs such
// reads one at a time once they pass its reply budget. And the WRITE size offered.
inline constexpr std::uint32_t kMaxReadBytes = 1048576;
inline constexpr std::uint32_t kMaxWriteBytes = 131072;
// The largest READDIR and READDIRPLUS reply (FSINFO dtpref): a client's larger count is
// answered with this many bytes at most, as RFC 1813 allows, and the client asks again from the
// last cookie it got.
inline constexpr std::uint32_t kMaxListingBytes = 131072;

enum class Nfs3Proc : std::uint32_t {
  null = 0,
  getattr = 1,
  setattr = 2,
  lookup = 3,
  access = 4,
  readlink = 5,
  read = 6,
  write = 7,
  create = 8,
  mkdir = 9,
  symlink = 10,
  mknod = 11,
  remove = 12,
  rmdir = 13,
  rename = 14,
  link = 15,
  readdir = 16,
  readdirplus = 17,
  fsstat = 18,
  fsinfo = 19,
  pathconf = 20,
  commit = 21,
};

bool nfs3_has_procedure(std::uint32_t procedure);

// Runs `procedure` with the arguments in `args` and writes its results to `out` (after the
// reply header). False when the arguments do not decode: `out` is then left for the caller to
// drop, as the call is answered GARBAGE_ARGS.
boost::asio::awaitable<bool> nfs3_call(ServerContext& context, std::uint32_t procedure, XdrReader& args,
                                       XdrWriter& out);

// A READ with the arguments in `args` answered without waiting, when the filesystem can (see
// `NfsFilesystem::try_read`), its results written to `out` as `nfs3_call` would write them.
// False when it cannot or the arguments do not decode: `out` is then untouched, and the call
// goes to `nfs3_call`.
bool nfs3_read_at_once(ServerContext& context, XdrReader args, XdrWriter& out);

// How large the reply to a call of `procedure` with `args` can grow, known before it runs: the
// data a READ asks for and the bytes a listing may fill (both capped as answered), and a small
// figure for every other procedure.
std::size_t nfs3_reply_estimate(std::uint32_t procedure, XdrReader args);

// How many entries a READDIR (or READDIRPLUS) reply of `limit` bytes may carry at most: every
// name takes at least four bytes, so no listing longer than this can fit.
std::size_t readdir_entry_bound(std::uint32_t limit, bool plus);

}  // namespace vorn::nfs_server
