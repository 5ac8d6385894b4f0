// The service endpoints the program talks to, chosen once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vorn::main {

struct Endpoints {
  std::string vorn_url;    // REST base for signed URLs and uploads
  std::string plinth_url;  // REST base for subtree listings (the same URL as vorn_url)
  std::string gql_url;     // GraphQL over HTTPS, path "/graphql"
  std::string gql_ws_url;  // GraphQL over a secure WebSocket, path "/graphql"
};

Endpoints production_endpoints();
Endpoints development_endpoints();

// The table that `--env` names: development only for exactly "dev".
Endpoints endpoints_for_env(std::string_view env);

// Parses an override table "REST_BASE,GRAPHQL_HTTP_URL,GRAPHQL_WS_URL". Plain http and ws are
// accepted only for loopback hosts, so a test set-up can never send the token in the clear
// across a network.
Expected<Endpoints, std::string> parse_endpoint_override(std::string_view text);

// The table the program uses: the override from VORN_FUSE_ENDPOINTS when this build allows it
// and the variable is set, else the one `--env` names.
Expected<Endpoints, std::string> select_endpoints(std::string_view env, const char* override_text);

}  // namespace vorn::main
