// The namespace mutations (mkdir, rmdir, unlink, rename) sent to the GraphQL service, and the
// one routine that sends any of them and turns the answer into an errno.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "gql_api/gql_records.hpp"
#include "rest/records.hpp"
#include "rest/remote_services.hpp"

namespace vorn::gql_api {

// A mutation's name in messages and in the errno table, and its GraphQL text.
struct MutationText {
  std::string_view operation;
  std::string_view query;
};

// Variables: rest::PathVars with the directory's URI ending in "/".
inline constexpr MutationText kMkdir{
    "mkdir",
    "mutation Mkdir($path: String!) {\n  vornMkdirNoParents(input: { argPath: $path }) {\n    clientMutationId\n  }\n}"};
// Variables: rest::PathVars with the directory's URI ending in "/".
inline constexpr MutationText kRmdir{
    "rmdir", "mutation Rmdir($path: String!) {\n  vornRmdir(input: { argPath: $path }) {\n    clientMutationId\n  }\n}"};
// Variables: rest::PathVars with the file's URI, no trailing "/".
inline constexpr MutationText kUnlink{
    "unlink", "mutation Unlink($path: String!) {\n  vornUnlink(input: { argPath: $path }) {\n    clientMutationId\n  }\n}"};
// Variables: RenameVars, both URIs without a trailing "/".
inline constexpr MutationText kRename{
    "rename",
    "mutation VornRenameFuse($srcPath: String!, $destPath: String!) {\n  vornRenameFuse(input: { argSrcPath: $srcPath, "
    "argDestPath: $destPath }) {\n    clientMutationId\n  }\n}"};

namespace detail {
// Posts `body` (a GqlRequest's JSON) to the GraphQL URL; `operation` only names it in messages.
boost::asio::awaitable<Errno> send_mutation(const rest::RemoteServices& services, std::string operation,
                                            std::string body);
}  // namespace detail

// Sends one mutation: 0 on success, EIO for a failed exchange, an unsuccessful status or an
// unreadable answer, `mutation_errno` when the answer lists errors. Never retries. After EIO
// from a failed exchange the remote change may or may not have happened. The caller must hold
// no lock while awaiting it.
template <class Vars>
boost::asio::awaitable<Errno> mutation(const rest::RemoteServices& services, std::string_view operation,
                                       std::string_view query, const Vars& variables) {
  return detail::send_mutation(services, std::string(operation),
                               to_json(GqlRequest<Vars>{std::string(query), variables}));
}

template <class Vars>
boost::asio::awaitable<Errno> mutation(const rest::RemoteServices& services, const MutationText& text,
                                       const Vars& variables) {
  return mutation(services, text.operation, text.query, variables);
}

}  // namespace vorn::gql_api
