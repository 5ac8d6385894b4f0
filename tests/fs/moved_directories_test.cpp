// The places of directories our own renames moved: later renames carry them along, and a
// removal or a rename over them ends them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fs/moved_directories.hpp"
#include "fs/path_map.hpp"

namespace vorn::fs {
namespace {

struct Step {
  enum Kind { moved, renamed, removed } kind;
  Ino ino;
  const char* a;
  const char* b = "";
};

struct PlacesCase {
  const char* label;
  std::vector<Step> steps;
  std::vector<std::pair<Ino, const char*>> places;  // null: no place
};

class Places : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(Places, FollowLaterChanges) {
  MovedDirectories moved;
  for (const auto& step : GetParam().steps) {
    switch (step.kind) {
      case Step::moved: moved.moved(step.ino, step.a); break;
      case Step::renamed: moved.renamed(step.a, step.b); break;
      case Step::removed: moved.removed(step.a); break;
    }
  }
  for (const auto& [ino, place] : GetParam().places) {
    SCOPED_TRACE(ino);
    EXPECT_EQ(moved.place_of(ino), place ? std::optional<std::string>(place) : std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Places,
    ::testing::Values(
        PlacesCase{"renamed_again", {{Step::moved, 5, "/e"}, {Step::renamed, 0, "/e", "/f"}}, {{5, "/f"}}},
        PlacesCase{"a_parent_renamed",
                   {{Step::moved, 5, "/p/e"}, {Step::renamed, 0, "/p", "/q"}, {Step::renamed, 0, "/pe", "/x"}},
                   {{5, "/q/e"}}},
        PlacesCase{"removed_with_a_parent",
                   {{Step::moved, 5, "/p/e"}, {Step::moved, 6, "/pe"}, {Step::removed, 0, "/p"}},
                   {{5, nullptr}, {6, "/pe"}}},
        PlacesCase{"replaced_by_a_rename_over_it",
                   {{Step::moved, 5, "/e"}, {Step::moved, 6, "/g"}, {Step::renamed, 0, "/g", "/e"}},
                   {{5, nullptr}, {6, "/e"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MovedPlaces, OnlyTheLatestMovesAreKept) {
  MovedDirectories moved;
  const Ino count = MovedDirectories::kCapacity + 1;
  for (Ino ino = 1; ino <= count; ++ino) moved.moved(ino, "/d" + std::to_string(ino));
  EXPECT_EQ(moved.place_of(1), std::nullopt);
  EXPECT_EQ(moved.place_of(2), "/d2");
  EXPECT_EQ(moved.place_of(count), "/d" + std::to_string(count));
}

// A number and those above it as bound, each with the length of its own path.
TEST(PathMapLineage, NamesEachDirectoryAboveUpToTheRoot) {
  PathMap map;
  ASSERT_TRUE(map.bind("/", 1));
  ASSERT_TRUE(map.bind("/ab", 2));
  ASSERT_TRUE(map.bind("/ab/c", 3));
  ASSERT_TRUE(map.bind("/ab/c/de", 4));
  ASSERT_TRUE(map.bind("/loose/x", 5));  // its parent unbound: kept whole
  ASSERT_TRUE(map.retire("/ab"));
  using Lineage = std::vector<std::pair<Ino, std::size_t>>;
  EXPECT_EQ(map.lineage(4), (Lineage{{4, 8}, {3, 5}, {2, 3}})) << "retired numbers too";
  EXPECT_EQ(map.lineage(5), (Lineage{{5, 8}}));
  EXPECT_EQ(map.lineage(1), Lineage{});
  EXPECT_EQ(map.lineage(9), Lineage{});
}

}  // namespace
}  // namespace vorn::fs
