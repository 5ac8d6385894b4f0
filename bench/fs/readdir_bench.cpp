// Lists a cached directory from start to end through `readdir` into 4 KiB kernel replies, as the
// FUSE front end does, and prints the time per entry at 10,000 and 100,000 entries. A listing must
// cost time linear in the entry count: the ratio of the two per-entry times stays under 2.
// Exit status 1 when it does not.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fs/fs_state.hpp"
#include "fs/operations.hpp"
#include "fuse/session/codec.hpp"
#include "http/client.hpp"
#include "rest/records.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kReplyBytes = 4096;
constexpr int kRuns = 5;

std::shared_ptr<fs::FsState> state_with_children(boost::asio::io_context& io, std::size_t count) {
  auto state = fs::make_fs_state(rest::RemoteServices{"http://127.0.0.1:9", "http://127.0.0.1:9", "", "", http::HttpClient(io.get_executor()), 1}, false);
  rest::GetSubtreeResponse listing;
  listing.parent_node.emplace();
  listing.parent_node->id = 1;
  listing.children.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rest::ApiVornNode child;
    child.id = i + 2;
    child.name = "file-" + std::to_string(1'000'000 + i);
    child.type = rest::VornNodeType(rest::VornNodeType::Kind::obj);
    listing.children.push_back(std::move(child));
  }
  auto table = state->table.try_write();
  if (!table || !fs::update_entry(**table, state->inode_counter, "/", listing)) std::abort();
  return state;
}

// Reads the whole root through one handle; returns the number of entries delivered.
boost::asio::awaitable<std::size_t> list_all(fs::FsState& state) {
  auto fh = co_await fs::opendir(state, fs::kRootIno);
  if (!fh) co_return 0;
  std::size_t delivered = 0;
  std::int64_t offset = 0;
  for (;;) {
    fuse_session::DirentBuffer buffer(kReplyBytes);
    std::int64_t last_offset = offset;
    auto add = [&](const fs::DirListEntry& e) {
      if (!buffer.add(e.ino, e.offset, fuse_session::FileKind::regular_file, e.name)) return false;
      last_offset = e.offset;
      return true;
    };
    auto filled = co_await fs::readdir(state, fs::kRootIno, *fh, offset, add);
    if (!filled || filled->sent == 0) break;
    delivered += filled->sent;
    offset = last_offset;
  }
  co_await fs::releasedir(state, *fh);
  co_return delivered;
}

double nanos_per_entry(std::size_t count) {
  boost::asio::io_context io;
  auto state = state_with_children(io, count);
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto started = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(io, list_all(*state), boost::asio::use_future);
    io.restart();
    io.run();
    const std::size_t delivered = done.get();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    if (delivered != count + 2) {
      std::fprintf(stderr, "listed %zu entries, expected %zu\n", delivered, count + 2);
      std::exit(2);
    }
    const double per_entry = ns / static_cast<double>(delivered);
    if (run == 0 || per_entry < best) best = per_entry;
  }
  return best;
}

}  // namespace

int main() {
  const double small = nanos_per_entry(10'000);
  const double large = nanos_per_entry(100'000);
  const double ratio = large / small;
  std::printf("readdir 4 KiB replies: %.1f ns/entry at 10k, %.1f ns/entry at 100k, ratio %.2f (limit 2)\n", small,
              large, ratio);
  return ratio < 2.0 ? 0 : 1;
}
