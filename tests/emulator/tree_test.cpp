// The tree model and generated bodies, without the server.
#include "emulator/tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "emulator/generated_body.hpp"
#include "emulator/sparse_bytes.hpp"

namespace vorn::emulator {
namespace {

// Each slice is compared byte by byte with generated_byte at the same absolute offset. The slices
// start at zero, at small offsets that do and do not fall on a multiple of 8, and past a million.
// So a slice that starts mid-stream must continue the same sequence rather than restart it.
TEST(GeneratedBody, AnySliceMatchesTheBytewiseDefinition) {
  const std::pair<std::uint64_t, std::size_t> slices[] = {{0, 1}, {3, 13}, {8, 16}, {7, 1}, {1'000'003, 29}};
  for (const auto& [offset, length] : slices) {
    SCOPED_TRACE(offset);
    const std::string s = generated_bytes(77, offset, length);
    for (std::size_t i = 0; i < length; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(s[i]), generated_byte(77, offset + i)) << i;
    }
  }
  // Equal slices alone would also pass for a constant body, so two more checks follow: a different
  // seed, or the same seed further on, must change the first 32 bytes.
  EXPECT_NE(generated_bytes(1, 0, 32), generated_bytes(2, 0, 32));
  EXPECT_NE(generated_bytes(1, 0, 32), generated_bytes(1, 32, 32));
}

// Parts kept without their zero blocks and joined read back exactly, and keep only what is not
// zero.
TEST(SparseBytes, JoinedPartsReadBackExactlyAndKeepOnlyTheirData) {
  constexpr std::size_t kBlock = SparseBytes::kBlock;
  std::string first(3 * kBlock + 10, '\0');
  first[kBlock + 5] = 'a';          // inside the second block
  first[3 * kBlock + 9] = 'b';      // the last, short block
  std::string second(2 * kBlock + 1, '\0');
  second[0] = 'c';                  // right after the first part: runs meet across the join
  second[2 * kBlock] = 'd';
  const std::string whole = first + second;

  // The second part's blocks start where it starts, at 3 * kBlock + 10 in the joined body, not on
  // a multiple of kBlock; the expected count below depends on that.
  SparseBytes joined(first);
  joined.append(SparseBytes(second));
  ASSERT_EQ(joined.size(), whole.size());
  // The reads are: the whole body; the lone 'a'; two blocks mixing a kept block with a dropped
  // one; 'b' and 'c' across the join; the very last byte; and an empty read.
  const std::pair<std::uint64_t, std::size_t> reads[] = {
      {0, whole.size()}, {kBlock + 5, 1}, {kBlock, 2 * kBlock}, {3 * kBlock + 9, 2}, {whole.size() - 1, 1}, {7, 0}};
  for (const auto& [offset, length] : reads) {
    SCOPED_TRACE(offset);
    // The buffer is prefilled with 'x', so a read that leaves dropped zero blocks unwritten
    // instead of filling them with zeros shows up as a mismatch.
    std::string out(length, 'x');
    joined.read(offset, out);
    EXPECT_EQ(out, whole.substr(offset, length));
  }
  // Only the kept runs are summed. Every all-zero block, in either part, must be absent from
  // runs().
  std::size_t kept = 0;
  for (const auto& [offset, run] : joined.runs()) kept += run.size();
  EXPECT_EQ(kept, kBlock + (10 + kBlock) + 1);  // the blocks of a, of b and c (one run), of d
  // A body that is zero throughout keeps nothing at all, whatever its size.
  EXPECT_TRUE(SparseBytes(std::string(5 * kBlock, '\0')).runs().empty());
}

TEST(TreeModel, SeedingVersionsAndRemoval) {
  Tree t(7);
  // The missing parents /a and /a/b are created as directories on the way.
  const auto id = t.add_file("/a/b/c.txt", "one");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(t.path_of(id), "/a/b/c.txt");
  // Doubled and trailing slashes and a missing leading slash all name the same node.
  EXPECT_EQ(t.find("a//b/c.txt/")->id, id);
  const std::string first_version = t.find("/a/b/c.txt")->version_id;
  // A second add_file at the same path keeps the node id but stores a new version, so the version
  // id and the body both change.
  EXPECT_EQ(t.add_file("/a/b/c.txt", "two!"), id);
  EXPECT_NE(t.find("/a/b/c.txt")->version_id, first_version);
  EXPECT_EQ(t.find("/a/b/c.txt")->body.read_all(), "two!");
  EXPECT_EQ(t.add_file("/a/b/c.txt/under", "x"), 0u);  // a file is in the way
  // A directory cannot be added over an existing object either.
  EXPECT_EQ(t.add_dir("/a/b/c.txt"), 0u);

  const auto link = t.add_link("/l", "/a/b");
  EXPECT_EQ(t.find("/l/c.txt")->id, id);  // links are followed inside paths
  // A link in the last component is not followed, so the path names the link node itself.
  EXPECT_EQ(t.find("/l")->id, link);

  // Removing /a takes the whole subtree with it, and the ids below it are gone from the node table
  // too.
  EXPECT_TRUE(t.remove("/a"));
  EXPECT_FALSE(t.find("/a/b/c.txt"));
  EXPECT_EQ(t.node(id), nullptr);
  EXPECT_FALSE(t.remove("/"));
}

// Each case runs on a freshly seeded tree, so one case's rename cannot affect another's. The
// expected strings are the service's own error texts.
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
    // The source id is taken before the rename (0 when the source is missing), so the identity can
    // be checked afterwards.
    const auto src_id = t.find(c.src) ? t.find(c.src)->id : 0;
    EXPECT_EQ(t.rename(c.src, c.dst), c.error);
    if (!c.error) {
      EXPECT_EQ(t.find(c.dst)->id, src_id);  // the node keeps its identity
      // Renaming a node onto itself succeeds and leaves it where it was, so the source path still
      // exists in that case.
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
  // The listener is installed after seeding, so only the service's changes are counted.
  t.set_change_listener([&](std::uint64_t id) { changed.push_back(id); });
  EXPECT_EQ(t.mkdir("/d/n"), std::nullopt);
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_EQ(t.mkdir("/d/n"), "Node already exists");
  EXPECT_EQ(changed.size(), 1u);  // a refused change reports nothing
}


// A flat reference model: path -> (is directory, node id). Random namespace changes applied to
// both must agree on success and leave the same tree, with ids kept across renames.
class FlatModel {
 public:
  // The model's root is the empty string, and every other path is a key such as "/a/b". The
  // std::map keeps the keys sorted, so a node's descendants follow it directly.
  struct Entry {
    bool dir;
    std::uint64_t id;
  };

  // The empty path is the root, which always exists and is always a directory.
  bool exists(const std::string& p) const { return p.empty() || entries_.count(p); }
  bool is_dir(const std::string& p) const { return p.empty() || (entries_.count(p) && entries_.at(p).dir); }
  // Everything before the last '/' is the parent: "/a/b" gives "/a", and "/a" gives "", the root.
  static std::string parent(const std::string& p) { return p.substr(0, p.rfind('/')); }
  // Keys below p all start with "p/" and sort right after it. So the first key greater than "p/"
  // is a child exactly when it carries that prefix; "/a/" leads to "/a/b" but not to "/ab".
  bool has_children(const std::string& p) const {
    const auto it = entries_.upper_bound(p + "/");
    return it != entries_.end() && it->first.starts_with(p + "/");
  }

  bool mkdir(const std::string& p, std::uint64_t id) {
    if (p.empty() || !is_dir(parent(p)) || exists(p)) return false;
    entries_[p] = {true, id};
    return true;
  }
  bool rmdir(const std::string& p) {
    if (p.empty() || !entries_.count(p) || !is_dir(p) || has_children(p)) return false;
    entries_.erase(p);
    return true;
  }
  bool unlink(const std::string& p) {
    if (p.empty() || !entries_.count(p) || is_dir(p)) return false;
    entries_.erase(p);
    return true;
  }
  // An object that already exists keeps its entry and id, as the tree keeps the node id across
  // versions. Only a path that is a directory, or whose parent is not one, is refused.
  bool put(const std::string& p, std::uint64_t id) {
    if (!is_dir(parent(p)) || (exists(p) && is_dir(p))) return false;
    if (!entries_.count(p)) entries_[p] = {false, id};
    return true;
  }
  // Refusals are checked in order: a missing source or destination parent, a destination inside
  // the source, then a clash with what is already at the destination. Renaming onto itself
  // succeeds before the nesting check.
  bool rename(const std::string& s, const std::string& d) {
    if (s.empty() || !entries_.count(s) || !exists(parent(d)) || !is_dir(parent(d))) return false;
    if (d == s) return true;
    if (d.starts_with(s + "/")) return false;
    // An existing destination is replaced only by a node of the same kind, and a directory only
    // when it is empty. It is erased first, so the keys moved into its place do not clash with it.
    if (entries_.count(d)) {
      if (is_dir(d) != is_dir(s)) return false;
      if (is_dir(d) && has_children(d)) return false;
      entries_.erase(d);
    }
    // The source and every key under it are collected with their prefix swapped, and only then put
    // back. For s = "/a" and d = "/b/c", "/a/x" becomes "/b/c/x". Collecting first keeps the loop
    // from meeting the keys it has just rewritten.
    std::map<std::string, Entry> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == s || it->first.starts_with(s + "/")) {
        moved[d + it->first.substr(s.size())] = it->second;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // No key at or under d is left at this point, so merge moves every entry of `moved`.
    entries_.merge(moved);
    return true;
  }

  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// The real tree is flattened into the model's form, depth first: paths built from the root as "",
// and any directory-like kind counted as a directory.
void collect(const Tree& t, const Node& n, const std::string& path,
             std::map<std::string, FlatModel::Entry>& out) {
  for (const Node* child : t.children_of(n)) {
    const std::string p = path + "/" + child->name;
    out[p] = {is_directory_kind(child->kind), child->id};
    collect(t, *child, p, out);
  }
}

TEST(TreeModel, RandomNamespaceChangesAgreeWithAFlatModel) {
  const char* names[] = {"a", "b", "c"};
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Paths are one to three components deep and use only three names, so operations often meet
    // existing nodes, their parents and their descendants.
    auto random_path = [&] {
      std::string p;
      const int depth = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < depth; ++i) p += std::string("/") + names[rng() % 3];
      return p;
    };
    Tree tree(7);
    FlatModel model;
    for (int step = 0; step < 400; ++step) {
      const std::string p = random_path(), q = random_path();
      const unsigned op = rng() % 5;
      bool tree_ok = false, model_ok = false;
      std::string what;
      switch (op) {
        case 0:
          what = "mkdir " + p;
          tree_ok = !tree.mkdir(p);
          // When the tree's mkdir succeeds, the model takes the tree's new id, so ids can be
          // compared later. When it fails the model gets 0, and it is expected to refuse as well.
          model_ok = model.mkdir(p, tree_ok ? tree.find(p)->id : 0);
          break;
        case 1:
          what = "rmdir " + p;
          tree_ok = !tree.rmdir(p);
          model_ok = model.rmdir(p);
          break;
        case 2:
          what = "unlink " + p;
          tree_ok = !tree.unlink(p);
          model_ok = model.unlink(p);
          break;
        case 3:
          what = "rename " + p + " " + q;
          tree_ok = !tree.rename(p, q);
          model_ok = model.rename(p, q);
          break;
        default: {
          what = "put " + p;
          // A put that the tree refuses returns id 0. When the object already exists, both the
          // tree and the model keep its earlier id.
          const auto id = tree.put_object(p, Body::bytes("x"), "text/plain", tree.new_version_id());
          tree_ok = id != 0;
          model_ok = model.put(p, id);
        }
      }
      ASSERT_EQ(tree_ok, model_ok) << "step " << step << ": " << what;
      std::map<std::string, FlatModel::Entry> actual;
      collect(tree, tree.root(), "", actual);
      // Equal sizes, together with every model path being found in the tree, make the two path
      // sets identical.
      ASSERT_EQ(actual.size(), model.entries().size()) << "step " << step << ": " << what;
      for (const auto& [path, entry] : model.entries()) {
        ASSERT_TRUE(actual.count(path)) << path << " after step " << step << ": " << what;
        EXPECT_EQ(actual[path].dir, entry.dir) << path;
        EXPECT_EQ(actual[path].id, entry.id) << path;
        // path_of rebuilds the path from the stored ids, so this also checks that parent links
        // still agree with the namespace after renames.
        EXPECT_EQ(tree.path_of(entry.id), path);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::emulator
