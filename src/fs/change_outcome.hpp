// What the store shows after a change whose outcome we did not hear: a connection that closed
// before the answer, or an error answer from a gateway that may have passed the change on. A
// node keeps its id through a move, so the store's listings tell whether the change was made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rest/remote_services.hpp"

namespace vorn::fs {

enum class ChangeOutcome {
  made,      // the store shows the change
  not_made,  // the store shows what the cache holds
  unknown,   // the store shows something else (another client's change?), or cannot be listed
};

// The rename of node `node_id` from `source` to `destination`: made when the destination holds
// the node and the source holds nothing; not made while the source holds the node.
boost::asio::awaitable<ChangeOutcome> outcome_of_move(const rest::RemoteServices& remote, std::string source,
                                                      std::string destination, std::uint64_t node_id);

// The removal of node `node_id` at `path`, in directory `parent` of node `parent_id` (none for
// the root, which stays where it is): made when the path holds nothing and the directory is
// still there; not made while the path holds the node. A path that holds nothing because
// another client moved the directory away tells nothing of the node, which went with it.
boost::asio::awaitable<ChangeOutcome> outcome_of_removal(const rest::RemoteServices& remote, std::string path,
                                                         std::uint64_t node_id, std::string parent,
                                                         std::optional<std::uint64_t> parent_id);

// The making of a file or directory at `path`, where the cache holds nothing: not made while the path
// holds nothing, and never known made, since another client may have made a node there.
boost::asio::awaitable<ChangeOutcome> outcome_of_creation(const rest::RemoteServices& remote, std::string path);

}  // namespace vorn::fs
