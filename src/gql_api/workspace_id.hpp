// The account query: which account the token belongs to, asked once at start-up when the
// workspace id is not given on the command line. Failures are operator messages, not errnos.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "gql_api/basic_info_records.hpp"
#include "http/client.hpp"

namespace vorn::gql_api {

// Asks the GraphQL service for the token's account id. A send that gets no response is
// repeated once at once; nothing else is retried. No events, no output: every failure is the
// returned message.
boost::asio::awaitable<Expected<std::uint64_t, std::string>> fetch_workspace_id(http::HttpClient client,
                                                                                std::string gql_url,
                                                                                std::string auth_value);

}  // namespace vorn::gql_api
