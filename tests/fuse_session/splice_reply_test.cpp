// READ replies spliced from a file through the channel's reply pipe, over a pipe standing in for
// the device: the message carries exactly the file's bytes, a reply that cannot be spliced is
// refused before anything reaches the device (so the caller can write it instead), and whatever
// went wrong, the reply pipe is empty for the next reply.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "fuse/session/init.hpp"
#include "fuse/session/reply.hpp"
#include "fuse/session/reply_pipe.hpp"
#include "fuse_session/wire.hpp"

namespace vorn::fuse_session {
namespace {

using testing::header_of;
using testing::PipeChannel;

constexpr uint32_t kPage = kPageSize;
constexpr uint64_t kFileSize = 300 * kPage + 123;

// A file of kFileSize bytes that differ from one position to the next, so a misplaced byte shows.
struct PatternedFile {
  OwnedFd fd{::memfd_create("spliced", MFD_CLOEXEC)};
  std::string content;

  PatternedFile() {
    for (uint64_t i = 0; i < kFileSize; ++i) content.push_back(static_cast<char>((i * 7 + i / 4093) % 251));
    if (!fd.valid() || ::pwrite(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(kFileSize)) {
      std::abort();
    }
  }
};

std::string body_text(const std::vector<std::byte>& msg) {
  return std::string(reinterpret_cast<const char*>(msg.data()) + sizeof(abi::OutHeader),
                     msg.size() - sizeof(abi::OutHeader));
}

// The reply `unique` carries exactly `count` bytes of `file` from `offset`, and nothing follows.
void expect_reply(PipeChannel& device, uint64_t unique, const PatternedFile& file, uint64_t offset, uint32_t count) {
  auto msg = device.next();
  ASSERT_TRUE(msg.has_value()) << "nothing reached the device";
  const abi::OutHeader h = header_of(*msg);
  EXPECT_EQ(h.unique, unique);
  EXPECT_EQ(h.error, 0);
  ASSERT_EQ(h.len, sizeof(abi::OutHeader) + count);
  EXPECT_TRUE(body_text(*msg) == file.content.substr(offset, count)) << "the bytes differ from the file's";
  EXPECT_FALSE(device.next().has_value()) << "more than one message";
}

// A refused reply left nothing on the device and is still the caller's to answer: its own
// answer then goes out.
void expect_refused_and_answerable(PipeChannel& device, ReplyData& reply) {
  EXPECT_TRUE(reply.pending()) << "a refused reply is the caller's to answer";
  EXPECT_FALSE(device.next().has_value()) << "a refused reply wrote to the device";
  reply.error(EIO);
  ASSERT_TRUE(device.next().has_value());
}

// A reply after whatever happened before on the channel: it must be spliced and be right, which
// it is only when the reply pipe was left empty.
void expect_next_reply_spliced_right(PipeChannel& device, const PatternedFile& file) {
  ReplyData next(device.channel, 99);
  ASSERT_TRUE(next.splice(file.fd.get(), 5 * kPage + 1, kSmallestSplicedReply + 3));
  expect_reply(device, 99, file, 5 * kPage + 1, kSmallestSplicedReply + 3);
}

enum class Source { file, write_only, directory };

struct SpliceCase {
  std::string name;
  Source source;
  uint64_t offset;
  uint32_t count;
  bool sent;
  friend void PrintTo(const SpliceCase& c, std::ostream* out) { *out << c.name; }
};

class SplicedReply : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SplicedReply, CarriesTheFileBytesOrIsRefusedWithNothingSent) {
  const SpliceCase& c = GetParam();
  PatternedFile file;
  PipeChannel device(ReplyPipe::open());
  ASSERT_NE(device.channel->reply_pipe(), nullptr);
  OwnedFd other;
  int fd = file.fd.get();
  if (c.source == Source::write_only) {
    other.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC));
    fd = other.get();
  } else if (c.source == Source::directory) {
    other.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd = other.get();
  }
  ASSERT_GE(fd, 0);

  ReplyData reply(device.channel, 7);
  EXPECT_EQ(reply.splice(fd, c.offset, c.count), c.sent);
  if (c.sent) {
    EXPECT_FALSE(reply.pending());
    expect_reply(device, 7, file, c.offset, c.count);
  } else {
    expect_refused_and_answerable(device, reply);
  }
  expect_next_reply_spliced_right(device, file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplicedReply,
    ::testing::Values(
        SpliceCase{"smallest_spliced_aligned", Source::file, 0, kSmallestSplicedReply, true},
        SpliceCase{"just_below_the_smallest", Source::file, 0, kSmallestSplicedReply - 1, false},
        SpliceCase{"unaligned_start_and_end", Source::file, 3 * kPage + 17, kSmallestSplicedReply + 1001, true},
        SpliceCase{"up_to_the_end_of_the_file", Source::file, kFileSize - (kSmallestSplicedReply + 5),
                   kSmallestSplicedReply + 5, true},
        // A full request at an unaligned offset touches one page more than it holds: with the
        // header that is every slot of the pipe.
        SpliceCase{"every_slot", Source::file, 100, kMaxRequestPages * kPage, true},
        SpliceCase{"one_slot_too_many", Source::file, 100, (kMaxRequestPages + 1) * kPage, false},
        // The file ends before `count` bytes: the header and some bytes are in the pipe already.
        SpliceCase{"more_than_the_file_holds", Source::file, kFileSize - kSmallestSplicedReply,
                   kSmallestSplicedReply + 1, false},
        SpliceCase{"past_the_end_of_the_file", Source::file, kFileSize + kPage, kSmallestSplicedReply, false},
        // The header is in the pipe when the file refuses.
        SpliceCase{"descriptor_not_open_for_reading", Source::write_only, 0, kSmallestSplicedReply, false},
        SpliceCase{"descriptor_that_cannot_splice", Source::directory, 0, kSmallestSplicedReply, false}),
    [](const auto& info) { return info.param.name; });

TEST(SplicedReplyFallback, AChannelWithoutAPipeRefusesEveryReply) {
  PatternedFile file;
  PipeChannel device;
  ASSERT_EQ(device.channel->reply_pipe(), nullptr);
  ReplyData reply(device.channel, 7);
  EXPECT_FALSE(reply.splice(file.fd.get(), 0, kSmallestSplicedReply));
  EXPECT_FALSE(device.next().has_value());
  reply.data(std::as_bytes(std::span(file.content.data(), 10)));
  auto msg = device.next();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(body_text(*msg), file.content.substr(0, 10));
}

TEST(SplicedReplyFallback, AReplyWhileAnotherHoldsThePipeIsRefusedAndTheNextIsSpliced) {
  PatternedFile file;
  PipeChannel device(ReplyPipe::open());
  {
    auto held = device.channel->reply_pipe()->try_hold();
    ASSERT_TRUE(held.has_value());
    ReplyData reply(device.channel, 7);
    EXPECT_FALSE(reply.splice(file.fd.get(), 0, kSmallestSplicedReply)) << "it must not wait for the pipe";
    expect_refused_and_answerable(device, reply);
  }
  expect_next_reply_spliced_right(device, file);
}

// The device refuses the message (here: it is full) after the header and the file's pages are in
// the pipe: the reply is refused, and the pipe is emptied for the next.
TEST(SplicedReplyFallback, ADeviceThatRefusesTheMessageLeavesThePipeEmpty) {
  PatternedFile file;
  PipeChannel device(ReplyPipe::open());
  const std::string page(kPage, 'x');
  const int device_fd = device.connection->fd();
  size_t filled = 0;
  while (::write(device_fd, page.data(), page.size()) > 0) filled += page.size();
  ASSERT_EQ(errno, EAGAIN);

  ReplyData reply(device.channel, 7);
  EXPECT_FALSE(reply.splice(file.fd.get(), 0, kSmallestSplicedReply));
  std::string drained(filled, '\0');
  ASSERT_EQ(::read(device.read_fd, drained.data(), drained.size()), static_cast<ssize_t>(filled));
  EXPECT_EQ(drained, std::string(filled, 'x')) << "part of the reply reached the device";
  expect_refused_and_answerable(device, reply);
  expect_next_reply_spliced_right(device, file);
}

TEST(SplicedReplyAfterEnd, CountsAsAnsweredAndWritesNothing) {
  PatternedFile file;
  PipeChannel device(ReplyPipe::open());
  device.connection->end();
  ReplyData reply(device.channel, 7);
  EXPECT_TRUE(reply.splice(file.fd.get(), 0, kSmallestSplicedReply));
  EXPECT_FALSE(reply.pending());
  EXPECT_FALSE(device.next().has_value());
}

}  // namespace
}  // namespace vorn::fuse_session
