// The inode slots sit in an open-addressed table that closes each gap an erasure leaves: every
// slot must stay findable through any mix of changes, whatever the inode numbers look like, and
// the node id index must show exactly what the slots show.
#include "fs/inode_slots.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

namespace vorn::fs {
namespace {

NodeEntry file_of_size(std::uint64_t size) {
  NodeInfo info;
  info.attr.size = size;
  info.node_id = size % 97;  // several slots show one node
  return File{info};
}

// A model's size for a slot that is Missing.
constexpr std::uint64_t kMissing = ~std::uint64_t{0};

std::uint64_t size_of(const NodeEntry* entry) {
  const auto* file = std::get_if<File>(entry);
  return file ? file->info.attr().size : kMissing;
}

struct KeyCase {
  const char* name;
  std::vector<Ino> keys;  // the inode numbers the changes draw from
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }


std::vector<Ino> runs() {  // consecutive numbers, as the counter hands them out
  std::vector<Ino> keys;
  for (Ino i = 2; i < 3000; ++i) keys.push_back(i);
  return keys;
}
std::vector<Ino> same_home() {  // numbers a table length apart, and numbers equal in their low 32 bits
  std::vector<Ino> keys;
  for (Ino i = 1; i <= 600; ++i) keys.push_back(i * 4096);
  for (Ino i = 0; i < 600; ++i) keys.push_back(5 + (i << 32));
  return keys;
}

class InodeSlotsChanges : public ::testing::TestWithParam<KeyCase> {};

TEST_P(InodeSlotsChanges, EverySlotStaysFindableThroughInsertsAndErasures) {
  const auto& keys = GetParam().keys;
  std::mt19937 random(3);
  InodeSlots slots;
  std::unordered_map<Ino, std::uint64_t> model;
  for (int step = 0; step < 20'000; ++step) {
    const Ino ino = keys[random() % keys.size()];
    const std::uint64_t version = slots.version();
    bool changed = true;  // a modify of an absent slot changes nothing
    const auto choice = random() % 4;
    if (choice == 0) {
      ASSERT_EQ(slots.erase(ino), model.erase(ino) == 1) << ino;
    } else if (choice == 1) {
      // In place, to another node or to none: the node id index must follow.
      const bool had = model.contains(ino);
      const bool to_missing = random() % 4 == 0;
      ASSERT_EQ(slots.modify(ino, [&](NodeEntry& entry) {
        entry = to_missing ? NodeEntry(Missing{}) : file_of_size(step);
      }), had) << ino;
      if (had) model[ino] = to_missing ? kMissing : std::uint64_t(step);
      changed = had;
    } else {
      slots.insert_or_assign(ino, file_of_size(step));
      model[ino] = step;
    }
    if (changed) {
      ASSERT_GT(slots.version(), version) << "every change moves the version";
    } else {
      ASSERT_EQ(slots.version(), version);
    }
    ASSERT_EQ(slots.size(), model.size());
    if (step % 1000 == 0 || step > 19'900) {
      for (const Ino key : keys) {
        const NodeEntry* found = slots.find(key);
        auto expected = model.find(key);
        ASSERT_EQ(found != nullptr, expected != model.end()) << key << " at step " << step;
        if (found) {
          ASSERT_EQ(size_of(found), expected->second) << key;
        }
      }
      std::unordered_multimap<std::uint64_t, Ino> shown;
      for (const auto& [ino, size] : model) {
        if (size != kMissing) shown.emplace(size % 97, ino);
      }
      ASSERT_EQ(slots.node_ids().size(), shown.size()) << "at step " << step;
      for (const auto& [node_id, ino] : shown) {
        ASSERT_EQ(std::ranges::count(slots.node_ids().inos_of(node_id), ino), 1) << ino << " at step " << step;
      }
      std::set<Ino> seen;
      for (const auto& [ino, entry] : slots) {
        ASSERT_TRUE(seen.insert(ino).second) << "listed twice: " << ino;
        ASSERT_EQ(size_of(&entry), model.at(ino));
      }
      ASSERT_EQ(seen.size(), model.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InodeSlotsChanges,
                         ::testing::Values(KeyCase{"consecutive", runs()}, KeyCase{"same_home", same_home()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InodeSlots, ASlotStaysWhereItIsWhileOthersComeAndGo) {
  InodeSlots slots;
  slots.insert_or_assign(7, file_of_size(70));
  const NodeEntry* kept = slots.find(7);
  for (Ino i = 100; i < 20'000; ++i) slots.insert_or_assign(i, file_of_size(i));
  for (Ino i = 100; i < 20'000; i += 2) slots.erase(i);
  EXPECT_EQ(slots.find(7), kept);
  EXPECT_EQ(size_of(kept), 70u);
  slots.clear();
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(slots.node_ids().size(), 0u);
  EXPECT_EQ(slots.find(7), nullptr);
  EXPECT_EQ(slots.begin(), slots.end());
}

}  // namespace
}  // namespace vorn::fs
