// NFS listing pages over a hand-built node table: pages, their end flags and the refusals.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/dir_listing.hpp"
#include "fs/node_table.hpp"
#include "nfs/nfs_adapter.hpp"

namespace vorn::nfs {
namespace {

constexpr fs::Ino kDir = 10;

fs::NodeInfo node_info(fs::Ino ino, fs::FileKind kind) {
  fs::NodeInfo i;
  i.attr.ino = ino;
  i.attr.kind = kind;
  // The size is the ino times 100, so each entry's `used` can be checked against its own fileid.
  i.attr.size = ino * 100;
  i.attr.perm = kind == fs::FileKind::Directory ? 0775 : 0777;
  i.attr.nlink = kind == fs::FileKind::Directory ? 2 : 1;
  i.node_id = 1000 + ino;
  return i;
}

// A child as the directory lists it and the slot it has (or none).
struct Child {
  std::string name;
  fs::Ino ino;
  // `missing` gives the child a Missing slot, while `no_slot` gives it none at all.
  enum { file, dir, stale_dir, missing, no_slot } slot = file;
};

// Each child goes into the directory's ChildMap and is bound under "/d/"; the directory itself is
// bound to "/d" with a Dir slot holding that map and the ino `kDir`.
fs::NodeTable table_with(const std::vector<Child>& children) {
  fs::NodeTable table;
  fs::ChildMap map;
  for (const Child& c : children) {
    map.emplace(c.name, c.ino);
    table.paths.bind("/d/" + c.name, c.ino);
    switch (c.slot) {
      case Child::file:
        table.slots.insert_or_assign(c.ino, fs::File{node_info(c.ino, fs::FileKind::RegularFile)});
        break;
      case Child::dir:
        table.slots.insert_or_assign(c.ino, fs::Dir{{}, node_info(c.ino, fs::FileKind::Directory)});
        break;
      case Child::stale_dir:
        table.slots.insert_or_assign(c.ino, fs::StaleDir{node_info(c.ino, fs::FileKind::Directory)});
        break;
      case Child::missing:
        table.slots.insert_or_assign(c.ino, fs::Missing{});
        break;
      case Child::no_slot:
        break;
    }
  }
  table.paths.bind("/d", kDir);
  table.slots.insert_or_assign(kDir, fs::Dir{std::move(map), node_info(kDir, fs::FileKind::Directory)});
  return table;
}

// One page as NfsAdapter::readdir builds it once the directory is listed: the core's child
// listing in NFS form.
Expected<nfs_server::ReaddirResult, Errno> page_of(const fs::NodeTable& table, fs::Ino dir, fs::Ino start_after,
                                                   std::size_t max) {
  // An Errno from the core listing is passed on as it is; only a successful listing is turned into
  // NFS entries.
  auto children = fs::list_children(table, dir, start_after, max);
  if (!children) return unexpected(children.error());
  return nfs_readdir_entries(std::move(*children));
}

struct PageCase {
  const char* name;
  std::vector<Child> children;
  fs::Ino start_after;
  std::size_t max;
  std::vector<std::string> names;
  bool end;
};

class ReaddirPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(ReaddirPages, ListTheRightChildrenWithTheRightEnd) {
  const PageCase& c = GetParam();
  const fs::NodeTable table = table_with(c.children);
  auto page = page_of(table, kDir, c.start_after, c.max);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> names;
  for (const auto& e : page->entries) {
    names.push_back(e.name);
    // Equal ids and a `used` of fileid * 100 show each entry's attributes came from its own slot.
    EXPECT_EQ(e.attr.fileid, e.fileid);
    EXPECT_EQ(e.attr.used, e.fileid * 100);
  }
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(page->end, c.end);
}

// A plain file, a listed directory and a StaleDir child are all expected in the pages.
const std::vector<Child> kThree = {{"a", 21}, {"b", 22, Child::dir}, {"c", 23, Child::stale_dir}};

// Missing children are skipped and not counted toward `max`: a, Missing b, c with max 2 gives a
// and c with end true. A page that fills up gives end false, even when only a Missing child
// remains. Names come in byte order, so "B" comes before "a".
INSTANTIATE_TEST_SUITE_P(
    Pages, ReaddirPages,
    ::testing::Values(
        PageCase{"empty_directory", {}, 0, 10, {}, true},
        PageCase{"max_zero", kThree, 0, 0, {}, false},
        PageCase{"exactly_max", kThree, 0, 3, {"a", "b", "c"}, true},
        PageCase{"one_more_than_max", kThree, 0, 2, {"a", "b"}, false},
        PageCase{"after_first", kThree, 21, 10, {"b", "c"}, true},
        PageCase{"after_last", kThree, 23, 10, {}, true},
        PageCase{"start_after_not_a_child", kThree, 99, 10, {}, true},
        PageCase{"missing_between_is_skipped_and_uncounted",
                 {{"a", 21}, {"b", 22, Child::missing}, {"c", 23}},
                 0,
                 2,
                 {"a", "c"},
                 true},
        PageCase{"full_page_then_missing_child", {{"a", 21}, {"b", 22}, {"c", 23, Child::missing}}, 0, 2, {"a", "b"},
                 false},
        PageCase{"only_missing_children", {{"a", 21, Child::missing}}, 0, 5, {}, true},
        PageCase{"byte_order_of_names", {{"b", 21}, {"B", 22}, {"a", 23}}, 0, 5, {"B", "a", "b"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::function<void(fs::NodeTable&)> change;
  Errno error;
};

class ReaddirFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReaddirFailures, GiveTheirErrno) {
  fs::NodeTable table = table_with({{"a", 21}, {"b", 22}});
  GetParam().change(table);
  auto page = page_of(table, kDir, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), GetParam().error);
}

// A directory with no slot or a Missing slot gives ENOENT; a File slot gives ENOTDIR; a StaleDir,
// a child without a slot, or a child of another kind gives EIO.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReaddirFailures,
    ::testing::Values(
        FailureCase{"no_slot", [](fs::NodeTable& t) { t.slots.erase(kDir); }, ENOENT},
        FailureCase{"missing", [](fs::NodeTable& t) { t.slots.insert_or_assign(kDir, fs::Missing{}); }, ENOENT},
        FailureCase{"a_file",
                    [](fs::NodeTable& t) {
                      t.slots.insert_or_assign(kDir, fs::File{node_info(kDir, fs::FileKind::RegularFile)});
                    },
                    ENOTDIR},
        FailureCase{"not_listed",
                    [](fs::NodeTable& t) {
                      t.slots.insert_or_assign(kDir, fs::StaleDir{node_info(kDir, fs::FileKind::Directory)});
                    },
                    EIO},
        FailureCase{"child_without_slot", [](fs::NodeTable& t) { t.slots.erase(22); }, EIO},
        FailureCase{"child_of_another_kind",
                    [](fs::NodeTable& t) {
                      // The File slot holds Symlink attributes, a kind that NFS entries refuse.
                      fs::NodeInfo odd = node_info(22, fs::FileKind::Symlink);
                      t.slots.insert_or_assign(22, fs::File{odd});
                    },
                    EIO}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::nfs
