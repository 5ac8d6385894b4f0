// The checks that creations run on the freshly listed parent: may the name be created, and
// what did the creation produce.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fs/namespace_checks.hpp"
#include "fs/node_builders.hpp"
#include "rest/records.hpp"

namespace vorn::fs {
namespace {

using testing::dir_node;
using testing::file_node;
using testing::listing;

// Root listed with a file, a stale directory, a listed directory, a child absent remotely and a
// child whose slot went; beside them a file, an absent path and a directory without slot to
// serve as parents.
class CreationChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(update_entry(table, counter, "/",
                             listing(dir_node(1, ""), {file_node(10, "f", 4), dir_node(11, "stale"), dir_node(12, "listed"),
                                                       file_node(13, "gone"), file_node(14, "noslot"),
                                                       dir_node(15, "unlisted")})));
    ASSERT_TRUE(update_entry(table, counter, "/listed", listing(dir_node(12, "listed"))));
    ASSERT_TRUE(update_entry(table, counter, "/absent", listing(std::nullopt)));
    table.slots.insert_or_assign(ino("/gone"), Missing{});
    table.slots.erase(ino("/noslot"));
    table.slots.erase(ino("/unlisted"));
  }
  Ino ino(std::string_view path) const { return table.paths.ino_of(path).value_or(0); }

  NodeTable table;
  InodeCounter counter;
};

struct CheckCase {
  const char* label;
  const char* parent;
  const char* name;
  Errno name_free;  // 0: the name may be created
  Errno as_file;    // 0: the attributes of the child are the result
  Errno as_dir;
};

TEST_F(CreationChecks, EveryParentAndChildState) {
  const CheckCase cases[] = {
      {"name not listed", "/", "new", 0, ENOENT, ENOENT},
      {"child absent remotely", "/", "gone", 0, ENOENT, ENOENT},
      {"child a file", "/", "f", EEXIST, 0, ENOTDIR},
      {"child a stale directory", "/", "stale", EEXIST, EISDIR, 0},
      {"child a listed directory", "/", "listed", EEXIST, EISDIR, 0},
      {"child without slot", "/", "noslot", EIO, EIO, EIO},
      {"parent a file", "/f", "x", ENOTDIR, ENOTDIR, ENOTDIR},
      {"parent absent remotely", "/absent", "x", ENOENT, ENOENT, ENOENT},
      {"parent not listed", "/stale", "x", EIO, EIO, EIO},
      {"parent without slot", "/unlisted", "x", EIO, EIO, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Ino parent = ino(c.parent);
    ASSERT_NE(parent, 0u);

    auto free = name_is_free(table, parent, c.name);
    EXPECT_EQ(free ? 0 : free.error(), c.name_free);

    for (auto [kind, expected] : {std::pair{FileKind::RegularFile, c.as_file}, std::pair{FileKind::Directory, c.as_dir}}) {
      auto attr = created_node_attr(table, parent, c.name, kind);
      EXPECT_EQ(attr ? 0 : attr.error(), expected);
      if (attr) {
        EXPECT_EQ(attr->ino, ino(child_path(c.parent, c.name)));
      }
    }
  }
}

TEST_F(CreationChecks, CreatedFileCarriesItsListedAttributes) {
  auto attr = created_node_attr(table, kRootIno, "f", FileKind::RegularFile);
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->kind, FileKind::RegularFile);
  EXPECT_EQ(attr->size, 4u);
  auto dir = created_node_attr(table, kRootIno, "stale", FileKind::Directory);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, FileKind::Directory);
}

}  // namespace
}  // namespace vorn::fs
