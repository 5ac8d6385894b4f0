// Readers shared by the GraphQL answer records of this layer (not for other layers).
#pragma once

#include <vector>

#include "gql_api/gql_records.hpp"
#include "json/decode.hpp"

namespace vorn::gql_api::detail {

Expected<GqlError, json::Error> read_error(json::Reader& r);
// An "errors" value: a list of GqlError; null is refused.
json::Status read_errors(json::Reader& r, std::vector<GqlError>& out);

}  // namespace vorn::gql_api::detail
