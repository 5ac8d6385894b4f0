// Directory replies as the adapter fills them, without a kernel: each reply is read back from a
// pipe standing in for the device. The kernel reads an empty reply as the end of the directory.
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fs/fs_state.hpp"
#include "fs/operations.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/session/abi.hpp"
#include "fuse_session/wire.hpp"
#include "support/service_fixture.hpp"

namespace vorn::fuse {
namespace {

using fuse_session::testing::header_of;
using fuse_session::testing::PipeChannel;

struct ReplyRoom {
  const char* label;
  std::int64_t offset;
  std::uint32_t capacity;
  int error;                       // 0: a directory buffer
  std::vector<std::string> names;  // what that buffer carries
  friend void PrintTo(const ReplyRoom& c, std::ostream* out) { *out << c.label; }
};

std::vector<std::string> names_in(const std::vector<std::byte>& message) {
  std::vector<std::string> names;
  std::size_t at = sizeof(fuse_session::abi::OutHeader);
  while (at + fuse_session::abi::kDirentHeaderSize <= message.size()) {
    fuse_session::abi::Dirent dirent{};
    std::memcpy(&dirent, message.data() + at, sizeof dirent);
    names.emplace_back(reinterpret_cast<const char*>(message.data() + at + fuse_session::abi::kDirentHeaderSize),
                       dirent.namelen);
    at += fuse_session::abi::dirent_size(dirent.namelen);
  }
  return names;
}

class ReaddirReplyRoom : public vorn::testing::ServiceFixture, public ::testing::WithParamInterface<ReplyRoom> {};

TEST_P(ReaddirReplyRoom, AnEntryThatDoesNotFitNeverEndsTheListing) {
  const ReplyRoom& c = GetParam();
  emulator->add_file("/a", "1");
  emulator->add_file("/z", "2");
  auto state = fs::make_fs_state(services(), false);
  FuseAdapter adapter(runtime.executor(), state);
  auto fh = runtime.run(fs::opendir(*state, 1));
  ASSERT_TRUE(fh);

  PipeChannel pipe;
  adapter.readdir(fuse_session::RequestContext{.unique = 9},
                  fuse_session::ReaddirRequest{.ino = 1, .fh = *fh, .offset = c.offset, .size = c.capacity},
                  fuse_session::ReplyDirectory(pipe.channel, 9, c.capacity));
  // The reply comes from a task; the limit only keeps a broken test from hanging.
  pollfd readable{.fd = pipe.read_fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "no reply";
  auto reply = pipe.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(header_of(*reply).unique, 9u);
  EXPECT_EQ(header_of(*reply).error, -c.error);
  EXPECT_EQ(names_in(*reply), c.names);
}

// Children a and z sit at offsets 3 and 4; "." and ".." at 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Rooms, ReaddirReplyRoom,
    ::testing::Values(ReplyRoom{"dot_does_not_fit", 0, 16, EIO, {}},
                      ReplyRoom{"child_does_not_fit", 2, fuse_session::abi::dirent_size(1) - 1, EIO, {}},
                      ReplyRoom{"room_for_one_child", 2, fuse_session::abi::dirent_size(1), 0, {"a"}},
                      ReplyRoom{"room_for_the_last_child", 3, fuse_session::abi::dirent_size(1), 0, {"z"}},
                      ReplyRoom{"past_the_last_child_is_the_end", 4, 16, 0, {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse
