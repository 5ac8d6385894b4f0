// From one received record to its reply: the call header's checks, then the program, version
// and procedure the call names, answered as RFC 5531 says when any of them is not served.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/server/rpc_message.hpp"
#include "nfs/server/server_context.hpp"

namespace vorn::nfs_server {

// The complete reply record (record mark included) for `record`; nothing when the record is
// malformed beyond any reply, and the connection it came on must be closed. `client` names
// the caller in the MOUNT list.
boost::asio::awaitable<std::optional<ReplyRecord>> answer_record(ServerContext& context,
                                                                std::span<const char> record,
                                                                const std::string& client);

// The complete reply record for `record` when it is a READ that the filesystem answers without
// waiting (see `nfs3_read_at_once`); the same reply `answer_record` would give. Nothing for any
// other record, which goes to `answer_record`. It never waits.
std::optional<ReplyRecord> answer_record_at_once(ServerContext& context, std::span<const char> record);

// How large the reply to `record` can grow, known before it is answered (see
// `nfs3_reply_estimate` and `mount3_reply_estimate`); a connection counts it against its budget
// while the call runs.
std::size_t reply_estimate(const ServerContext& context, std::span<const char> record);

}  // namespace vorn::nfs_server
