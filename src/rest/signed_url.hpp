// The signed URL through which object storage serves a node's body.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "rest/records.hpp"
#include "rest/remote_services.hpp"

namespace vorn::rest {

// Asks the metadata service once (POST "/vorn/get-signed-url") for a signed download URL of
// node `node_id`. Gives the record, or EIO once the failure is reported as an event and one
// standard-error line naming the node. The URL is a credential: only its length is recorded.
// `services` must outlive the call.
boost::asio::awaitable<Expected<GetSignedUrlData, Errno>> get_signed_url(const RemoteServices& services,
                                                                          std::uint64_t node_id);

}  // namespace vorn::rest
