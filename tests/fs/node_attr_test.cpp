/*
 * Tests how metadata-service node records become file attributes through node_attr, and how a
 * backing file's statx data is laid over those attributes by backing_file_attr. It also covers
 * reading statx from a descriptor with read_file_meta and mapping error codes to errno values with
 * to_errno. Each parameterised table pairs a lambda that builds a record with the attributes
 * node_attr must report. Refused records must come back as EIO. The time table fixes the order in
 * which access, modify and birth times fall back on one another.
 */
#include "fs/node_attr.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "fs/node_builders.hpp"

namespace vorn::fs {
namespace {

using namespace vorn::fs::testing;
using rest::AccessLevel;
using VornNodeKind = rest::VornNodeType::Kind;

// One row of the kind table: make builds a fresh record for each run, and kind, perm, nlink and
// size are what node_attr must report for it.
struct KindCase {
  const char* name;
  std::function<rest::ApiVornNode()> make;
  FileKind kind;
  std::uint16_t perm;
  std::uint32_t nlink;
  std::uint64_t size;
};

// Takes the record by value and returns the changed copy, so it can wrap a builder call, including
// the target inside link_node.
rest::ApiVornNode with_level(rest::ApiVornNode n, AccessLevel level) {
  n.access_level = level;
  return n;
}

class NodeAttrKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(NodeAttrKinds, KindPermissionsAndLinks) {
  const auto& c = GetParam();
  // The first argument is the inode number and must come back as attr.ino; blocks, blksize, uid
  // and gid are the same fixed values whatever the kind.
  auto info = node_attr(7, c.make());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->attr.kind, c.kind);
  EXPECT_EQ(info->attr.perm, c.perm);
  EXPECT_EQ(info->attr.nlink, c.nlink);
  EXPECT_EQ(info->attr.size, c.size);
  EXPECT_EQ(info->attr.ino, 7u);
  EXPECT_EQ(info->attr.blocks, 512u);
  EXPECT_EQ(info->attr.blksize, 4096u);
  EXPECT_EQ(info->attr.uid, 0u);
  EXPECT_EQ(info->attr.gid, 0u);
}

// Every directory kind reports 0775 with two links and size 0. An object's permissions follow its
// access level: 0777 unrestricted, 0333 append_only, 0555 read_only. An object without object meta
// reports size 0. The last lambda names each instance after its row's name.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeAttrKinds,
    ::testing::Values(
        KindCase{"dir", [] { return dir_node(1, "d"); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"account_root", [] { return dir_node(1, "d", VornNodeKind::account_root); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"mount", [] { return dir_node(1, "d", VornNodeKind::mount); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"mount_gcp", [] { return dir_node(1, "d", VornNodeKind::mount_gcp); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"mount_azure", [] { return dir_node(1, "d", VornNodeKind::mount_azure); }, FileKind::Directory, 0775, 2, 0},
        // A read-only directory is still reported 0775: levels only shape file permissions.
        KindCase{"read_only_dir", [] { return with_level(dir_node(1, "d"), AccessLevel::read_only); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"obj_unrestricted", [] { return file_node(1, "f", 10); }, FileKind::RegularFile, 0777, 1, 10},
        KindCase{"obj_append_only", [] { return with_level(file_node(1, "f", 10), AccessLevel::append_only); }, FileKind::RegularFile, 0333, 1, 10},
        KindCase{"obj_read_only", [] { return with_level(file_node(1, "f", 10), AccessLevel::read_only); }, FileKind::RegularFile, 0555, 1, 10},
        KindCase{"obj_without_meta", [] { auto n = file_node(1, "f"); n.vorn_object_meta.reset(); return n; }, FileKind::RegularFile, 0777, 1, 0},
        // A link shows what it stands for; the target's level counts, not the link's.
        KindCase{"link_to_dir", [] { return link_node(1, "l", dir_node(2, "t", VornNodeKind::mount)); }, FileKind::Directory, 0775, 2, 0},
        KindCase{"link_to_read_only_obj",
                 [] { return with_level(link_node(1, "l", with_level(file_node(2, "t", 99), AccessLevel::read_only)), AccessLevel::none); },
                 FileKind::RegularFile, 0555, 1, 99},
        KindCase{"unrestricted_link_to_append_only_obj",
                 [] { return link_node(1, "l", with_level(file_node(2, "t", 5), AccessLevel::append_only)); },
                 FileKind::RegularFile, 0333, 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A link reports its own node id (11) and its own meta's version, but the size of its target (3,
// not the link's 1000). A link with no meta of its own reports no version even though its target
// has one.
TEST(NodeAttr, IdentityAndVersionOfALinkAreItsOwn) {
  auto link = link_node(11, "l", file_node(22, "t", 3, "target-version"));
  rest::ApiVornObjectMeta own;
  own.version_id = "link-version";
  own.content_size = 1000;
  link.vorn_object_meta = own;
  auto info = node_attr(5, link);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->node_id, 11u);
  EXPECT_EQ(info->version, "link-version");
  EXPECT_EQ(info->attr.size, 3u);  // the target's size

  auto bare = link_node(11, "l", file_node(22, "t", 3, "target-version"));
  EXPECT_EQ(node_attr(5, bare)->version, std::nullopt);
}

// A record that node_attr must refuse; only the builder is needed, since every refusal gives the
// same error.
struct RefusedCase {
  const char* name;
  std::function<rest::ApiVornNode()> make;
};

class NodeAttrRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NodeAttrRefused, GivesEio) {
  auto info = node_attr(3, GetParam().make());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), EIO);
}

// Removed objects, removed directories, removed links and a link whose target is itself a link all
// give EIO.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeAttrRefused,
    ::testing::Values(
        RefusedCase{"removed_obj", [] { auto n = file_node(1, "f"); n.removed = true; return n; }},
        RefusedCase{"removed_dir", [] { auto n = dir_node(1, "d"); n.removed = true; return n; }},
        RefusedCase{"link_to_link", [] { return link_node(1, "a", link_node(2, "b", file_node(3, "c"))); }},
        RefusedCase{"removed_link_to_file", [] { auto n = link_node(1, "a", file_node(2, "b")); n.removed = true; return n; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Only removed set to true refuses a record: an unset removed flag, or pending set to true, still
// yields attributes.
TEST(NodeAttr, PendingAndUnsetRemovedAreAccepted) {
  auto n = file_node(1, "f");
  n.removed.reset();
  n.pending = true;
  EXPECT_TRUE(node_attr(1, n));
}

// Optional service timestamps go in; the three expected attribute times come out, with ctime
// checked against the expected mtime.
struct TimeCase {
  const char* name;
  std::optional<rest::Timestamp> access, modify, birth;
  Timestamp atime, mtime, crtime;
};

class NodeAttrTimes : public ::testing::TestWithParam<TimeCase> {};

// From the rows: atime takes access, else modify, else birth. mtime takes modify, else birth, and
// never access. crtime takes birth only. Any time left without a source is the value-initialised
// Timestamp. For example, in only_modify, atime and mtime are {20, 2} and crtime is kEpoch.
TEST_P(NodeAttrTimes, FallBackInOrder) {
  const auto& c = GetParam();
  auto n = file_node(1, "f");
  n.vorn_object_meta->access_time = c.access;
  n.vorn_object_meta->modify_time = c.modify;
  n.vorn_object_meta->birth_time = c.birth;
  auto info = node_attr(1, n);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attr.atime, c.atime);
  EXPECT_EQ(info->attr.mtime, c.mtime);
  EXPECT_EQ(info->attr.ctime, c.mtime);
  EXPECT_EQ(info->attr.crtime, c.crtime);
}

// The value-initialised Timestamp, expected wherever no source time applies.
const Timestamp kEpoch{};

INSTANTIATE_TEST_SUITE_P(
    Table, NodeAttrTimes,
    ::testing::Values(
        TimeCase{"all_three", at(30, 3), at(20, 2), at(10, 1), {30, 3}, {20, 2}, {10, 1}},
        TimeCase{"only_birth", {}, {}, at(10, 1), {10, 1}, {10, 1}, {10, 1}},
        TimeCase{"only_modify", {}, at(20, 2), {}, {20, 2}, {20, 2}, kEpoch},
        TimeCase{"only_access", at(30, 3), {}, {}, {30, 3}, kEpoch, kEpoch},
        TimeCase{"none", {}, {}, {}, kEpoch, kEpoch, kEpoch},
        TimeCase{"before_epoch", {}, at(-86400, 5), {}, {-86400, 5}, {-86400, 5}, kEpoch}),
    [](const auto& info) { return std::string(info.param.name); });

// Size, atime, mtime and ctime are taken from statx. crtime is taken only when STATX_BTIME is in
// stx_mask. ino, blocks and perm keep the values already in attr.
TEST(BackingFileAttr, TakesSizeAndTimesAndKeepsTheRest) {
  NodeAttr attr;
  attr.ino = 9;
  attr.blocks = 512;
  attr.perm = 0555;
  attr.crtime = {1, 1};
  struct statx meta {};
  meta.stx_mask = STATX_BASIC_STATS;
  meta.stx_size = 4242;
  auto stamp = [](std::int64_t sec, std::uint32_t nsec) {
    struct statx_timestamp t {};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
  };
  meta.stx_atime = stamp(100, 1);
  meta.stx_mtime = stamp(200, 1'000'000'000);  // out of range counts as 0
  meta.stx_ctime = stamp(300, 3);
  meta.stx_btime = stamp(400, 4);

  backing_file_attr(attr, meta);
  EXPECT_EQ(attr.size, 4242u);
  EXPECT_EQ(attr.atime, (Timestamp{100, 1}));
  EXPECT_EQ(attr.mtime, (Timestamp{200, 0}));
  EXPECT_EQ(attr.ctime, (Timestamp{300, 3}));
  EXPECT_EQ(attr.crtime, (Timestamp{1, 1})) << "creation time not reported: kept";
  EXPECT_EQ(attr.blocks, 512u);
  EXPECT_EQ(attr.perm, 0555);
  EXPECT_EQ(attr.ino, 9u);

  // With STATX_BTIME now in the mask, the same call takes stx_btime {400, 4} as crtime.
  meta.stx_mask |= STATX_BTIME;
  backing_file_attr(attr, meta);
  EXPECT_EQ(attr.crtime, (Timestamp{400, 4}));
}

TEST(BackingFileAttr, ReadsAnOpenDescriptor) {
  // O_TMPFILE makes an unnamed file in /tmp. Writing 6 bytes at offset 10 leaves a size of 10 + 6
  // = 16, which the statx read must report.
  int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "abcdef", 6, 10), 6);
  auto meta = read_file_meta(fd);
  ::close(fd);
  ASSERT_TRUE(meta);
  NodeAttr attr;
  backing_file_attr(attr, *meta);
  EXPECT_EQ(attr.size, 16u);
  // The descriptor has already been closed, so a second read fails with EBADF.
  EXPECT_EQ(read_file_meta(fd).error(), EBADF);
}

// A positive value in the system or generic category is kept as the errno. Zero, a negative value
// and a code from any other category become EIO.
TEST(ToErrno, KeepsPositiveOsNumbersAndOtherwiseGivesEio) {
  struct Case {
    std::error_code error;
    Errno expected;
  } cases[] = {
      {std::error_code(ENOSPC, std::system_category()), ENOSPC},
      {std::error_code(EACCES, std::generic_category()), EACCES},
      {std::error_code(0, std::system_category()), EIO},
      {std::error_code(-3, std::system_category()), EIO},
      {std::make_error_code(std::io_errc::stream), EIO},  // no OS number
  };
  for (const auto& c : cases) EXPECT_EQ(to_errno(c.error), c.expected) << c.error.message();
}

}  // namespace
}  // namespace vorn::fs
