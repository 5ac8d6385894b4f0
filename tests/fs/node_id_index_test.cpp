// The node id index against a full scan of the slots, after random sequences of every kind of
// table change: listings, invalidations, attribute write-backs, direct slot edits, clearing.
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/node_builders.hpp"
#include "fs/node_table.hpp"
#include "fs/table_invariants.hpp"

namespace vorn::fs {
namespace {

using namespace vorn::fs::testing;

// Few paths and few node ids, so that sequences often relist a path with another node, show
// one node under several paths and drop slots that other slots still share a node id with.
const std::vector<std::string> kPaths = {"/", "/a", "/b", "/a/x", "/a/y", "/a/d", "/a/d/z", "/b/x"};
const std::vector<std::string> kNames = {"x", "y", "d", "z", "a", "b"};
constexpr std::uint64_t kNodeIds = 6;

class RandomTableChanges {
 public:
  explicit RandomTableChanges(std::uint32_t seed) : rng_(seed) {}

  // Applies one random change and says what it was.
  std::string step() {
    switch (pick(9)) {
      case 0:
      case 1:
      case 2:
        return list(pick_path());
      case 3: {
        const bool parent = pick(2) == 1;
        const Ino ino = pick_ino();
        (void)invalidate_subtree(table, ino, parent);
        return "invalidate_subtree " + std::to_string(ino) + (parent ? " with parent" : "");
      }
      case 4: {
        const Ino ino = pick_ino();
        (void)expire_listing(table, ino);
        return "expire_listing " + std::to_string(ino);
      }
      case 5: {
        const std::string path = pick_path();
        const std::uint64_t id = node_id();
        (void)update_entry_attrs(table, path, id, NodeAttr{}, "v" + std::to_string(pick(3)));
        return "update_entry_attrs " + path + " node " + std::to_string(id);
      }
      case 6: {
        const Ino ino = bound_ino();
        const NodeEntry entry = random_entry();
        table.slots.insert_or_assign(ino, entry);
        return "insert_or_assign " + std::to_string(ino) + " " + describe(entry);
      }
      case 7: {
        const Ino ino = pick_ino();
        const NodeEntry entry = random_entry();
        table.slots.modify(ino, [&](NodeEntry& slot) {
          // Keep a listed directory's children so the table stays well formed.
          if (auto* dir = std::get_if<Dir>(&slot); dir && std::holds_alternative<Dir>(entry)) {
            dir->info = std::get<Dir>(entry).info;
          } else {
            slot = entry;
          }
        });
        return "modify " + std::to_string(ino) + " " + describe(entry);
      }
      default: {
        if (pick(4) == 0) {
          table.slots.clear();
          return "clear";
        }
        const Ino ino = pick_ino();
        table.slots.erase(ino);
        return "erase " + std::to_string(ino);
      }
    }
  }

  NodeTable table;

 private:
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::uint64_t node_id() { return 1 + pick(kNodeIds); }
  const std::string& pick_path() { return kPaths[pick(kPaths.size())]; }
  Ino bound_ino() {
    auto ino = table.paths.ino_of(pick_path());
    return ino ? *ino : kRootIno;
  }
  // Mostly a bound inode, sometimes a number never handed out.
  Ino pick_ino() { return pick(10) == 0 ? 9999 : bound_ino(); }
  NodeInfo info() {
    NodeInfo i;
    i.node_id = node_id();
    return i;
  }
  NodeEntry random_entry() {
    switch (pick(4)) {
      case 0:
        return File{info()};
      case 1:
        return StaleDir{info()};
      case 2:
        return Dir{{}, info()};
      default:
        return Missing{};
    }
  }
  static std::string describe(const NodeEntry& entry) {
    const NodeRecord* r = record_of(entry);
    return r ? "showing node " + std::to_string(r->node_id()) : "Missing";
  }

  std::string list(const std::string& path) {
    std::ostringstream out;
    out << "update_entry " << path << ":";
    if (pick(5) == 0) {
      (void)update_entry(table, counter_, path, listing(std::nullopt));
      return out.str() + " absent";
    }
    const std::uint64_t self = node_id();
    if (pick(3) == 0) {
      (void)update_entry(table, counter_, path, listing(file_node(self, "")));
      out << " file " << self;
      return out.str();
    }
    rest::NodeList children;
    for (const auto& name : kNames) {
      if (pick(2) == 0) continue;
      const std::uint64_t id = node_id();
      children.push_back(pick(2) == 0 ? file_node(id, name) : dir_node(id, name));
      out << " " << name << "=" << id;
    }
    (void)update_entry(table, counter_, path, listing(dir_node(self, ""), std::move(children)));
    out << " dir " << self;
    return out.str();
  }

  std::mt19937 rng_;
  InodeCounter counter_;
};

class NodeIdIndexUnderRandomChanges : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NodeIdIndexUnderRandomChanges, MatchesAFullScanAfterEveryChange) {
  RandomTableChanges changes(GetParam());
  std::vector<std::string> done;
  for (int i = 0; i < 3000; ++i) {
    done.push_back(changes.step());
    const auto broken = table_violations(changes.table);
    if (broken.empty()) continue;
    std::string recent;
    for (std::size_t k = done.size() > 8 ? done.size() - 8 : 0; k < done.size(); ++k) recent += "\n  " + done[k];
    FAIL() << broken.front() << "\nafter step " << i << ", the last steps:" << recent;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NodeIdIndexUnderRandomChanges, ::testing::Values(1u, 2u, 3u, 4u, 5u),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The index answers by node: one node under two paths gives both inodes; a path relisted with
// another node moves out of the old node's entry and into the new one's.
TEST(NodeIdIndex, FollowsANodeAcrossPathsAndAPathAcrossNodes) {
  NodeTable table;
  InodeCounter counter;
  ASSERT_TRUE(update_entry(table, counter, "/", listing(dir_node(1, ""), {file_node(7, "a"), file_node(7, "b")})));
  auto inos = [&](std::uint64_t id) {
    std::vector<Ino> out;
    for (Ino ino : table.slots.node_ids().inos_of(id)) out.push_back(ino);
    std::sort(out.begin(), out.end());
    return out;
  };
  const Ino a = *table.paths.ino_of("/a"), b = *table.paths.ino_of("/b");
  EXPECT_EQ(inos(7), (std::vector<Ino>{std::min(a, b), std::max(a, b)}));

  ASSERT_TRUE(update_entry(table, counter, "/a", listing(file_node(8, "a"))));
  EXPECT_EQ(inos(7), std::vector<Ino>{b});
  EXPECT_EQ(inos(8), std::vector<Ino>{a});

  ASSERT_TRUE(update_entry(table, counter, "/b", listing(std::nullopt)));
  EXPECT_TRUE(inos(7).empty()) << "a Missing slot shows no node";
  EXPECT_EQ(table_violations(table), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::fs
