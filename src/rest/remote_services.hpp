// What every call to the remote services needs: the endpoints, the authorization value, the
// one HTTP client and the account id. Set once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "http/client.hpp"
#include "rest/answer_limits.hpp"

namespace vorn::rest {

struct RemoteServices {
  std::string vorn_url;    // REST base of signed URLs and uploads, no trailing "/"
  std::string plinth_url;  // REST base of subtree listings
  std::string gql_url;     // GraphQL over HTTP
  std::string auth_value;  // "Zarnik-SDK-Token <token>": a secret, never logged
  http::HttpClient client;
  std::uint64_t account_id = 0;
  // The longest listing read; lowered only by tests, which cannot send a gibibyte.
  std::uint64_t max_listing_bytes = kMaxListingBytes;
};

}  // namespace vorn::rest
