// The children map packs its names in one buffer behind sorted entries: its order, its lookups
// and its changes must agree with an ordered map of the same names at every step.
#include "fs/child_map.hpp"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fs {
namespace {

using Model = std::map<std::string, Ino>;

// Flattens the iteration order into pairs so it can be compared with the ordered model.
std::vector<std::pair<std::string, Ino>> contents(const ChildMap& map) {
  std::vector<std::pair<std::string, Ino>> out;
  for (const auto& [name, ino] : map) out.emplace_back(name, ino);
  return out;
}

std::vector<std::pair<std::string, Ino>> contents(const Model& model) { return {model.begin(), model.end()}; }

TEST(ChildMap, BuiltFromAListingInByteOrderWithTheLaterOfTwoEqualNames) {
  // "b" appears at indexes 0 and 4 and "a" at 2 and 5. The inodes are 10+i, so the later copies,
  // 14 and 15, win. "B" (13) sorts first in byte order, and the two-byte name, whose lead byte
  // 0xc3 is above any ASCII byte, sorts last.
  const std::vector<std::string> names{"b", "\xc3\xa9", "a", "B", "b", "a"};
  std::vector<ChildMap::value_type> listed;
  for (std::size_t i = 0; i < names.size(); ++i) listed.emplace_back(names[i], 10 + i);
  const ChildMap map = ChildMap::from_unsorted(std::move(listed));
  EXPECT_EQ(contents(map), (std::vector<std::pair<std::string, Ino>>{{"B", 13}, {"a", 15}, {"b", 14}, {"\xc3\xa9", 11}}));
  // The next name after "a" is "b", not "B", because uppercase letters sort before lowercase ones.
  EXPECT_EQ(map.upper_bound("a")->first, "b");
  EXPECT_EQ(map.upper_bound("\xc3\xa9"), map.end());
  EXPECT_EQ(std::next(map.begin(), 2)->second, 14u);
  EXPECT_TRUE(ChildMap::from_unsorted({}).empty());
}

// Random changes of single names (with the repacking of the name buffer that many removals
// bring), checked against an ordered map after each step; copies stay independent.
TEST(ChildMap, ChangesOfSingleNamesAgreeWithAnOrderedMap) {
  // A fixed seed keeps the 5,000 steps the same on every run.
  std::mt19937 random(11);
  auto name = [&random] {
    std::string n = "f" + std::to_string(random() % 300);
    // About one name in ten gets 40 extra bytes, so the removals leave gaps of different sizes in
    // the name buffer.
    if (random() % 10 == 0) n += std::string(40, 'l');
    return n;
  };
  std::vector<ChildMap::value_type> listed;
  std::vector<std::string> seed;
  for (int i = 0; i < 200; ++i) seed.push_back(name());
  for (std::size_t i = 0; i < seed.size(); ++i) listed.emplace_back(seed[i], i);
  ChildMap map = ChildMap::from_unsorted(std::move(listed));
  Model model;
  // Assigning in listing order lets the later duplicate win, as from_unsorted does.
  for (std::size_t i = 0; i < seed.size(); ++i) model[seed[i]] = i;

  for (int step = 0; step < 5'000; ++step) {
    const std::string n = name();
    const Ino ino = 1000 + static_cast<Ino>(step);
    switch (random() % 4) {
      case 0:
        map.insert_or_assign(n, ino);
        model[n] = ino;
        break;
      case 1:
        // emplace inserts only an absent name, so its bool must match the model's second.
        ASSERT_EQ(map.emplace(n, ino), model.emplace(n, ino).second) << n;
        break;
      case 2:
        ASSERT_EQ(map.erase(n), model.erase(n)) << n;
        break;
      case 3:
        if (auto at = map.find(n); at != map.end()) {
          // Erasing at an iterator returns the following entry, which must match the model's.
          auto after = map.erase(at);
          auto expected = model.erase(model.find(n));
          ASSERT_EQ(after == map.end(), expected == model.end());
          if (expected != model.end()) {
            ASSERT_EQ(after->first, expected->first);
          }
        }
        break;
    }
    ASSERT_EQ(map.size(), model.size());
    ASSERT_EQ(map.contains(n), model.contains(n)) << n;
    auto upper = map.upper_bound(n);
    auto expected_upper = model.upper_bound(n);
    ASSERT_EQ(upper == map.end(), expected_upper == model.end()) << n;
    if (upper != map.end()) {
      ASSERT_EQ(upper->first, expected_upper->first);
    }
    // Every 500 steps the whole contents are compared. A change to the original must not reach the
    // copy, and removing it again makes the two equal.
    if (step % 500 == 0) {
      ASSERT_EQ(contents(map), contents(model)) << "step " << step;
      const ChildMap copy = map;
      map.insert_or_assign("zz-only-in-the-original", 1);
      ASSERT_FALSE(copy.contains("zz-only-in-the-original"));
      ASSERT_EQ(map.erase("zz-only-in-the-original"), 1u);
      ASSERT_EQ(copy, map);
    }
  }
  EXPECT_EQ(contents(map), contents(model));
}

}  // namespace
}  // namespace vorn::fs
