// Spliced READ replies on a real mount: reads through a direct-I/O handle of a backed file get
// exactly the file's bytes at any offset and size, and every reply large enough for a splice is
// spliced, a misaligned 1 MiB buffer included (the kernel cuts its read into two requests, and
// the larger must still fit the reply pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuse/session/reply_pipe.hpp"
#include "support/placed_reads.hpp"
#include "fuse_session/mount_fixture.hpp"

namespace vorn::fuse_session::testing {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kFileSize = 5 * kMiB + 4097;

std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 4099) % 253);
  return s;
}

using vorn::testing::PlacedBuffer;


class SplicedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MOUNT();
    content_ = patterned(kFileSize);
    const std::string native = data_.path() + "/native.bin";
    OwnedFd fd(::open(native.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), content_.data(), content_.size(), 0), static_cast<ssize_t>(content_.size()));
    fs_ = std::make_shared<MemoryFs>();  // passthrough off: backed files open with direct I/O
    fs_->add_backed_file("f", native);
    mounted_.emplace(fs_);
    ASSERT_TRUE(mounted_->ok()) << mounted_->mount_error();
  }

  TempDir data_;
  std::string content_;
  std::shared_ptr<MemoryFs> fs_;
  std::optional<Mounted> mounted_;
};

TEST_F(SplicedReadTest, LargeRepliesAreSplicedAndCarryTheFileBytes) {
  const size_t kSmallest = kSmallestSplicedReply;
  OwnedFd fd(::open(mounted_->path("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  vorn::testing::expect_placed_reads(fd.get(), content_, vorn::testing::reply_edge_reads(kFileSize, kSmallest));
  // The whole file, read as a program with a 1 MiB heap buffer would.
  PlacedBuffer buffer(kMiB, 3968);
  std::string whole;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), kMiB);
    ASSERT_GE(got, 0) << std::strerror(errno);
    if (got == 0) break;
    whole += buffer.text(static_cast<size_t>(got));
  }
  EXPECT_TRUE(whole == content_);

  EXPECT_GT(fs_->spliced_reads(), 0u);
  EXPECT_EQ(fs_->large_reads_written(), 0u) << "a reply large enough to splice did not fit the pipe";
}

}  // namespace
}  // namespace vorn::fuse_session::testing
