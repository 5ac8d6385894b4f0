// Heap bytes per cached node of the node table alone, without a mount: ten listings of 100,000
// files applied through `update_entry`, as the refresh of each directory applies them, and the
// heap in use after less before (mallinfo2: exact, unlike resident memory) over the node count.
// Prints the figure against the goal of the whole process (300 bytes per node); the mount bench
// (bench/mount/node_table_bench) measures the process itself. Exit status 1 when over the goal.
//   fs_node_table_memory_bench [--dirs N]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bench_rows.hpp"
#include "fs/fs_state.hpp"
#include "fs/node_table.hpp"
#include "http/client.hpp"
#include "rest/records.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kFilesPerDir = 100'000;
constexpr double kBytesPerNodeGoal = 300;

rest::ApiVornNode node(std::uint64_t id, std::string name, rest::VornNodeType::Kind kind) {
  rest::ApiVornNode n;
  n.id = id;
  n.name = std::move(name);
  n.type = rest::VornNodeType(kind);
  return n;
}

rest::GetSubtreeResponse listing(std::uint64_t id, std::string name, std::size_t children, std::uint64_t first_id) {
  rest::GetSubtreeResponse response;
  response.parent_node = node(id, std::move(name), rest::VornNodeType::Kind::dir);
  response.children.reserve(children);
  for (std::size_t i = 0; i < children; ++i) {
    response.children.push_back(
        node(first_id + i, "file-" + std::to_string(1'000'000 + i), rest::VornNodeType::Kind::obj));
  }
  return response;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  int dirs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dirs") dirs = std::atoi(argv[i + 1]);
  }
  boost::asio::io_context io;
  auto state = fs::make_fs_state(
      rest::RemoteServices{"http://127.0.0.1:9", "http://127.0.0.1:9", "", "", http::HttpClient(io.get_executor()), 1},
      false);
  auto table = state->table.try_write();
  if (!table) return 1;

  rest::GetSubtreeResponse root;
  root.parent_node = node(1, "", rest::VornNodeType::Kind::dir);
  for (int d = 0; d < dirs; ++d) root.children.push_back(node(10 + d, "d" + std::to_string(d), rest::VornNodeType::Kind::dir));
  if (!fs::update_entry(**table, state->inode_counter, "/", root)) return 1;

  std::size_t in_use = 0;  // heap held by the table, summed over the listings
  for (int d = 0; d < dirs; ++d) {
    // Built before the count starts and dropped after it ends: the response is not the table.
    auto response = listing(10 + d, "d" + std::to_string(d), kFilesPerDir, 1'000'000 * (d + 1));
    const std::size_t before = heap_in_use();
    if (!fs::update_entry(**table, state->inode_counter, "/d" + std::to_string(d), response)) return 1;
    in_use += heap_in_use() - before;
  }
  const double nodes = static_cast<double>(dirs) * (kFilesPerDir + 1);
  bench::Row row;
  row.measure = "node table heap per node (core, " + std::to_string(dirs) + " x 100,000)";
  row.baseline = "heap";
  row.value = static_cast<double>(in_use) / nodes;
  row.ours_text = bench::format("%.0f MiB heap", static_cast<double>(in_use) / (1 << 20));
  row.baseline_text = "before";
  row.goal_kind = bench::GoalKind::at_most;
  row.goal = kBytesPerNodeGoal;
  return bench::report(row) ? 0 : 1;
}
