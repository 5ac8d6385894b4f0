/*
 * Maps a mutation's GraphQL error list onto an errno by looking only at the first message. The
 * "Permission denied" prefix check comes first, so it wins over every table row. Next, the table
 * is scanned in order for a row whose operation and message both match exactly. An unmatched
 * message, or an empty list, gives EIO.
 */
#include "gql_api/mutation_errno.hpp"

#include <cerrno>

namespace vorn::gql_api {

namespace {

// One mapping. A message can appear under several operations, as "Node does not exist or signer
// lacks permissions" does for rmdir and unlink, and it matches only for the operations it is
// listed with.
struct ErrnoRow {
  std::string_view operation;
  std::string_view message;
  Errno error;
};

// Messages are compared byte for byte: the service's wording is the contract.
constexpr ErrnoRow kErrnoTable[] = {
    {"mkdir", "Parent directory does not exist", ENOENT},
    {"mkdir", "Node already exists", EEXIST},
    {"rmdir", "Node is not empty", ENOTEMPTY},
    {"rmdir", "Directory is not empty", ENOTEMPTY},
    {"rmdir", "Node is not a directory", ENOTDIR},
    {"rmdir", "Node does not exist or signer lacks permissions", ENOENT},
    {"unlink", "Node is not a file", EISDIR},
    {"unlink", "Refusing to remove account_root", EISDIR},
    {"unlink", "Node does not exist or signer lacks permissions", ENOENT},
    {"rename", "Destination node is not empty", ENOTEMPTY},
    {"rename", "Refusing to make node its own parent", EINVAL},
    {"rename", "Refusing to parent node to an object node", ENOTDIR},
    {"rename", "Source node does not exist or signer lacks permissions", ENOENT},
    {"rename", "Destination node is a directory but source node is not", EISDIR},
    {"rename", "Destination parent node does not exist or signer lacks permissions", ENOENT},
};

constexpr std::string_view kPermissionDenied = "Permission denied";

}  // namespace

Errno mutation_errno(std::string_view operation, std::span<const GqlError> errors) {
  if (errors.empty()) return EIO;
  const std::string_view message = errors.front().message;
  // This is a prefix test, so "Permission denied: x" gives EACCES for every operation, including
  // one absent from the table.
  if (message.starts_with(kPermissionDenied)) return EACCES;
  for (const auto& row : kErrnoTable) {
    if (row.operation == operation && row.message == message) return row.error;
  }
  return EIO;
}

}  // namespace vorn::gql_api
