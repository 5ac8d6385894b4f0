// The places of directories our own renames moved: later renames carry them along, and a
// removal or a rename over them ends them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fs/moved_directories.hpp"

namespace vorn::fs {
namespace {

struct Step {
  enum Kind { moved, renamed, removed } kind;
  Ino ino;
  const char* a;
  const char* b = "";
  bool directory = true;  // of renamed and removed
};

// What stood at `below` under directory `ino` when it moved: where it is now (null: nowhere).
struct Look {
  Ino ino;
  const char* below;
  const char* place;
};

struct PlacesCase {
  const char* label;
  std::vector<Step> steps;
  std::vector<Look> looks;
};

void apply(MovedDirectories& moved, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::moved: moved.moved(step.ino, step.a); break;
      case Step::renamed: moved.renamed(step.a, step.b, step.directory); break;
      case Step::removed: moved.removed(step.a, step.directory); break;
    }
  }
}

class Places : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(Places, FollowLaterChanges) {
  MovedDirectories moved;
  apply(moved, GetParam().steps);
  for (const auto& look : GetParam().looks) {
    SCOPED_TRACE(std::to_string(look.ino) + look.below);
    const auto where = moved.find(look.ino, look.below);
    EXPECT_TRUE(where.on_record);
    EXPECT_EQ(where.path, look.place ? std::optional<std::string>(look.place) : std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Places,
    ::testing::Values(
        PlacesCase{"renamed_again", {{Step::moved, 5, "/e"}, {Step::renamed, 0, "/e", "/f"}}, {{5, "", "/f"}}},
        PlacesCase{"a_parent_renamed",
                   {{Step::moved, 5, "/p/e"}, {Step::renamed, 0, "/p", "/q"}, {Step::renamed, 0, "/pe", "/x"}},
                   {{5, "", "/q/e"}, {5, "/a/b", "/q/e/a/b"}}},
        PlacesCase{"removed_with_a_parent",
                   {{Step::moved, 5, "/p/e"}, {Step::moved, 6, "/pe"}, {Step::removed, 0, "/p"}},
                   {{6, "", "/pe"}}},
        PlacesCase{"replaced_by_a_rename_over_it",
                   {{Step::moved, 5, "/e"}, {Step::moved, 6, "/g"}, {Step::renamed, 0, "/g", "/e"}},
                   {{6, "", "/e"}}},
        // A directory below a place that our change took away is no longer where the place leads.
        PlacesCase{"a_directory_below_removed",
                   {{Step::moved, 5, "/e"}, {Step::removed, 0, "/e/s"}, {Step::removed, 0, "/e/f", "", false}},
                   {{5, "", "/e"}, {5, "/s", nullptr}, {5, "/s/y", nullptr}, {5, "/sx", "/e/sx"}, {5, "/f", "/e/f"}}},
        PlacesCase{"a_directory_below_moved_on",
                   {{Step::moved, 5, "/e"},
                    {Step::renamed, 0, "/e/s", "/e/t"},
                    {Step::renamed, 0, "/e/f", "/e/g", false}},
                   {{5, "/s/y", nullptr}, {5, "/t", nullptr}, {5, "/f", "/e/f"}, {5, "/x", "/e/x"}}},
        PlacesCase{"taken_away_and_then_the_place_moved",
                   {{Step::moved, 5, "/e"}, {Step::removed, 0, "/e/s/in"}, {Step::removed, 0, "/e/s"},
                    {Step::renamed, 0, "/e", "/g"}},
                   {{5, "/s/in", nullptr}, {5, "/x", "/g/x"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MovedPlaces, OnlyTheLatestMovesAreKept) {
  MovedDirectories moved;
  const Ino count = MovedDirectories::kCapacity + 1;
  for (Ino ino = 1; ino <= count; ++ino) moved.moved(ino, "/d" + std::to_string(ino));
  EXPECT_EQ(moved.place_of(1), std::nullopt);
  EXPECT_EQ(moved.place_of(2), "/d2");
  EXPECT_EQ(moved.place_of(count), "/d" + std::to_string(count));
  EXPECT_FALSE(moved.find(1).on_record);
  EXPECT_FALSE(moved.find(count + 1, "/a").on_record);
}

// What our changes take away below the places stays bounded: a deep tree removed from the bottom
// up leaves one note, and past the bound the oldest places go rather than the memory growing.
TEST(MovedPlaces, NotesOfWhatWasTakenAwayStayBounded) {
  MovedDirectories moved;
  moved.moved(5, "/e");
  std::vector<std::string> deep{"/e/t"};
  while (deep.size() < 2 * MovedDirectories::kCutCapacity) deep.push_back(deep.back() + "/t");
  for (auto it = deep.rbegin(); it != deep.rend(); ++it) moved.removed(*it, true);
  EXPECT_EQ(moved.find(5, "/x").path, "/e/x") << "a removed tree takes one note";
  EXPECT_EQ(moved.find(5, "/t/t/t").path, std::nullopt);

  moved.moved(6, "/f");
  for (std::size_t i = 0; i < MovedDirectories::kCutCapacity; ++i) moved.removed("/f/" + std::to_string(i), true);
  EXPECT_FALSE(moved.find(5).on_record) << "the oldest place goes first";
  EXPECT_TRUE(moved.find(6).on_record);
  moved.removed("/f/last", true);
  EXPECT_FALSE(moved.find(6).on_record);
}

}  // namespace
}  // namespace vorn::fs
