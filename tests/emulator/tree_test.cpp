// The tree model and generated bodies, without the server.
#include "emulator/tree.hpp"

#include <gtest/gtest.h>

#include "emulator/generated_body.hpp"

namespace vorn::emulator {
namespace {

TEST(GeneratedBody, AnySliceMatchesTheBytewiseDefinition) {
  const std::pair<std::uint64_t, std::size_t> slices[] = {{0, 1}, {3, 13}, {8, 16}, {7, 1}, {1'000'003, 29}};
  for (const auto& [offset, length] : slices) {
    SCOPED_TRACE(offset);
    const std::string s = generated_bytes(77, offset, length);
    for (std::size_t i = 0; i < length; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(s[i]), generated_byte(77, offset + i)) << i;
    }
  }
  EXPECT_NE(generated_bytes(1, 0, 32), generated_bytes(2, 0, 32));
  EXPECT_NE(generated_bytes(1, 0, 32), generated_bytes(1, 32, 32));
}

TEST(TreeModel, SeedingVersionsAndRemoval) {
  Tree t(7);
  const auto id = t.add_file("/a/b/c.txt", "one");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(t.path_of(id), "/a/b/c.txt");
  EXPECT_EQ(t.find("a//b/c.txt/")->id, id);
  const std::string first_version = t.find("/a/b/c.txt")->version_id;
  EXPECT_EQ(t.add_file("/a/b/c.txt", "two!"), id);
  EXPECT_NE(t.find("/a/b/c.txt")->version_id, first_version);
  EXPECT_EQ(t.find("/a/b/c.txt")->body.read_all(), "two!");
  EXPECT_EQ(t.add_file("/a/b/c.txt/under", "x"), 0u);  // a file is in the way
  EXPECT_EQ(t.add_dir("/a/b/c.txt"), 0u);

  const auto link = t.add_link("/l", "/a/b");
  EXPECT_EQ(t.find("/l/c.txt")->id, id);  // links are followed inside paths
  EXPECT_EQ(t.find("/l")->id, link);

  EXPECT_TRUE(t.remove("/a"));
  EXPECT_FALSE(t.find("/a/b/c.txt"));
  EXPECT_EQ(t.node(id), nullptr);
  EXPECT_FALSE(t.remove("/"));
}

TEST(TreeModel, RenameRules) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"missing source", "/nope", "/x", "Source node does not exist or signer lacks permissions"},
      {"missing destination parent", "/f", "/nope/x", "Destination parent node does not exist or signer lacks permissions"},
      {"under an object", "/f", "/g/x", "Refusing to parent node to an object node"},
      {"into itself", "/d", "/d/e/x", "Refusing to make node its own parent"},
      {"file onto dir", "/f", "/empty", "Destination node is a directory but source node is not"},
      {"dir onto full dir", "/empty", "/d", "Destination node is not empty"},
      {"read-only source", "/ro", "/x", "Permission denied: node is read-only"},
      {"file replaces file", "/f", "/g", std::nullopt},
      {"dir replaces empty dir", "/d", "/empty", std::nullopt},
      {"onto itself", "/g", "/g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(7);
    t.add_file("/f", "f");
    t.add_file("/g", "g");
    t.add_dir("/d/e");
    t.add_dir("/empty");
    t.add_file("/ro", "r");
    t.find_mutable("/ro")->access_level = "read_only";
    const auto src_id = t.find(c.src) ? t.find(c.src)->id : 0;
    EXPECT_EQ(t.rename(c.src, c.dst), c.error);
    if (!c.error) {
      EXPECT_EQ(t.find(c.dst)->id, src_id);  // the node keeps its identity
      if (std::string_view(c.src) != c.dst) {
        EXPECT_FALSE(t.find(c.src));
      }
    } else if (src_id) {
      EXPECT_EQ(t.find(c.src)->id, src_id);
    }
  }
}

TEST(TreeModel, ChangesThroughTheServiceAreReported) {
  Tree t(7);
  std::vector<std::uint64_t> changed;
  t.add_dir("/d");
  t.set_change_listener([&](std::uint64_t id) { changed.push_back(id); });
  EXPECT_EQ(t.mkdir("/d/n"), std::nullopt);
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_EQ(t.mkdir("/d/n"), "Node already exists");
  EXPECT_EQ(changed.size(), 1u);  // a refused change reports nothing
}

}  // namespace
}  // namespace vorn::emulator
