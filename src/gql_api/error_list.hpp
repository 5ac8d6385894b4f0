// The error messages of a GraphQL answer as operators see them: ["a", "b \"quoted\""].
#pragma once

#include <span>
#include <string>

#include "gql_api/gql_records.hpp"

namespace vorn::gql_api {

// Messages in order, comma and blank between them, each quoted with quotes, backslashes and
// control characters backslash-escaped.
std::string format_error_messages(std::span<const GqlError> errors);

}  // namespace vorn::gql_api
