#include "fs/remote_changes.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

using boost::asio::awaitable;

std::optional<std::uint64_t> parse_row_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> path_for_node_id(const NodeTable& table, std::uint64_t node_id, Ino ino,
                                            const NodeEntry& slot) {
  const NodeRecord* record = record_of(slot);
  if (!record || record->node_id() != node_id) return std::nullopt;
  return table.paths.path_of(ino);
}

std::vector<std::string> paths_showing(const NodeTable& table, std::span<const std::string> row_ids) {
  std::vector<std::string> paths;
  for (const auto& row_id : row_ids) {
    auto node_id = parse_row_id(row_id);
    if (!node_id) {
      tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "subscription row id was not a u64",
                     {{"row_id", row_id}});
      continue;
    }
    for (Ino ino : table.slots.node_ids().inos_of(*node_id)) {
      const NodeEntry* slot = table.slots.find(ino);
      if (!slot) continue;
      if (auto path = path_for_node_id(table, *node_id, ino, *slot)) paths.push_back(std::move(*path));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

namespace {

// Whether the store's answer that `path` is gone leaves the cache behind: it still shows a node
// there and no rename or removal of our own is taking the path (or a directory above it) away.
// A path that our own change took away was announced to us as anyone's change would be; by now
// it is marked as leaving or its slot is dropped, and nothing is out of date.
awaitable<bool> still_shown(FsState& state, const std::string& path) {
  auto table = co_await state.table.read();
  if (state.leaving.covers(path)) co_return false;
  const auto ino = table->paths.ino_of(path);
  const NodeEntry* slot = ino ? table->slots.find(*ino) : nullptr;
  co_return slot && record_of(*slot);
}

}  // namespace

awaitable<void> refresh_changed_nodes(FsState& state, std::span<const std::string> row_ids) {
  std::vector<std::string> paths;
  {
    auto table = co_await state.table.read();
    paths = paths_showing(*table, row_ids);
  }
  for (const auto& path : paths) {
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "refreshing path from subscription event",
                   {{"path", path}});
    auto still_bound = [&path](const NodeTable& table, Ino) -> Expected<void, Errno> {
      if (table.paths.ino_of(path)) return {};
      return unexpected(EIO);
    };
    auto refreshed = co_await refresh_and_then(state, path, still_bound);
    if (refreshed) continue;
    if (refreshed.error() == ENOENT && !co_await still_shown(state, path)) continue;
    const std::string err = "Errno(" + std::to_string(refreshed.error()) + ")";
    tracing::event(tracing::Level::Error, tracing::kDefaultTarget,
                   "failed to refresh cached path from subscription event", {{"path", path}, {"err", err}});
    tracing::print_operator_line("failed to refresh cached path " + path + " from subscription event: " + err);
  }
}

}  // namespace vorn::fs
