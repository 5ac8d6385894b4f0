// The one read of the remote tree: the node at a path and the nodes directly inside it.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "rest/records.hpp"
#include "rest/remote_services.hpp"

namespace vorn::rest {

// "zarnik://{account}.account/{path}" with the path's leading "/" removed; nothing encoded.
std::string remote_uri(const RemoteServices& services, std::string_view path);

// Lists `path` through the metadata service. ENOENT for 404, EACCES for 403, EIO for every
// other failure (retryable statuses are tried three times, one second apart). Takes no lock.
boost::asio::awaitable<Expected<GetSubtreeResponse, Errno>> get_subtree(const RemoteServices& services,
                                                                         std::string path);

}  // namespace vorn::rest
