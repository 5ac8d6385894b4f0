// The path map keeps most paths as their parent's entry and a name: every path must still come
// back exactly as bound, and no other text may find its inode.
#include "fs/path_map.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fs {
namespace {

struct BindCase {
  const char* name;
  std::vector<std::pair<std::string, Ino>> binds;  // in order; each must succeed
  std::vector<std::string> unbound;                // texts that must find nothing
};
void PrintTo(const BindCase& c, std::ostream* out) { *out << c.name; }


class PathMapBinds : public ::testing::TestWithParam<BindCase> {};

TEST_P(PathMapBinds, EveryPathComesBackExactlyAndNothingElseMatches) {
  PathMap map;
  for (const auto& [path, ino] : GetParam().binds) ASSERT_TRUE(map.bind(path, ino)) << path;
  for (const auto& [path, ino] : GetParam().binds) {
    EXPECT_EQ(map.ino_of(path), ino) << path;
    EXPECT_EQ(map.path_of(ino), path) << ino;
  }
  for (const auto& text : GetParam().unbound) EXPECT_EQ(map.ino_of(text), std::nullopt) << '"' << text << '"';
  EXPECT_EQ(map.size(), GetParam().binds.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathMapBinds,
    ::testing::Values(
        BindCase{"nested", {{"/", 1}, {"/a", 2}, {"/a/b", 3}, {"/a/b/c", 4}}, {"/b", "/a/c", "a/b", "/a/b/", "//a"}},
        BindCase{"suffix_names_do_not_match_across_slashes",
                 {{"/", 1}, {"/a", 2}, {"/a/b", 3}, {"/ab", 4}},
                 {"/a/ab", "ab", "/b", "/aab"}},
        BindCase{"parent_bound_later_keeps_the_child_whole",
                 {{"/", 1}, {"/p/q", 9000}, {"/p", 9001}, {"/p/q/r", 9002}},
                 {"/q", "/p/r", "/pq"}},
        BindCase{"double_slash_stays_apart_from_the_single_one",
                 {{"/", 1}, {"//x", 5}, {"/x", 6}, {"/a", 7}, {"/a//y", 8}},
                 {"///x", "/a/y", "x"}},
        BindCase{"odd_texts", {{"/", 1}, {"", 2}, {"/a/", 3}, {"/a", 4}, {"/a/ ", 5}}, {"/a//", " ", "/ "}},
        BindCase{"no_root", {{"/d", 10}, {"/d/e", 11}}, {"/", "/e"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathMap, APathOrInodeBoundBeforeIsRefusedAndStaysAsItWas) {
  PathMap map;
  ASSERT_TRUE(map.bind("/", 1));
  ASSERT_TRUE(map.bind("/a", 2));
  EXPECT_FALSE(map.bind("/a", 3));
  EXPECT_FALSE(map.bind("/b", 2));
  EXPECT_EQ(map.ino_of("/a"), 2u);
  EXPECT_EQ(map.path_of(2), "/a");
  EXPECT_EQ(map.path_of(3), std::nullopt);
  EXPECT_EQ(map.ino_of("/b"), std::nullopt);
  EXPECT_EQ(map.size(), 2u);
}

// A retired path lets go of its number for good: the number keeps no path and is never bound
// again, the path takes a new number, and paths kept below the old entry still resolve.
TEST(PathMap, ARetiredPathTakesANewNumberAndTheOldOneKeepsNone) {
  PathMap map;
  ASSERT_TRUE(map.bind("/", 1));
  ASSERT_TRUE(map.bind("/d", 2));
  ASSERT_TRUE(map.bind("/d/f", 3));
  for (Ino ino = 4; ino < 200; ++ino) ASSERT_TRUE(map.bind("/d/g" + std::to_string(ino), ino));

  EXPECT_EQ(map.retire("/d"), 2u);
  EXPECT_EQ(map.retire("/d"), std::nullopt) << "already unbound";
  EXPECT_EQ(map.retire("/nowhere"), std::nullopt);
  EXPECT_TRUE(map.is_retired(2));
  EXPECT_FALSE(map.is_retired(999));
  EXPECT_EQ(map.path_of(2), std::nullopt);
  EXPECT_EQ(map.last_path_of(2), "/d");
  EXPECT_EQ(map.ino_of("/d"), std::nullopt);
  // The paths below went with it: their nodes moved or went away with the directory.
  for (Ino below : {Ino{3}, Ino{150}}) {
    EXPECT_TRUE(map.is_retired(below)) << below;
    EXPECT_EQ(map.path_of(below), std::nullopt) << below;
  }
  EXPECT_EQ(map.last_path_of(3), "/d/f");
  EXPECT_EQ(map.ino_of("/d/f"), std::nullopt);
  EXPECT_EQ(map.ino_of("/d/g150"), std::nullopt);

  EXPECT_FALSE(map.bind("/e", 2)) << "a retired number is never bound again";
  EXPECT_FALSE(map.bind("/e", 3)) << "nor one retired with its directory";
  ASSERT_TRUE(map.bind("/d", 200));
  EXPECT_EQ(map.ino_of("/d"), 200u);
  EXPECT_EQ(map.path_of(200), "/d");
  ASSERT_TRUE(map.bind("/d/f", 201));
  EXPECT_EQ(map.path_of(201), "/d/f");
  EXPECT_EQ(map.ino_of("/d/f"), 201u);
  EXPECT_TRUE(map.is_retired(3)) << "the old pair stays retired under the new directory";

  // Retired again after growing the table: the new pairs go too, nothing else does.
  for (Ino ino = 202; ino < 2000; ++ino) ASSERT_TRUE(map.bind("/x" + std::to_string(ino), ino));
  ASSERT_TRUE(map.bind("/x1999/y", 2000));
  EXPECT_EQ(map.retire("/d"), 200u);
  EXPECT_EQ(map.ino_of("/d"), std::nullopt);
  EXPECT_EQ(map.ino_of("/d/f"), std::nullopt);
  EXPECT_EQ(map.ino_of("/x1999"), 1999u);
  EXPECT_EQ(map.ino_of("/x1999/y"), 2000u);
  ASSERT_TRUE(map.bind("/d", 2001));
  EXPECT_EQ(map.ino_of("/d"), 2001u);
}

// A moved map keeps every pair; the one moved from is empty and can be dropped or filled again
// (the node table moves its maps when it is replaced whole).
TEST(PathMap, AMovedMapKeepsItsPairsAndLeavesAnEmptyOne) {
  std::optional<PathMap> original(std::in_place);
  ASSERT_TRUE(original->bind("/", 1));
  for (Ino ino = 2; ino < 5000; ++ino) ASSERT_TRUE(original->bind("/d/f" + std::to_string(ino), ino));
  PathMap moved(std::move(*original));
  EXPECT_EQ(original->size(), 0u);
  EXPECT_EQ(original->ino_of("/d/f2"), std::nullopt);
  ASSERT_TRUE(original->bind("/", 1));
  original.reset();
  EXPECT_EQ(moved.size(), 4999u);
  EXPECT_EQ(moved.ino_of("/d/f4999"), 4999u);
  EXPECT_EQ(moved.path_of(2), "/d/f2");
}

// Many paths over several table growths, against a plain map of the same pairs. The mount binds
// inode numbers in the order it hands them out; other orders must work as well.
struct InoOrder {
  const char* name;
  unsigned max_gap;  // each new number lies 1 to max_gap + 1 above the last
};
void PrintTo(const InoOrder& order, std::ostream* out) { *out << order.name; }

class PathMapMany : public ::testing::TestWithParam<InoOrder> {};

TEST_P(PathMapMany, ManyPathsAgreeWithAPlainMap) {
  PathMap map;
  std::map<std::string, Ino> model{{"/", 1}};
  std::map<Ino, std::string> by_ino{{1, "/"}};
  ASSERT_TRUE(map.bind("/", 1));
  std::mt19937 random(7);
  std::vector<std::string> dirs{"/"};
  Ino next = 2;
  for (int i = 0; i < 20'000; ++i) {
    const std::string& parent = dirs[random() % dirs.size()];
    // Short names collide in hash places and share suffixes; a few are long.
    std::string name = "n" + std::to_string(random() % 50);
    if (i % 97 == 0) name += std::string(300, 'x');
    const std::string path = (parent == "/" ? "/" : parent + "/") + name;
    const bool fresh = !model.contains(path);
    if (fresh && GetParam().max_gap > 0) next += random() % (GetParam().max_gap + 1);
    ASSERT_EQ(map.bind(path, next), fresh) << path;
    if (!fresh) continue;
    model.emplace(path, next);
    by_ino.emplace(next++, path);
    if (random() % 3 == 0) dirs.push_back(path);
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [path, ino] : model) {
    ASSERT_EQ(map.ino_of(path), ino) << path;
    ASSERT_EQ(map.path_of(ino), path) << ino;
    ASSERT_EQ(map.ino_of(path + "z"), model.contains(path + "z") ? std::optional(model.at(path + "z")) : std::nullopt);
  }
  // Numbers between and around the bound ones find nothing, and bound ones cannot be bound again.
  for (Ino ino = 0; ino <= next + 2; ++ino) {
    if (!by_ino.contains(ino)) {
      ASSERT_EQ(map.path_of(ino), std::nullopt) << ino;
    }
  }
  for (const auto& [ino, path] : by_ino) ASSERT_FALSE(map.bind("/other" + path, ino)) << ino;
}

INSTANTIATE_TEST_SUITE_P(Orders, PathMapMany,
                         ::testing::Values(InoOrder{"in_the_order_handed_out", 0}, InoOrder{"with_gaps", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names removed and made again over and over: whatever the lookup table has let go of on the
// way, every live pair still comes back both ways and no retired one does.
TEST(PathMap, RetiringAndBindingAgainAgreesWithAPlainMap) {
  PathMap map;
  std::map<std::string, Ino> live{{"/", 1}};
  std::vector<Ino> retired;
  ASSERT_TRUE(map.bind("/", 1));
  std::mt19937 random(11);
  Ino next = 2;
  auto pick = [&](auto&& wanted) {
    std::vector<std::string> found;
    for (const auto& [path, ino] : live) {
      if (wanted(path)) found.push_back(path);
    }
    return found.empty() ? std::string() : found[random() % found.size()];
  };
  for (int i = 0; i < 30'000; ++i) {
    if (random() % 3 != 0 || live.size() < 4) {
      // Parents come from the live paths only (a child of a gone directory is never met).
      const std::string parent = pick([](const std::string& path) { return std::ranges::count(path, '/') < 2; });
      const std::string path = (parent == "/" ? "/" : parent + "/") + "n" + std::to_string(random() % 40);
      const bool fresh = !live.contains(path);
      ASSERT_EQ(map.bind(path, next), fresh) << path;
      if (fresh) live.emplace(path, next++);
      continue;
    }
    const std::string path = pick([](const std::string& path) { return path != "/"; });
    ASSERT_EQ(map.retire(path), live.at(path)) << path;
    // The paths below go with it.
    std::erase_if(live, [&](const auto& pair) {
      const bool gone = pair.first == path || pair.first.starts_with(path + "/");
      if (gone) retired.push_back(pair.second);
      return gone;
    });
  }
  ASSERT_GT(retired.size(), 1000u);
  for (const auto& [path, ino] : live) {
    ASSERT_EQ(map.ino_of(path), ino) << path;
    ASSERT_EQ(map.path_of(ino), path) << ino;
    ASSERT_FALSE(map.is_retired(ino)) << ino;
  }
  for (Ino ino : retired) {
    ASSERT_EQ(map.path_of(ino), std::nullopt) << ino;
    ASSERT_TRUE(map.is_retired(ino)) << ino;
  }
}

// A number and those above it as bound, each with the length of its own path.
TEST(PathMapLineage, NamesEachDirectoryAboveUpToTheRoot) {
  PathMap map;
  ASSERT_TRUE(map.bind("/", 1));
  ASSERT_TRUE(map.bind("/ab", 2));
  ASSERT_TRUE(map.bind("/ab/c", 3));
  ASSERT_TRUE(map.bind("/ab/c/de", 4));
  ASSERT_TRUE(map.bind("/loose/x", 5));  // its parent unbound: kept whole
  // As a directory's removal or move retires what is listed below it, then the directory.
  ASSERT_TRUE(map.retire("/ab/c", PathMap::Retirement::along));
  ASSERT_TRUE(map.retire("/ab"));
  using Lineage = std::vector<PathMap::Link>;
  EXPECT_EQ(map.lineage(4), (Lineage{{4, 8, false}, {3, 5, false}, {2, 3, true}})) << "retired numbers too";
  EXPECT_EQ(map.lineage(5), (Lineage{{5, 8, false}}));
  EXPECT_EQ(map.lineage(1), Lineage{});
  EXPECT_EQ(map.lineage(9), Lineage{});
}

}  // namespace
}  // namespace vorn::fs
