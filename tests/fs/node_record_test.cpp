// A slot's record keeps only what varies between listed nodes: whatever NodeInfo it is given, it
// must give back exactly that, through copies, moves and changes.
#include "fs/node_record.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace vorn::fs {
namespace {

// Attributes as `node_attr` makes them for a listed file or directory.
NodeInfo listed(FileKind kind, std::optional<std::string> version) {
  // Fills every field with edge values: nanoseconds at 999'999'999, a creation time before the
  // epoch and a size of 1 << 40 = 1099511627776. ctime equals mtime, as node_attr produces for
  // listed nodes.
  NodeInfo info;
  info.version = std::move(version);
  info.node_id = 42;
  info.attr.atime = Timestamp{1714558830, 5};
  info.attr.mtime = Timestamp{1714558000, 999'999'999};
  info.attr.ctime = info.attr.mtime;
  info.attr.crtime = Timestamp{-86400, 0};
  info.attr.ino = 77;
  info.attr.size = 1ULL << 40;
  info.attr.blocks = kReportedBlocks;
  info.attr.nlink = kind == FileKind::Directory ? 2 : 1;
  info.attr.blksize = kBlockSize;
  info.attr.perm = kind == FileKind::Directory ? kDirPerm : 0555;
  info.attr.kind = kind;
  return info;
}

// Applies one change to the copy's attributes, so a case can depart from listed in a single field.
NodeInfo with(NodeInfo info, void (*change)(NodeAttr&)) {
  change(info.attr);
  return info;
}

struct RecordCase {
  const char* name;
  NodeInfo info;
};
// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }


class NodeRecordRoundTrip : public ::testing::TestWithParam<RecordCase> {};

// The record must give back the same NodeInfo through every accessor, through copy and move
// construction, and through copy and move assignment.
TEST_P(NodeRecordRoundTrip, GivesBackExactlyWhatItWasMadeFrom) {
  const NodeInfo& info = GetParam().info;
  const NodeRecord record(info);
  EXPECT_EQ(NodeInfo(record), info);
  EXPECT_EQ(record.attr(), info.attr);
  EXPECT_EQ(record.kind(), info.attr.kind);
  EXPECT_EQ(record.node_id(), info.node_id);
  EXPECT_EQ(record.version(), info.version);
  EXPECT_TRUE(record.has_version(info.version));
  EXPECT_FALSE(record.has_version(std::string("other")));

  NodeRecord copy = record;
  NodeRecord moved = std::move(copy);
  // The target starts out holding a 40-character version, so assignment has to replace a long
  // version with the case's own.
  NodeRecord assigned(listed(FileKind::RegularFile, std::string(40, 'o')));
  assigned = moved;
  EXPECT_EQ(NodeInfo(moved), info);
  EXPECT_EQ(NodeInfo(assigned), info);
  assigned = std::move(moved);
  EXPECT_EQ(NodeInfo(assigned), info);
}

// Versions run from absent and empty across the 15/16-length boundary up to 200 characters. The
// with rows make ctime differ from mtime, give a file two links, set a nonzero uid and set blocks
// to something other than kReportedBlocks. all_zero is a default NodeInfo.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeRecordRoundTrip,
    ::testing::Values(
        RecordCase{"listed_file", listed(FileKind::RegularFile, "ver-17")},
        RecordCase{"listed_directory", listed(FileKind::Directory, std::nullopt)},
        RecordCase{"empty_version", listed(FileKind::RegularFile, "")},
        RecordCase{"longest_inline_version", listed(FileKind::RegularFile, std::string(15, 'v'))},
        RecordCase{"version_on_the_heap", listed(FileKind::RegularFile, std::string(16, 'v'))},
        RecordCase{"long_version", listed(FileKind::RegularFile, std::string(200, 'v'))},
        RecordCase{"session_times", with(listed(FileKind::RegularFile, "v"), [](NodeAttr& a) { a.ctime.nsec = 1; })},
        RecordCase{"file_with_two_links", with(listed(FileKind::RegularFile, "v"), [](NodeAttr& a) { a.nlink = 2; })},
        RecordCase{"other_owner", with(listed(FileKind::Directory, "v"), [](NodeAttr& a) { a.uid = 1000; })},
        RecordCase{"blocks_from_size", with(listed(FileKind::RegularFile, "v"), [](NodeAttr& a) { a.blocks = 3; })},
        RecordCase{"all_zero", NodeInfo{}}),
    [](const auto& info) { return std::string(info.param.name); });

// set_attr and set_version replace the old values whole, in either direction between shapes.
// node_id (42) is left as it was.
TEST(NodeRecord, ChangedAttributesAndVersionReplaceTheOldOnesWhole) {
  NodeRecord record(listed(FileKind::RegularFile, std::string(30, 'a')));
  NodeAttr session = record.attr();
  session.size = 5;
  session.ctime = Timestamp{1, 2};  // a shape of its own
  record.set_attr(session);
  record.set_version("short");
  EXPECT_EQ(record.attr(), session);
  EXPECT_EQ(record.version(), "short");

  const NodeAttr usual = listed(FileKind::RegularFile, std::nullopt).attr;
  record.set_attr(usual);
  record.set_version(std::nullopt);
  EXPECT_EQ(record.attr(), usual);
  EXPECT_EQ(record.version(), std::nullopt);
  // An absent version matches only nullopt.
  EXPECT_TRUE(record.has_version(std::nullopt));
  EXPECT_EQ(record.node_id(), 42u);
}

}  // namespace
}  // namespace vorn::fs
