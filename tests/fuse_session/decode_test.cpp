// Request decoding over byte buffers: one row per opcode the session handles, plus the
// malformed messages it must refuse.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fuse/session/request.hpp"
#include "fuse_session/wire.hpp"

namespace vorn::fuse_session {
namespace {

using abi::Opcode;
using testing::MessageBuilder;

// Looks up the decoded alternative of the `std::variant` body. It throws rather than returning
// null when the decoder picked a different request kind, so a wrong kind fails the calling check
// instead of crashing it.
template <class T>
const T& as(const Request& r) {
  const T* p = std::get_if<T>(&r.body);
  if (p == nullptr) throw std::runtime_error("decoded to another request kind");
  return *p;
}

// Copies exactly `data.size()` bytes, so embedded NULs survive and no terminator is needed.
std::string text_of(std::span<const std::byte> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Every field gets a distinct non-zero value. A check can then tell which fields the decoder
// copied: only those whose bit is set in `valid` should come back as engaged optionals, even
// though the struct carries values for all of them.
abi::SetattrIn setattr_in(uint32_t valid) {
  abi::SetattrIn in{};
  in.valid = valid;
  in.fh = 31;
  in.size = 4096;
  in.lock_owner = 99;
  in.atime = 1000;
  in.atimensec = 11;
  in.mtime = 2000;
  in.mtimensec = 22;
  in.ctime = 3000;
  in.ctimensec = 33;
  in.mode = 0100640;
  in.uid = 5;
  in.gid = 6;
  return in;
}

// `major` is fixed at 7; callers vary only `minor` and the two flag words.
abi::InitIn init_in(uint32_t minor, uint32_t flags, uint32_t flags2) {
  abi::InitIn in{};
  in.major = 7;
  in.minor = minor;
  in.max_readahead = 131072;
  in.flags = flags;
  in.flags2 = flags2;
  return in;
}

// `name` becomes the gtest parameter name, so it must stay a valid identifier of letters, digits
// and underscores.
struct DecodeCase {
  std::string name;
  std::vector<std::byte> message;
  std::function<void(const Request&)> check;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesFields) {
  const DecodeCase& c = GetParam();
  // Every message below is built with the builder's default header, which this test expects to
  // carry unique 7, uid 1000 and pid 4242.
  auto r = decode_request(c.message);
  ASSERT_TRUE(r.has_value()) << "errno " << r.error();
  EXPECT_EQ(r->header.unique, 7u);
  EXPECT_EQ(r->header.uid, 1000u);
  EXPECT_EQ(r->header.pid, 4242u);
  c.check(*r);
}

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;
  // Captures `cases` by reference; the lambda is only used before `cases` is returned.
  auto add = [&](std::string name, std::vector<std::byte> msg,
                 std::function<void(const Request&)> check) {
    cases.push_back({std::move(name), std::move(msg), std::move(check)});
  };

  // The second builder argument is the header node id. For lookup it must come back as `parent`,
  // while the name is the NUL-terminated body.
  add("lookup", MessageBuilder(Opcode::lookup, 5).name("child.txt").build(), [](const Request& r) {
    EXPECT_EQ(as<LookupRequest>(r).parent, 5u);
    EXPECT_EQ(as<LookupRequest>(r).name, "child.txt");
  });
  // `ino` comes from the header node id (12) and `nlookup` from the body (3), so both sources are
  // checked at once.
  add("forget", MessageBuilder(Opcode::forget, 12).raw(abi::ForgetIn{3}).build(),
      [](const Request& r) {
        EXPECT_EQ(as<ForgetRequest>(r).ino, 12u);
        EXPECT_EQ(as<ForgetRequest>(r).nlookup, 3u);
      });
  // The body is a count of 2 followed by two entries. Only the count is checked.
  add("batch_forget",
      MessageBuilder(Opcode::batch_forget).raw(abi::BatchForgetIn{2, 0})
          .raw(abi::ForgetIn{1}).raw(abi::ForgetIn{1}).build(),
      [](const Request& r) { EXPECT_EQ(as<BatchForgetRequest>(r).count, 2u); });
  // The struct carries handle 77 but its flag word is 0. The decoder must go by the flag and leave
  // `fh` empty, not copy whatever value is present.
  add("getattr_without_handle", MessageBuilder(Opcode::getattr, 9).raw(abi::GetattrIn{0, 0, 77}).build(),
      [](const Request& r) {
        EXPECT_EQ(as<GetattrRequest>(r).ino, 9u);
        EXPECT_FALSE(as<GetattrRequest>(r).fh.has_value());
      });
  // Same handle with the flag set, so 77 must now appear.
  add("getattr_with_handle",
      MessageBuilder(Opcode::getattr, 9).raw(abi::GetattrIn{abi::kGetattrFh, 0, 77}).build(),
      [](const Request& r) { EXPECT_EQ(as<GetattrRequest>(r).fh, std::optional<uint64_t>(77)); });
  // The remaining times, mode and owner fields are all non-zero in the struct. They must still
  // stay empty because their bits are not in `valid`.
  add("setattr_size_with_handle_and_lock_owner",
      MessageBuilder(Opcode::setattr, 4)
          .raw(setattr_in(abi::kFattrSize | abi::kFattrFh | abi::kFattrLockOwner)).build(),
      [](const Request& r) {
        const auto& s = as<SetattrRequest>(r);
        EXPECT_EQ(s.ino, 4u);
        EXPECT_EQ(s.size, std::optional<uint64_t>(4096));
        EXPECT_EQ(s.fh, std::optional<uint64_t>(31));
        EXPECT_EQ(s.lock_owner, std::optional<uint64_t>(99));
        EXPECT_FALSE(s.mode || s.uid || s.gid || s.atime || s.mtime || s.ctime);
      });
  // What touch(1) of an existing file sends: both times, both "now".
  add("setattr_touch_now", MessageBuilder(Opcode::setattr).raw(setattr_in(0x1b0)).build(),
      [](const Request& r) {
        // The mask is given as a literal here. The checks require both times to be reported as
        // "now", while size, handle and mode stay empty despite the values the struct holds.
        const auto& s = as<SetattrRequest>(r);
        ASSERT_TRUE(s.atime && s.mtime);
        EXPECT_TRUE(s.atime->now);
        EXPECT_TRUE(s.mtime->now);
        EXPECT_FALSE(s.size || s.fh || s.mode);
      });
  // Given times keep seconds and nanoseconds together, e.g. atime 1000 s and 11 ns. `ctime` is a
  // plain `Timespec` because it has no "now" form.
  add("setattr_given_times",
      MessageBuilder(Opcode::setattr)
          .raw(setattr_in(abi::kFattrAtime | abi::kFattrMtime | abi::kFattrCtime)).build(),
      [](const Request& r) {
        const auto& s = as<SetattrRequest>(r);
        EXPECT_EQ(s.atime, (std::optional<TimeOrNow>(TimeOrNow{false, {1000, 11}})));
        EXPECT_EQ(s.mtime, (std::optional<TimeOrNow>(TimeOrNow{false, {2000, 22}})));
        EXPECT_EQ(s.ctime, (std::optional<Timespec>(Timespec{3000, 33})));
      });
  // `kill_suidgid` is a plain bool taken from its bit, unlike the optional fields beside it.
  add("setattr_mode_owner_group",
      MessageBuilder(Opcode::setattr)
          .raw(setattr_in(abi::kFattrMode | abi::kFattrUid | abi::kFattrGid | abi::kFattrKillSuidgid))
          .build(),
      [](const Request& r) {
        const auto& s = as<SetattrRequest>(r);
        EXPECT_EQ(s.mode, std::optional<uint32_t>(0100640));
        EXPECT_EQ(s.uid, std::optional<uint32_t>(5));
        EXPECT_EQ(s.gid, std::optional<uint32_t>(6));
        EXPECT_TRUE(s.kill_suidgid);
        EXPECT_FALSE(s.size.has_value());
      });
  // The struct comes first and the name follows it. The field order is mode, rdev, umask, then
  // padding.
  add("mknod", MessageBuilder(Opcode::mknod, 3).raw(abi::MknodIn{0100644, 0x801, 022, 0}).name("f").build(),
      [](const Request& r) {
        const auto& m = as<MknodRequest>(r);
        EXPECT_EQ(m.parent, 3u);
        EXPECT_EQ(m.name, "f");
        EXPECT_EQ(m.mode, 0100644u);
        EXPECT_EQ(m.rdev, 0x801u);
        EXPECT_EQ(m.umask, 022u);
      });
  add("mkdir", MessageBuilder(Opcode::mkdir, 3).raw(abi::MkdirIn{0755, 022}).name("d").build(),
      [](const Request& r) {
        const auto& m = as<MkdirRequest>(r);
        EXPECT_EQ(m.name, "d");
        EXPECT_EQ(m.mode, 0755u);
        EXPECT_EQ(m.umask, 022u);
      });
  add("unlink", MessageBuilder(Opcode::unlink, 3).name("gone").build(), [](const Request& r) {
    EXPECT_EQ(as<UnlinkRequest>(r).parent, 3u);
    EXPECT_EQ(as<UnlinkRequest>(r).name, "gone");
  });
  add("rmdir", MessageBuilder(Opcode::rmdir, 3).name("dir").build(),
      [](const Request& r) { EXPECT_EQ(as<RmdirRequest>(r).name, "dir"); });
  // Plain rename carries only the new parent in its struct, then two NUL-terminated names in
  // order. `flags` must come back as 0.
  add("rename", MessageBuilder(Opcode::rename, 3).raw(abi::RenameIn{8}).name("a").name("bb").build(),
      [](const Request& r) {
        const auto& m = as<RenameRequest>(r);
        EXPECT_EQ(m.parent, 3u);
        EXPECT_EQ(m.name, "a");
        EXPECT_EQ(m.newparent, 8u);
        EXPECT_EQ(m.newname, "bb");
        EXPECT_EQ(m.flags, 0u);
      });
  // rename2 decodes to the same `RenameRequest` type, but its struct also carries flags (here 1).
  add("rename2_with_flags",
      MessageBuilder(Opcode::rename2, 3).raw(abi::Rename2In{8, 1, 0}).name("a").name("b").build(),
      [](const Request& r) {
        const auto& m = as<RenameRequest>(r);
        EXPECT_EQ(m.newparent, 8u);
        EXPECT_EQ(m.newname, "b");
        EXPECT_EQ(m.flags, 1u);  // RENAME_NOREPLACE
      });
  add("open", MessageBuilder(Opcode::open, 6).raw(abi::OpenIn{O_RDWR | O_TRUNC, 0}).build(),
      [](const Request& r) {
        EXPECT_EQ(as<OpenRequest>(r).ino, 6u);
        EXPECT_EQ(as<OpenRequest>(r).flags, O_RDWR | O_TRUNC);
      });
  // An offset of 2^33 shows the offset is kept at 64 bits, not truncated to 32. The lock owner 55
  // is kept only because the lock-owner flag is set.
  add("read_with_lock_owner",
      MessageBuilder(Opcode::read, 6)
          .raw(abi::ReadIn{40, uint64_t{1} << 33, 65536, abi::kReadLockOwner, 55, O_RDONLY, 0}).build(),
      [](const Request& r) {
        const auto& m = as<ReadRequest>(r);
        EXPECT_EQ(m.fh, 40u);
        EXPECT_EQ(m.offset, int64_t{1} << 33);
        EXPECT_EQ(m.size, 65536u);
        EXPECT_EQ(m.lock_owner, std::optional<uint64_t>(55));
      });
  // Same lock owner 55 with the flag clear, so it must be dropped.
  add("read_without_lock_owner",
      MessageBuilder(Opcode::read, 6).raw(abi::ReadIn{40, 0, 10, 0, 55, 0, 0}).build(),
      [](const Request& r) { EXPECT_FALSE(as<ReadRequest>(r).lock_owner.has_value()); });
  // The `size` field of 5 matches the five payload bytes. The data is read from the bytes that
  // follow the struct.
  add("write", MessageBuilder(Opcode::write, 6).raw(abi::WriteIn{40, 100, 5, 0, 0, O_WRONLY, 0})
                   .text("hello").build(),
      [](const Request& r) {
        const auto& m = as<WriteRequest>(r);
        EXPECT_EQ(m.fh, 40u);
        EXPECT_EQ(m.offset, 100);
        EXPECT_EQ(text_of(m.data), "hello");
        EXPECT_EQ(m.flags, O_WRONLY);
      });
  // statfs has no body; only the header node id is decoded.
  add("statfs", MessageBuilder(Opcode::statfs, 2).build(),
      [](const Request& r) { EXPECT_EQ(as<StatfsRequest>(r).ino, 2u); });
  // The flush bit in the release flags becomes a bool.
  add("release_with_flush",
      MessageBuilder(Opcode::release, 6).raw(abi::ReleaseIn{40, O_RDONLY, abi::kReleaseFlush, 9}).build(),
      [](const Request& r) {
        EXPECT_EQ(as<ReleaseRequest>(r).fh, 40u);
        EXPECT_TRUE(as<ReleaseRequest>(r).flush);
      });
  add("release_without_flush",
      MessageBuilder(Opcode::release, 6).raw(abi::ReleaseIn{40, O_WRONLY, 0, 0}).build(),
      [](const Request& r) {
        EXPECT_FALSE(as<ReleaseRequest>(r).flush);
        EXPECT_EQ(as<ReleaseRequest>(r).flags, O_WRONLY);
      });
  // The fdatasync bit becomes `datasync`; with the flags at 0, the sync is full.
  add("fsync_datasync",
      MessageBuilder(Opcode::fsync, 6).raw(abi::FsyncIn{40, abi::kFsyncFdatasync, 0}).build(),
      [](const Request& r) { EXPECT_TRUE(as<FsyncRequest>(r).datasync); });
  add("fsync_full", MessageBuilder(Opcode::fsync, 6).raw(abi::FsyncIn{40, 0, 0}).build(),
      [](const Request& r) { EXPECT_FALSE(as<FsyncRequest>(r).datasync); });
  // Unlike read, flush reports its lock owner as a plain value, not an optional.
  add("flush", MessageBuilder(Opcode::flush, 6).raw(abi::FlushIn{40, 0, 0, 123}).build(),
      [](const Request& r) {
        EXPECT_EQ(as<FlushRequest>(r).fh, 40u);
        EXPECT_EQ(as<FlushRequest>(r).lock_owner, 123u);
      });
  {
    // Kernels before 7.36 send the first four words only.
    const abi::InitIn in = init_in(31, abi::cap::kAsyncRead | abi::cap::kMaxPages, 0);
    // Only the first `kInitInShortSize` bytes of `in` are sent, and they must decode without
    // `flags2`.
    add("init_short", MessageBuilder(Opcode::init).raw_prefix(&in, abi::kInitInShortSize).build(),
        [](const Request& r) {
          const auto& m = as<InitRequest>(r);
          EXPECT_EQ(m.minor, 31u);
          EXPECT_EQ(m.max_readahead, 131072u);
          EXPECT_EQ(m.flags, abi::cap::kAsyncRead | abi::cap::kMaxPages);
        });
  }
  // `flags2` is the high 32-bit word of the combined flags. Bit 5 there (1 << 5) appears as
  // `kPassthrough`, and only because `kInitExt` is set in the low word.
  add("init_long_with_flags2",
      MessageBuilder(Opcode::init)
          .raw(init_in(45, static_cast<uint32_t>(abi::cap::kInitExt | abi::cap::kAsyncRead), 1u << 5))
          .build(),
      [](const Request& r) {
        const auto& m = as<InitRequest>(r);
        EXPECT_EQ(m.minor, 45u);
        EXPECT_EQ(m.flags, abi::cap::kInitExt | abi::cap::kAsyncRead | abi::cap::kPassthrough);
      });
  // flags2 means nothing unless INIT_EXT is set.
  add("init_long_flags2_without_init_ext",
      MessageBuilder(Opcode::init).raw(init_in(45, abi::cap::kAsyncRead, 1u << 5)).build(),
      [](const Request& r) { EXPECT_EQ(as<InitRequest>(r).flags, abi::cap::kAsyncRead); });
  // opendir reuses the open struct layout.
  add("opendir", MessageBuilder(Opcode::opendir, 1).raw(abi::OpenIn{O_RDONLY | O_DIRECTORY, 0}).build(),
      [](const Request& r) { EXPECT_EQ(as<OpendirRequest>(r).flags, O_RDONLY | O_DIRECTORY); });
  // readdir reuses the read struct layout: handle 50, offset 3, size 4096.
  add("readdir", MessageBuilder(Opcode::readdir, 1).raw(abi::ReadIn{50, 3, 4096, 0, 0, 0, 0}).build(),
      [](const Request& r) {
        const auto& m = as<ReaddirRequest>(r);
        EXPECT_EQ(m.fh, 50u);
        EXPECT_EQ(m.offset, 3);
        EXPECT_EQ(m.size, 4096u);
      });
  add("releasedir",
      MessageBuilder(Opcode::releasedir, 1).raw(abi::ReleaseIn{50, O_RDONLY, 0, 0}).build(),
      [](const Request& r) { EXPECT_EQ(as<ReleasedirRequest>(r).fh, 50u); });
  add("create",
      MessageBuilder(Opcode::create, 3).raw(abi::CreateIn{O_CREAT | O_WRONLY, 0100600, 077, 0})
          .name("new").build(),
      [](const Request& r) {
        const auto& m = as<CreateRequest>(r);
        EXPECT_EQ(m.name, "new");
        EXPECT_EQ(m.mode, 0100600u);
        EXPECT_EQ(m.umask, 077u);
        EXPECT_EQ(m.flags, O_CREAT | O_WRONLY);
      });
  // The body names the target request (6), which differs from this message's own unique id (7).
  add("interrupt", MessageBuilder(Opcode::interrupt).raw(abi::InterruptIn{6}).build(),
      [](const Request& r) { EXPECT_EQ(as<InterruptRequest>(r).unique, 6u); });
  add("fallocate",
      MessageBuilder(Opcode::fallocate, 6).raw(abi::FallocateIn{40, 10, 20, 1, 0}).build(),
      [](const Request& r) {
        const auto& m = as<FallocateRequest>(r);
        EXPECT_EQ(m.offset, 10);
        EXPECT_EQ(m.length, 20);
        EXPECT_EQ(m.mode, 1);
      });
  // Only the kind is checked; `as` throws if the decoder picked another.
  add("destroy", MessageBuilder(Opcode::destroy).build(),
      [](const Request& r) { (void)as<DestroyRequest>(r); });
  // An opcode the session does not handle still decodes, into a request that carries its raw
  // number, rather than being refused.
  add("symlink_is_unsupported", MessageBuilder(Opcode::symlink, 1).name("target").name("link").build(),
      [](const Request& r) {
        EXPECT_EQ(as<UnsupportedRequest>(r).opcode, static_cast<uint32_t>(Opcode::symlink));
      });
  return cases;
}

// Case names become test names, e.g. `Opcodes/DecodeTest.DecodesFields/lookup`.
INSTANTIATE_TEST_SUITE_P(Opcodes, DecodeTest, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.name; });

struct MalformedCase {
  std::string name;
  std::vector<std::byte> message;
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Every malformed message must be refused with EINVAL, never decoded partially.
TEST_P(MalformedTest, IsRefusedWithEinval) {
  auto r = decode_request(GetParam().message);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EINVAL);
}

std::vector<MalformedCase> malformed_cases() {
  const auto full = MessageBuilder(Opcode::lookup).name("x").build();
  // Cutting the message to 20 bytes must leave the header incomplete.
  std::vector<std::byte> cut_header(full.begin(), full.begin() + 20);
  // A zeroed struct sent one byte short, so only the length is wrong.
  abi::ReadIn read{};
  // Each case breaks one rule. The header length field claims 100 bytes, a name lacks its NUL,
  // rename lacks its second name, write claims 10 data bytes but carries 5, and INIT sends only a
  // two-word struct where four words are the minimum.
  return {
      {"header_cut", cut_header},
      {"length_disagrees_with_header", MessageBuilder(Opcode::lookup).name("x").build_with_len(100)},
      {"name_without_nul", MessageBuilder(Opcode::lookup).text("abc").build()},
      {"second_name_missing", MessageBuilder(Opcode::rename).raw(abi::RenameIn{1}).name("a").build()},
      {"read_struct_cut", MessageBuilder(Opcode::read).raw_prefix(&read, sizeof(read) - 1).build()},
      {"write_data_shorter_than_size",
       MessageBuilder(Opcode::write).raw(abi::WriteIn{1, 0, 10, 0, 0, 0, 0}).text("short").build()},
      {"init_shorter_than_four_words",
       MessageBuilder(Opcode::init).raw(abi::MkdirIn{7, 45}).build()},
  };
}

INSTANTIATE_TEST_SUITE_P(Messages, MalformedTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ExpectsReply, OnlyForgetsInterruptsAndNotifyRepliesGoUnanswered) {
  // Checks every opcode from 1 to 47. Only the four listed ones may go without a reply.
  for (uint32_t op = 1; op <= 47; ++op) {
    const bool silent = op == 2 || op == 36 || op == 41 || op == 42;
    EXPECT_EQ(expects_reply(op), !silent) << "opcode " << op;
  }
}

}  // namespace
}  // namespace vorn::fuse_session
