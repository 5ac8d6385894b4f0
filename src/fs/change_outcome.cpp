/*
 * Works out whether a change whose answer was lost took effect by listing one or two paths with
 * fresh requests. holding_at reduces each listing to what stands at a path, judged against an
 * expected node id. Each outcome function combines those answers in a fixed order and stops early
 * when the first path already decides the case.
 */
#include "fs/change_outcome.hpp"

#include <cerrno>
#include <utility>

#include "fs/node_attr.hpp"
#include "rest/get_subtree.hpp"

namespace vorn::fs {

namespace {

// node: the path holds the live node with the given id; nothing: no node there, or a removed one;
// other: a live node with another id; unknown: the listing failed with an error other than ENOENT.
enum class Holding { node, nothing, other, unknown };

// What the store holds at `path` now, against node `node_id`.
boost::asio::awaitable<Holding> holding_at(const rest::RemoteServices& remote, std::string path,
                                          std::uint64_t node_id) {
  auto listed = co_await rest::get_subtree(remote, std::move(path));
  // Only ENOENT counts as an empty path; any other failed listing leaves the store's state
  // unknown.
  if (!listed) co_return listed.error() == ENOENT ? Holding::nothing : Holding::unknown;
  const auto& node = listed->parent_node;
  if (!node || is_removed(*node)) co_return Holding::nothing;
  co_return node->id == node_id ? Holding::node : Holding::other;
}

}  // namespace

// Named results, not temporaries, around each co_await: g++ 12 may destroy a temporary of a
// suspending full-expression twice.

boost::asio::awaitable<ChangeOutcome> outcome_of_move(const rest::RemoteServices& remote, std::string source,
                                                      std::string destination, std::uint64_t node_id) {
  // The source is listed first: while it still holds the node, the move was not made whatever the
  // destination shows. Only an empty source makes the destination worth listing.
  const Holding at_source = co_await holding_at(remote, std::move(source), node_id);
  if (at_source == Holding::node) co_return ChangeOutcome::not_made;
  if (at_source != Holding::nothing) co_return ChangeOutcome::unknown;
  const Holding at_destination = co_await holding_at(remote, std::move(destination), node_id);
  // Example: an empty source and a destination holding a node of another id give unknown, since
  // another client may have put that node there.
  co_return at_destination == Holding::node ? ChangeOutcome::made : ChangeOutcome::unknown;
}

boost::asio::awaitable<ChangeOutcome> outcome_of_removal(const rest::RemoteServices& remote, std::string path,
                                                         std::uint64_t node_id, std::string parent,
                                                         std::optional<std::uint64_t> parent_id) {
  const Holding held = co_await holding_at(remote, std::move(path), node_id);
  if (held == Holding::node) co_return ChangeOutcome::not_made;
  if (held != Holding::nothing) co_return ChangeOutcome::unknown;
  // With no parent id there is no directory to check, so an empty path alone counts as made.
  if (!parent_id) co_return ChangeOutcome::made;
  // Listing the directory by its id tells a path emptied by this removal from one emptied because
  // the directory itself moved away.
  const Holding directory = co_await holding_at(remote, std::move(parent), *parent_id);
  co_return directory == Holding::node ? ChangeOutcome::made : ChangeOutcome::unknown;
}

boost::asio::awaitable<ChangeOutcome> outcome_of_creation(const rest::RemoteServices& remote, std::string path) {
  // Id 0 only fills the argument: node and other both end as unknown, so only an empty path
  // decides the outcome.
  const Holding held = co_await holding_at(remote, std::move(path), 0);
  co_return held == Holding::nothing ? ChangeOutcome::not_made : ChangeOutcome::unknown;
}

}  // namespace vorn::fs
