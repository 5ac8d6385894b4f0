// How the GraphQL service's error messages for a namespace mutation map onto errno values.
#pragma once

#include <span>
#include <string_view>

#include "base/expected.hpp"
#include "gql_api/gql_records.hpp"

namespace vorn::gql_api {

// The errno for a mutation answered with `errors`, judged by the first message only:
// EACCES for any message starting "Permission denied", else an exact match in the table of
// `operation` ("mkdir", "rmdir", "unlink", "rename"), else EIO (also for an empty list).
Errno mutation_errno(std::string_view operation, std::span<const GqlError> errors);

}  // namespace vorn::gql_api
