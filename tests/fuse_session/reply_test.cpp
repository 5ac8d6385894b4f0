// Replies as bytes on the device: each reply kind's encoding, the one-answer rule, EIO for a
// dropped reply, silence after the session ended, and directory packing at the buffer's edge.
#include <sys/stat.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fuse/session/codec.hpp"
#include "fuse/session/reply.hpp"
#include "fuse_session/wire.hpp"

namespace vorn::fuse_session {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::header_of;
using testing::PipeChannel;

// Every byte of this value differs from the others, so a byte-order or truncation mistake in the
// header's unique field shows.
constexpr uint64_t kUnique = 0x1122334455667788ull;

// Each field gets a distinct value, so a value written to the wrong slot shows; kind directory
// with perm 0755 is expected to encode as S_IFDIR | 0755.
Attr sample_attr() {
  Attr a;
  a.ino = 42;
  a.size = 12345;
  a.blocks = 25;
  a.atime = {1700000000, 1};
  a.mtime = {1700000001, 2};
  a.ctime = {1700000002, 3};
  a.kind = FileKind::directory;
  a.perm = 0755;
  a.nlink = 2;
  a.uid = 7;
  a.gid = 8;
  a.blksize = 4096;
  return a;
}

// answer drives one reply on the channel; error and body_size are the header values it must
// produce; check, when set, inspects the body.
struct ReplyCase {
  std::string name;
  std::function<void(const std::shared_ptr<Channel>&)> answer;
  int32_t error;
  size_t body_size;
  std::function<void(const std::vector<std::byte>&)> check;
};

class ReplyEncodingTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyEncodingTest, WritesOneMessage) {
  const ReplyCase& c = GetParam();
  PipeChannel pipe;
  c.answer(pipe.channel);
  auto msg = pipe.next();
  ASSERT_TRUE(msg.has_value());
  const abi::OutHeader h = header_of(*msg);
  EXPECT_EQ(h.unique, kUnique);
  EXPECT_EQ(h.error, c.error);
  // The length counts the 16-byte header plus the body, and error carries the negated errno.
  EXPECT_EQ(h.len, sizeof(abi::OutHeader) + c.body_size);
  if (c.check) c.check(*msg);
  // A reply writes exactly one message; anything after it is a second answer.
  EXPECT_FALSE(pipe.next().has_value()) << "a reply answers once";
}

std::vector<ReplyCase> reply_cases() {
  return {
      {"error", [](auto ch) { ReplyEntry(ch, kUnique).error(ENOENT); }, -ENOENT, 0, nullptr},
      {"non_positive_error_becomes_eio", [](auto ch) { ReplyEmpty(ch, kUnique).error(0); }, -EIO,
       0, nullptr},
      {"dropped_reply_answers_eio", [](auto ch) { ReplyData r(ch, kUnique); }, -EIO, 0, nullptr},
      {"moved_from_reply_stays_silent",
       [](auto ch) {
         // A moved-from reply must not answer on destruction; only b's EACCES may reach the pipe.
         ReplyAttr a(ch, kUnique);
         ReplyAttr b(std::move(a));
         b.error(EACCES);
       },
       -EACCES, 0, nullptr},
      {"empty", [](auto ch) { ReplyEmpty(ch, kUnique).ok(); }, 0, 0, nullptr},
      {"entry",
       [](auto ch) {
         // Durations split into seconds and nanoseconds: 100ms gives 0 s and 100000000 ns, 1500ms
         // gives 1 s and 500000000 ns, as the checks below expect.
         ReplyEntry(ch, kUnique).entry(Entry{42, 0, sample_attr(), 100ms, 1500ms});
       },
       0, sizeof(abi::EntryOut),
       [](const auto& msg) {
         const auto e = body_of<abi::EntryOut>(msg);
         EXPECT_EQ(e.nodeid, 42u);
         EXPECT_EQ(e.generation, 0u);
         EXPECT_EQ(e.entry_valid, 0u);
         EXPECT_EQ(e.entry_valid_nsec, 100000000u);
         EXPECT_EQ(e.attr_valid, 1u);
         EXPECT_EQ(e.attr_valid_nsec, 500000000u);
         // The mode joins the file type taken from kind with the permission bits.
         EXPECT_EQ(e.attr.mode, static_cast<uint32_t>(S_IFDIR | 0755));
         EXPECT_EQ(e.attr.size, 12345u);
         EXPECT_EQ(e.attr.mtime, 1700000001u);
         EXPECT_EQ(e.attr.mtimensec, 2u);
         EXPECT_EQ(e.attr.nlink, 2u);
         EXPECT_EQ(e.attr.uid, 7u);
         EXPECT_EQ(e.attr.blksize, 4096u);
       }},
      {"attr",
       [](auto ch) {
         Attr a = sample_attr();
         a.kind = FileKind::regular_file;
         a.perm = 0104644;  // only the permission bits count, the type comes from kind
         ReplyAttr(ch, kUnique).attr(a, 100ms);
       },
       0, sizeof(abi::AttrOut),
       [](const auto& msg) {
         const auto a = body_of<abi::AttrOut>(msg);
         EXPECT_EQ(a.attr_valid, 0u);
         EXPECT_EQ(a.attr_valid_nsec, 100000000u);
         EXPECT_EQ(a.attr.ino, 42u);
         // 0104644 & 07777 = 04644: the set-user-ID bit stays, the type bits in perm are dropped
         // and S_IFREG comes from kind.
         EXPECT_EQ(a.attr.mode, static_cast<uint32_t>(S_IFREG | 04644));
       }},
      {"open_direct_io", [](auto ch) { ReplyOpen(ch, kUnique).direct_io(9); }, 0,
       sizeof(abi::OpenOut),
       [](const auto& msg) {
         const auto o = body_of<abi::OpenOut>(msg);
         EXPECT_EQ(o.fh, 9u);
         // direct_io sets only the direct-I/O open flag and carries no backing id.
         EXPECT_EQ(o.open_flags, abi::kFopenDirectIo);
         EXPECT_EQ(o.backing_id, 0);
       }},
      {"open_with_flags", [](auto ch) { ReplyOpen(ch, kUnique).opened(3, 0); }, 0,
       sizeof(abi::OpenOut),
       [](const auto& msg) { EXPECT_EQ(body_of<abi::OpenOut>(msg).open_flags, 0u); }},
      {"data",
       [](auto ch) {
         const std::string s = "0123456789";
         ReplyData(ch, kUnique).data(std::as_bytes(std::span(s)));
       },
       0, 10,
       [](const auto& msg) {
         // The body starts right after the 16-byte header.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.data()) + 16, 10), "0123456789");
       }},
      {"data_empty_at_end_of_file", [](auto ch) { ReplyData(ch, kUnique).data({}); }, 0, 0, nullptr},
      {"written", [](auto ch) { ReplyWrite(ch, kUnique).written(4096); }, 0, sizeof(abi::WriteOut),
       [](const auto& msg) { EXPECT_EQ(body_of<abi::WriteOut>(msg).size, 4096u); }},
      {"statfs",
       [](auto ch) {
         // Field order as the checks show: blocks, bfree, bavail, files, ffree, bsize, namelen,
         // frsize.
         ReplyStatfs(ch, kUnique).statfs({100000000, 99, 98, 97, 96, 131072, 1024, 4096});
       },
       0, sizeof(abi::StatfsOut),
       [](const auto& msg) {
         const auto s = body_of<abi::StatfsOut>(msg).st;
         EXPECT_EQ(s.blocks, 100000000u);
         EXPECT_EQ(s.bfree, 99u);
         EXPECT_EQ(s.bavail, 98u);
         EXPECT_EQ(s.files, 97u);
         EXPECT_EQ(s.ffree, 96u);
         EXPECT_EQ(s.bsize, 131072u);
         EXPECT_EQ(s.namelen, 1024u);
         EXPECT_EQ(s.frsize, 4096u);
       }},
      {"created_then_opened",
       [](auto ch) {
         Attr a = sample_attr();
         a.kind = FileKind::regular_file;
         // A create reply carries an EntryOut followed by an OpenOut, which is why the OpenOut is
         // read at offset sizeof(abi::EntryOut).
         ReplyCreate(ch, kUnique).opening(Entry{42, 0, a, 100ms, 100ms}).direct_io(17);
       },
       0, sizeof(abi::EntryOut) + sizeof(abi::OpenOut),
       [](const auto& msg) {
         EXPECT_EQ(body_of<abi::EntryOut>(msg).nodeid, 42u);
         const auto o = body_of<abi::OpenOut>(msg, sizeof(abi::EntryOut));
         EXPECT_EQ(o.fh, 17u);
         EXPECT_EQ(o.open_flags, abi::kFopenDirectIo);
       }},
      {"created_then_refused_carries_no_entry",
       [](auto ch) { ReplyCreate(ch, kUnique).opening(Entry{42, 0, sample_attr(), 100ms, 100ms}).error(EBUSY); },
       -EBUSY, 0, nullptr},
  };
}

// Each instance is named after its case, so a failure names the reply kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ReplyEncodingTest, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return info.param.name; });

// After ok() the reply is no longer pending; a later error() and the destructor both stay silent,
// so exactly one message is written.
TEST(ReplyOnce, SecondAnswerAndDropAfterAnswerWriteNothing) {
  PipeChannel pipe;
  {
    ReplyEmpty r(pipe.channel, kUnique);
    r.ok();
    EXPECT_FALSE(r.pending());
    r.error(EIO);
  }
  ASSERT_TRUE(pipe.next().has_value());
  EXPECT_FALSE(pipe.next().has_value());
}

TEST(ReplyOnce, MoveAssignmentOverAPendingReplyAnswersItEio) {
  PipeChannel pipe;
  ReplyEmpty a(pipe.channel, 1);
  ReplyEmpty b(pipe.channel, 2);
  // Assigning over a pending reply first answers its request (unique 1) with -EIO, then takes over
  // b's request (unique 2), which a.ok() answers.
  a = std::move(b);
  auto first = pipe.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(header_of(*first).unique, 1u);
  EXPECT_EQ(header_of(*first).error, -EIO);
  a.ok();
  auto second = pipe.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(header_of(*second).unique, 2u);
  EXPECT_EQ(header_of(*second).error, 0);
}

TEST(ReplyAfterEnd, WritesNothingWhetherAnsweredOrDropped) {
  PipeChannel pipe;
  ReplyData answered(pipe.channel, 1);
  // Optional so that reset() destroys the reply at a chosen moment, after end().
  std::optional<ReplyData> dropped(ReplyData(pipe.channel, 2));
  // Once the connection has ended, neither an explicit answer nor the EIO from a drop reaches the
  // pipe.
  pipe.connection->end();
  answered.data({});
  dropped.reset();
  EXPECT_FALSE(pipe.next().has_value());
}

struct DirentCase {
  std::string name;
  size_t capacity;
  std::vector<std::string> names;
  size_t expected_fitting;
};

class DirentPackingTest : public ::testing::TestWithParam<DirentCase> {};

TEST_P(DirentPackingTest, PacksUntilTheNextEntryDoesNotFit) {
  const DirentCase& c = GetParam();
  DirentBuffer buf(c.capacity);
  size_t added = 0;
  for (const std::string& n : c.names) {
    // ino 100 + i, offset i + 1 and alternating kinds let the walk below check each record against
    // its position; add returns false once the next record would go past the capacity, and packing
    // stops there.
    if (!buf.add(100 + added, static_cast<int64_t>(added + 1),
                 added % 2 ? FileKind::directory : FileKind::regular_file, n)) {
      break;
    }
    ++added;
  }
  EXPECT_EQ(added, c.expected_fitting);
  EXPECT_LE(buf.size(), c.capacity);

  // Walk the packed bytes as the kernel does.
  size_t at = 0;
  for (size_t i = 0; i < added; ++i) {
    // The record header is 24 bytes (ino, off, namelen, type), and the name follows at at + 24.
    abi::Dirent d{};
    ASSERT_LE(at + sizeof(d), buf.size());
    std::memcpy(&d, buf.bytes().data() + at, sizeof(d));
    EXPECT_EQ(d.ino, 100 + i);
    EXPECT_EQ(d.off, i + 1);
    EXPECT_EQ(d.type, i % 2 ? static_cast<uint32_t>(DT_DIR) : static_cast<uint32_t>(DT_REG));
    ASSERT_EQ(d.namelen, c.names[i].size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.bytes().data()) + at + 24, d.namelen),
              c.names[i]);
    // Records are padded to 8 bytes: "." gives 24 + 1 = 25, rounded to 32; "abcdefghi" gives 33,
    // rounded to 40.
    const size_t rec = abi::dirent_size(d.namelen);
    EXPECT_EQ(rec % 8, 0u);
    for (size_t p = at + 24 + d.namelen; p < at + rec; ++p) {
      EXPECT_EQ(buf.bytes()[p], std::byte{0}) << "padding must be zero";
    }
    at += rec;
  }
  // The packed bytes end exactly after the last record, with nothing trailing.
  EXPECT_EQ(at, buf.size());
}

// Traces: "a" takes 32 and the 17-character name 24 + 17 = 41 → 48, so 32 + 48 = 80 > 72 stops
// there even though "b" (32) would fit; 255 n's take 24 + 255 = 279 → 280, which fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DirentPackingTest,
    ::testing::Values(
        // "." and ".." take 32 bytes each; "abcdefgh" takes exactly 32, "abcdefghi" 40.
        DirentCase{"exact_fit", 32 + 32 + 32, {".", "..", "abcdefgh"}, 3},
        DirentCase{"one_byte_short", 32 + 32 + 32 - 1, {".", "..", "abcdefgh"}, 2},
        DirentCase{"name_past_alignment_needs_next_slot", 40 + 39, {"abcdefghi", "abcdefghi"}, 1},
        DirentCase{"stops_at_first_misfit_even_if_later_fits", 32 + 40, {"a", "abcdefghijklmnopq", "b"}, 1},
        DirentCase{"nothing_fits", 31, {"a"}, 0},
        DirentCase{"long_name", 24 + 255 + 1, {std::string(255, 'n')}, 1}),
    [](const auto& info) { return info.param.name; });

// With capacity 64, "." and ".." (32 bytes each) fill the buffer, so "x" is refused and the reply
// is 16 + 64 bytes; a reply with no entries is the header alone (16 bytes), which ends the
// listing.
TEST(DirectoryReply, SendsPackedEntriesAndEmptyMeansEnd) {
  PipeChannel pipe;
  {
    ReplyDirectory r(pipe.channel, kUnique, 64);
    EXPECT_TRUE(r.add(1, 1, FileKind::directory, "."));
    EXPECT_TRUE(r.add(1, 2, FileKind::directory, ".."));
    EXPECT_FALSE(r.add(5, 3, FileKind::regular_file, "x"));
    r.ok();
  }
  {
    ReplyDirectory r(pipe.channel, kUnique, 64);
    r.ok();
  }
  auto full = pipe.next();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(header_of(*full).len, 16u + 64u);
  auto end = pipe.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(header_of(*end).len, 16u);
  EXPECT_EQ(header_of(*end).error, 0);
}

}  // namespace
}  // namespace vorn::fuse_session
