// The cost of one remote change (find the cached paths that show the node, refresh them from
// the emulator) with 10,000 and with 1,000,000 cached nodes. Finding the paths must not depend
// on the size of the cache: the ratio of the two per-change times stays under 2.
// Exit status 1 when it does not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "emulator/emulator.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "fs/remote_changes.hpp"
#include "http/client.hpp"
#include "rest/records.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kChangedFiles = 200;
constexpr std::size_t kFillerPerDir = 1'000;
// Far above the emulator's own node ids, so filler never shows a changed node.
constexpr std::uint64_t kFillerIds = std::uint64_t{1} << 40;
constexpr int kRuns = 5;

// One io_context run by a thread of its own, which the bench's thread waits on.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "remote changes bench: %s\n", what);
  std::exit(2);
}

// Adds directories of filler files until the table holds `count` slots.
void fill(fs::FsState& state, std::size_t count) {
  auto table = state.table.try_write();
  if (!table) fail("table lock taken");
  std::uint64_t next_id = kFillerIds;
  for (std::size_t dir = 0; (**table).slots.size() < count; ++dir) {
    rest::GetSubtreeResponse listing;
    listing.parent_node.emplace();
    listing.parent_node->id = next_id++;
    listing.parent_node->type = rest::VornNodeType(rest::VornNodeType::Kind::dir);
    const std::size_t files = std::min(kFillerPerDir, count - (**table).slots.size() - 1);
    listing.children.reserve(files);
    for (std::size_t i = 0; i < files; ++i) {
      rest::ApiVornNode child;
      child.id = next_id++;
      child.name = "file-" + std::to_string(i);
      child.type = rest::VornNodeType(rest::VornNodeType::Kind::obj);
      listing.children.push_back(std::move(child));
    }
    if (!fs::update_entry(**table, state.inode_counter, "/fill/d" + std::to_string(dir), listing)) {
      fail("filler listing not applied");
    }
  }
}

// Nanoseconds per change, the best of `kRuns` runs over every changed file, with `cached`
// nodes in the table.
double nanos_per_change(emulator::Emulator& emulator, const std::vector<std::string>& row_ids, std::size_t cached) {
  Runtime runtime;
  auto state = fs::make_fs_state(
      rest::RemoteServices{emulator.base_url(), emulator.base_url(), emulator.graphql_url(),
                           "Zarnik-SDK-Token bench", http::HttpClient(runtime.executor()), emulator.account_id()},
      false);
  auto listed = [](const fs::NodeTable&, fs::Ino) -> Expected<void, Errno> { return {}; };
  for (const char* path : {"/", "/changed"}) {
    if (!runtime.run(fs::refresh_and_then(*state, path, listed))) fail("listing from the emulator failed");
  }
  fill(*state, cached);

  const std::uint64_t listings_before = emulator.request_count(emulator::RouteKind::get_subtree);
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto started = std::chrono::steady_clock::now();
    for (const auto& row_id : row_ids) {
      runtime.run(fs::refresh_changed_nodes(*state, std::vector<std::string>{row_id}));
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    const double per_change = ns / static_cast<double>(row_ids.size());
    if (run == 0 || per_change < best) best = per_change;
  }
  // Each change must have refreshed its one path, else the time measures nothing.
  const std::uint64_t listings = emulator.request_count(emulator::RouteKind::get_subtree) - listings_before;
  if (listings != kRuns * row_ids.size()) fail("a change did not refresh exactly its one path");
  return best;
}

}  // namespace

int main() {
  auto emulator = emulator::Emulator::start();
  if (!emulator) fail("emulator did not start");
  emulator->add_dir("/changed");
  std::vector<std::string> row_ids;
  for (std::size_t i = 0; i < kChangedFiles; ++i) {
    row_ids.push_back(std::to_string(emulator->add_file("/changed/f" + std::to_string(i), "x")));
  }

  const double small = nanos_per_change(*emulator, row_ids, 10'000);
  const double large = nanos_per_change(*emulator, row_ids, 1'000'000);
  const double ratio = large / small;
  std::printf("remote change: %.1f us/change at 10k cached nodes, %.1f us/change at 1M, ratio %.2f (limit 2)\n",
              small / 1000, large / 1000, ratio);
  return ratio < 2.0 ? 0 : 1;
}
