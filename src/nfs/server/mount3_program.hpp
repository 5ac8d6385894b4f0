// The MOUNT program, version 3 (RFC 1813 appendix I): hands out the root handle of the one
// export "/" (or of a directory below it), and keeps the advisory list of mounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nfs/server/server_context.hpp"
#include "nfs/server/xdr.hpp"

namespace vorn::nfs_server {

inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kMountVersion = 3;

enum class Mount3Proc : std::uint32_t { null = 0, mnt = 1, dump = 2, umnt = 3, umntall = 4, exports = 5 };

bool mount3_has_procedure(std::uint32_t procedure);

// How large the reply to a call of `procedure` can grow, with its RPC header (see
// `nfs3_reply_estimate`): DUMP's at the most entries `mounts` keeps, each of the longest host
// name and path; every other a few words.
std::size_t mount3_reply_estimate(std::uint32_t procedure, const MountList& mounts);

// As `nfs3_call`; `client` names the caller in the mount list.
boost::asio::awaitable<bool> mount3_call(ServerContext& context, std::uint32_t procedure, XdrReader& args,
                                         XdrWriter& out, const std::string& client);

}  // namespace vorn::nfs_server
