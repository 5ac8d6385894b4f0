// nfs_attr: every fattr3 field from a NodeAttr, and the time conversions at their edges.
#include "nfs/nfs_attr.hpp"

#include <gtest/gtest.h>

namespace vorn::nfs {
namespace {

using nfs_server::FileType;
using nfs_server::NfsStatus;
using nfs_server::NfsTime;

// Each field gets its own value, so a field copied from the wrong source shows; `blocks` 512
// differs from `size` 5000, which lets the test tell where `used` comes from.
fs::NodeAttr sample(fs::FileKind kind) {
  fs::NodeAttr a;
  a.kind = kind;
  a.ino = 42;
  a.size = 5000;
  a.blocks = 512;
  a.perm = kind == fs::FileKind::Directory ? 0775 : 0777;
  a.nlink = kind == fs::FileKind::Directory ? 2 : 1;
  a.uid = 1001;
  a.gid = 1002;
  a.rdev = 9;
  a.blksize = 4096;
  a.flags = 3;
  a.atime = {1700000001, 11};
  a.mtime = {1700000002, 22};
  a.ctime = {1700000003, 33};
  a.crtime = {1600000000, 44};
  return a;
}

TEST(NfsAttr, CopiesEveryFieldOfADirectoryAndAFile) {
  for (auto [kind, type] : {std::pair{fs::FileKind::Directory, FileType::dir},
                            std::pair{fs::FileKind::RegularFile, FileType::reg}}) {
    const fs::NodeAttr a = sample(kind);
    auto out = nfs_attr(a);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type, type);
    EXPECT_EQ(out->mode, a.perm);  // no type bits
    EXPECT_EQ(out->nlink, a.nlink);
    EXPECT_EQ(out->uid, 1001u);
    EXPECT_EQ(out->gid, 1002u);
    EXPECT_EQ(out->size, 5000u);
    EXPECT_EQ(out->used, 5000u);  // the size again, not the blocks
    // `rdev` is 9 in the sample, yet both device parts are expected to be 0.
    EXPECT_EQ(out->rdev_major, 0u);
    EXPECT_EQ(out->rdev_minor, 0u);
    EXPECT_EQ(out->fsid, 0u);
    EXPECT_EQ(out->fileid, 42u);
    EXPECT_EQ(out->atime, (NfsTime{1700000001, 11}));
    EXPECT_EQ(out->mtime, (NfsTime{1700000002, 22}));
    EXPECT_EQ(out->ctime, (NfsTime{1700000003, 33}));
  }
}

TEST(NfsAttr, RefusesKindsOtherThanDirectoriesAndFiles) {
  // Each of these kinds must give `NfsStatus::io`, not attributes.
  for (auto kind : {fs::FileKind::Symlink, fs::FileKind::NamedPipe, fs::FileKind::Socket, fs::FileKind::CharDevice,
                    fs::FileKind::BlockDevice}) {
    auto out = nfs_attr(sample(kind));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NfsStatus::io);
  }
}

struct TimeCase {
  const char* name;
  fs::Timestamp time;
  NfsTime expected;
};

class NfsAttrTimes : public ::testing::TestWithParam<TimeCase> {};

// All three times are set to one value, so any difference among the outputs points at one
// conversion.
TEST_P(NfsAttrTimes, ConvertTheSameForAllThreeTimes) {
  fs::NodeAttr a = sample(fs::FileKind::RegularFile);
  a.atime = a.mtime = a.ctime = GetParam().time;
  auto out = nfs_attr(a);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->atime, GetParam().expected);
  EXPECT_EQ(out->mtime, GetParam().expected);
  EXPECT_EQ(out->ctime, GetParam().expected);
}

// A negative seconds value gives {0, 0}, nanoseconds included; seconds past 32 bits keep only the
// low 32 bits, so 4294967296 gives 0 and (3 << 32) + 1234 gives 1234, with the nanoseconds
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Times, NfsAttrTimes,
    ::testing::Values(TimeCase{"epoch", {0, 0}, {0, 0}},
                      TimeCase{"just_after_epoch", {0, 1}, {0, 1}},
                      TimeCase{"half_second_before_epoch", {-1, 500000000}, {0, 0}},
                      TimeCase{"long_before_epoch", {-86400 * 365, 7}, {0, 0}},
                      TimeCase{"last_32_bit_second", {4294967295, 999999999}, {4294967295u, 999999999}},
                      TimeCase{"first_second_past_32_bits", {4294967296, 5}, {0, 5}},
                      TimeCase{"far_future_keeps_low_bits", {(std::int64_t{3} << 32) + 1234, 9}, {1234, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::nfs
