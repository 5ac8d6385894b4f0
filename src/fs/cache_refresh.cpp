#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include "fs/listing_conflicts.hpp"
#include "rest/get_subtree.hpp"
#include "rest/records.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

FsState::FsState(rest::RemoteServices services, bool read_only)
    : remote(std::move(services)), read_only(read_only) {}

std::shared_ptr<FsState> make_fs_state(rest::RemoteServices services, bool read_only) {
  return std::make_shared<FsState>(std::move(services), read_only);
}

namespace {

// How often a listing is fetched again because newer listings of related paths overtook it.
// Another client changing things around a path faster than its listing travels would otherwise
// keep the listing from ever landing; past this it is applied as it is, and what it shows older
// than the listings that overtook it stands until the next announced change around the path.
constexpr int kOvertakenRefetches = 3;

bool undoes_local_changes(std::string_view path, const rest::GetSubtreeResponse& listing,
                          std::vector<LocalChange> changes) {
  std::erase_if(changes, [](const LocalChange& c) { return c.kind == LocalChange::Kind::newer_listing; });
  return listing_contradicts(path, listing, changes);
}

}  // namespace

namespace detail {

boost::asio::awaitable<Errno> refresh_and_then(FsState& state, std::string path, TableCheck check,
                                               OnRemoteWait on_wait) {
  auto span = tracing::span("fs:refresh_and_then", {{"path", path}});
  auto entered = span.enter();

  std::optional<async::AsyncRwLock<NodeTable>::WriteGuard> table;
  // A listing that a local change confirmed meanwhile contradicts is fetched again. Each retry
  // needs another such change confirmed while its own listing travelled, so this ends as soon
  // as local changes under the path pause. So is a listing that a newer listing of a related
  // path applied meanwhile may predate, a bounded number of times.
  int overtaken = 0;
  for (;;) {
    // Taken before the request, so that a change made while the listing travels is kept.
    auto fetched = state.renewals.before_fetch();
    on_wait();
    auto listing = co_await rest::get_subtree(state.remote, path);
    if (!listing) co_return listing.error();
    {
      auto wait = tracing::span("fs:refresh_and_then.cache_write_lock");
      auto waiting = wait.enter();
      table.emplace(co_await state.table.write());
    }
    if (auto changes = fetched.changes_since(); listing_contradicts(path, *listing, changes)) {
      const bool local = undoes_local_changes(path, *listing, std::move(changes));
      if (local || overtaken < kOvertakenRefetches) {
        if (!local) ++overtaken;
        table.reset();
        tracing::event(tracing::Level::Debug, tracing::kDefaultTarget,
                       local ? "listing predates a local namespace change; fetching it again"
                             : "listing predates a newer listing; fetching it again",
                       {{"path", path}});
        continue;
      }
    }
    auto update = tracing::span("fs:refresh_and_then.cache_update");
    auto updating = update.enter();
    if (auto applied = update_entry(**table, state.inode_counter, path, *listing, &fetched); !applied) {
      co_return applied.error();
    }
    state.renewals.listing_applied(fetched, path);
    break;
  }
  auto ino = (*table)->paths.ino_of(path);
  if (!ino) co_return EIO;
  check(**table, *ino);
  table.reset();
  co_return 0;
}

boost::asio::awaitable<Errno> ensure_entry(FsState& state, Ino ino, bool needs_listing, TableCheck check,
                                           OnRemoteWait on_wait) {
  std::string path;
  {
    auto table = co_await state.table.read();
    const NodeEntry* slot = table->slots.find(ino);
    // A slot may outlive its number's path: a node below a directory that we moved or removed
    // while the cache no longer listed it keeps the slot, but its number stands for nothing now.
    if (slot && !(needs_listing && std::holds_alternative<StaleDir>(*slot)) && !table->paths.is_retired(ino)) {
      check(*table, ino);
      co_return 0;
    }
    const auto known = table->paths.path_of(ino);
    // A number our own change took from its path stands for a node that is gone from there.
    if (!known) co_return table->paths.is_retired(ino) ? ENOENT : EIO;
    path = *known;
  }
  co_return co_await refresh_and_then(state, std::move(path), check, on_wait);
}

}  // namespace detail

boost::asio::awaitable<void> clear_inode_slots(FsState& state) {
  auto table = co_await state.table.write();
  table->slots.clear();
  state.renewals.slots_dropped();
}

}  // namespace vorn::fs
