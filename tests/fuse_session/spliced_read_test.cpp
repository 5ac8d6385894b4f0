// Spliced READ replies on a real mount: reads through a direct-I/O handle of a backed file get
// exactly the file's bytes at any offset and size, and every reply large enough for a splice is
// spliced, a misaligned 1 MiB buffer included (the kernel cuts its read into two requests, and
// the larger must still fit the reply pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "fuse/session/reply_pipe.hpp"
#include "support/placed_buffer.hpp"
#include "fuse_session/mount_fixture.hpp"

namespace vorn::fuse_session::testing {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kFileSize = 5 * kMiB + 4097;

std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 4099) % 253);
  return s;
}

using vorn::testing::PlacedBuffer;

struct ReadCase {
  std::string name;
  uint64_t offset;
  size_t size;
  size_t misalign;  // of the reader's buffer within its page
  friend void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
};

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
  const ReadCase cases[] = {
      {"aligned, 1 MiB", 0, kMiB, 0},
      // Two requests per read(): the first of 254 pages less the misalignment.
      {"misaligned buffer, 1 MiB", kMiB, kMiB, 3968},
      {"misaligned buffer, unaligned offset", 2 * kMiB + 100, kMiB, 16},
      {"unaligned offset, aligned buffer", 3 * kMiB + 1, kMiB, 0},
      {"the smallest spliced", 7, kSmallest, 0},
      {"just below the smallest spliced", 7, kSmallest - 1, 0},
      {"crossing the end of the file", kFileSize - kSmallest - 9, kMiB, 5},
      {"at the end of the file", kFileSize, kMiB, 0},
      {"past the end of the file", kFileSize + kMiB, kMiB, 0},
  };
  OwnedFd fd(::open(mounted_->path("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedBuffer buffer(c.size, c.misalign);
    const ssize_t got = ::pread(fd.get(), buffer.data(), c.size, static_cast<off_t>(c.offset));
    const std::string expected = c.offset >= kFileSize ? "" : content_.substr(c.offset, c.size);
    ASSERT_EQ(got, static_cast<ssize_t>(expected.size())) << std::strerror(errno);
    EXPECT_TRUE(buffer.text(expected.size()) == expected) << "the bytes differ from the file's";
  }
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
