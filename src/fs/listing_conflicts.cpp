#include "fs/listing_conflicts.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "fs/node_attr.hpp"
#include "fs/node_table.hpp"
#include "rest/records.hpp"

namespace vorn::fs {

namespace {

enum class Relation { none, self, child, ancestor };

// How a changed path relates to the listed path: the listing speaks of the listed path itself,
// of its children, and (by the listed path's existence) of its ancestors. Anything deeper was
// unknown to it.
Relation relation_of(std::string_view changed, std::string_view listed) {
  if (changed == listed) return Relation::self;
  if (path_is_under(listed, changed)) return Relation::ancestor;
  auto split = split_path(changed);
  if (split && split->first == listed) return Relation::child;
  return Relation::none;
}

// What the listing says of a related path: absent, or present with the node id it shows
// (ancestors carry no id).
std::optional<std::optional<std::uint64_t>> shown(const rest::GetSubtreeResponse& listing, std::string_view changed,
                                                  Relation relation) {
  if (!listing.parent_node || is_removed(*listing.parent_node)) return std::nullopt;
  switch (relation) {
    case Relation::self:
      return std::optional<std::uint64_t>(listing.parent_node->id);
    case Relation::ancestor:
      return std::optional<std::uint64_t>();
    case Relation::child: {
      const std::string_view name = split_path(changed)->second;
      auto found = std::find_if(listing.children.begin(), listing.children.end(),
                                [name](const rest::ApiVornNode& child) {
                                  return child.name == name && !is_removed(child);
                                });
      if (found == listing.children.end()) return std::nullopt;
      return std::optional<std::uint64_t>(found->id);
    }
    case Relation::none:
      break;
  }
  return std::nullopt;
}

// The outcome of the changes at one path since the listing was requested.
struct PathOutcome {
  Relation relation = Relation::none;
  // The last removal or creation, if any.
  std::optional<LocalChange::Kind> last;
  std::optional<std::uint64_t> node_id;
  bool removed = false;  // removed at least once
  bool superseded = false;
  bool newer_listing = false;
};

bool contradicts(const rest::GetSubtreeResponse& listing, std::string_view changed, const PathOutcome& outcome) {
  // The cache already shows what a newer listing said of this path; any related listing
  // requested before it is older still.
  if (outcome.newer_listing) return true;
  const auto seen = shown(listing, changed, outcome.relation);
  if (outcome.superseded && outcome.relation != Relation::ancestor) return true;
  if (!outcome.last) return false;
  if (*outcome.last == LocalChange::Kind::removed) return seen.has_value();
  if (!seen) return true;
  if (outcome.relation == Relation::ancestor) return false;
  // Which node the listing shows matters once the name held another one since it was
  // requested; without the new node's id, only a name that was free then is safe.
  if (outcome.node_id) return *seen != outcome.node_id;
  return outcome.removed;
}

}  // namespace

bool listing_contradicts(std::string_view path, const rest::GetSubtreeResponse& listing,
                         std::span<const LocalChange> changes) {
  std::map<std::string_view, PathOutcome> outcomes;
  for (const LocalChange& change : changes) {
    const Relation relation = relation_of(change.path, path);
    if (relation == Relation::none) continue;
    PathOutcome& outcome = outcomes[change.path];
    outcome.relation = relation;
    if (change.kind == LocalChange::Kind::superseded) {
      outcome.superseded = true;
      continue;
    }
    if (change.kind == LocalChange::Kind::newer_listing) {
      outcome.newer_listing = true;
      continue;
    }
    outcome.removed = outcome.removed || change.kind == LocalChange::Kind::removed;
    outcome.last = change.kind;
    outcome.node_id = change.node_id;
  }
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [&](const auto& entry) { return contradicts(listing, entry.first, entry.second); });
}

}  // namespace vorn::fs
