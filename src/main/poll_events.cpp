#include "main/poll_events.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "fs/cache_refresh.hpp"
#include "gql_sub/supervisor.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::main {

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

std::optional<std::string> path_for_node_id(const fs::NodeTable& table, std::uint64_t node_id, fs::Ino ino,
                                            const fs::NodeEntry& slot) {
  const fs::NodeInfo* info = fs::info_of(slot);
  if (!info || info->node_id != node_id) return std::nullopt;
  const std::string* path = table.paths.path_of(ino);
  if (!path) return std::nullopt;
  return *path;
}

namespace {

// The cached paths that show any of the row ids, sorted and each once. Takes the read lock
// for the whole scan and releases it before returning.
awaitable<std::vector<std::string>> changed_paths(fs::FsState& state, const std::vector<std::string>& row_ids) {
  std::vector<std::string> paths;
  {
    auto table = co_await state.table.read();
    for (const auto& row_id : row_ids) {
      auto node_id = parse_row_id(row_id);
      if (!node_id) {
        tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "subscription row id was not a u64",
                       {{"row_id", row_id}});
        continue;
      }
      for (const auto& [ino, slot] : table->slots) {
        if (auto path = path_for_node_id(*table, *node_id, ino, slot)) paths.push_back(std::move(*path));
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  co_return paths;
}

awaitable<void> refresh_paths(fs::FsState& state, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "refreshing path from subscription event",
                   {{"path", path}});
    auto still_bound = [&path](const fs::NodeTable& table, fs::Ino) -> Expected<void, Errno> {
      if (table.paths.ino_of(path)) return {};
      return unexpected(EIO);
    };
    auto refreshed = co_await fs::refresh_and_then(state, path, still_bound);
    if (refreshed) continue;
    const std::string err = "Errno(" + std::to_string(refreshed.error()) + ")";
    tracing::event(tracing::Level::Error, tracing::kDefaultTarget,
                   "failed to refresh cached path from subscription event", {{"path", path}, {"err", err}});
    tracing::print_operator_line("failed to refresh cached path " + path + " from subscription event: " + err);
  }
}

awaitable<void> consume(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx) {
  while (auto item = co_await change_rx.recv()) {
    if (auto* errors = std::get_if<gql_sub::ChangeEvent::GraphqlErrors>(&item->value)) {
      tracing::print_operator_line("ZarnikData subscription returned GraphQL errors: " +
                                   gql_sub::debug_format(errors->errors));
      continue;
    }
    const auto& change = std::get<gql_sub::ChangeEvent::NodeChange>(item->value).result;
    if (!change.consoleVornNode || !change.consoleVornNode->rowIds) continue;
    auto paths = co_await changed_paths(*state, *change.consoleVornNode->rowIds);
    co_await refresh_paths(*state, paths);
  }
}

awaitable<void> clear_slots(std::shared_ptr<fs::FsState> state) {
  co_await tracing::in_span(tracing::span("cache:clear_inode_slots"), fs::clear_inode_slots(*state));
}

}  // namespace

awaitable<void> poll_events(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx) {
  co_await tracing::in_span(tracing::span("subscription:poll_events"), consume(std::move(state), std::move(change_rx)));
}

std::function<void()> make_session_end_hook(boost::asio::any_io_executor executor, std::shared_ptr<fs::FsState> state) {
  return [executor = std::move(executor), state = std::move(state)] {
    tracing::spawn_detached(executor, clear_slots(state));
  };
}

void start_change_subscription(const boost::asio::any_io_executor& executor, const std::shared_ptr<fs::FsState>& state,
                               std::string ws_url, async::Watch::Receiver stop_rx) {
  auto [change_tx, change_rx] = gql_sub::ChangeChannel::create(gql_sub::kChangeChannelCapacity);
  tracing::spawn_detached(executor, poll_events(state, std::move(change_rx)));
  tracing::spawn_detached(executor, gql_sub::zarnik_data(std::move(ws_url), state->auth_value,
                                                         std::to_string(state->account_id), std::move(change_tx),
                                                         make_session_end_hook(executor, state), std::move(stop_rx)));
}

}  // namespace vorn::main
