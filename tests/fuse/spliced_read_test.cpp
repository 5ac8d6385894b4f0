// Reads through a read-write handle (each one reaches the program) of bytes already in the
// backing file, whose large replies go out spliced from the backing file's pages: their bytes
// and lengths at any offset, around the end of a file that local writes moved, and beside a
// writer of the same range, whose writes a reply carries all or nothing of.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/owned_fd.hpp"
#include "fuse/adapter_mount.hpp"
#include "fuse/session/reply_pipe.hpp"
#include "support/placed_reads.hpp"
#include "support/environment.hpp"

namespace vorn::fuse::testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSmallest = fuse_session::kSmallestSplicedReply;

using vorn::testing::PlacedBuffer;
using vorn::testing::expect_placed_reads;

TEST_F(AdapterMountTest, LocalBytesReadThroughAReadWriteHandleAreTheFileBytes) {
  const std::uint64_t size = 5 * kMiB + 4097;
  emulator->add_generated_file("/big.bin", size, 31);
  auto remote = emulator->read_file("/big.bin");
  ASSERT_TRUE(remote);
  std::string content = *remote;
  mount();

  OwnedFd fd(::open(path("big.bin").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  ASSERT_EQ(vorn::testing::read_from_start(fd.get()), content) << "the first pass downloads the file";

  const std::uint64_t end = content.size();
  expect_placed_reads(fd.get(), content, vorn::testing::reply_edge_reads(end, kSmallest));

  // A local write past the end makes the file longer, with a hole before the written bytes.
  const std::string tail(kSmallest + 3, 'T');
  const std::uint64_t tail_at = end + 1000;
  ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(tail_at)),
            static_cast<ssize_t>(tail.size()));
  content.resize(tail_at, '\0');
  content += tail;
  expect_placed_reads(fd.get(), content,
               {{"over the old end and the hole", end - 10, kMiB, 0},
                {"the written tail up to the new end", tail_at - 1, kMiB, 0},
                {"at the new end", content.size(), kMiB, 0}});

  // A truncation makes it shorter.
  const std::uint64_t cut = 2 * kMiB + 333;
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(cut)), 0) << std::strerror(errno);
  content.resize(cut);
  expect_placed_reads(fd.get(), content,
               {{"crossing the cut", cut - kSmallest - 1, kMiB, 3968},
                {"at the cut", cut, kMiB, 0},
                {"where the old end was", end - 10, kMiB, 0}});
  EXPECT_EQ(::close(fd.release()), 0);
}

// A writer rewrites a range in one request at a time, alternating two fillings, while a reader
// reads the whole range in one request at a time: each read must carry one filling whole. A
// reply spliced from the backing file takes the file's pages by reference, so one sent after
// the session's lock was let go could carry pages of both.
TEST_F(AdapterMountTest, ARepliedRangeIsNeverHalfRewritten) {
  constexpr std::size_t kRange = 512 * 1024;  // one request either way
  constexpr int kWrites = 600;
  emulator->add_file("/shared.bin", std::string(kRange, 'A'));
  mount();

  OwnedFd reader(::open(path("shared.bin").c_str(), O_RDWR | O_CLOEXEC));
  OwnedFd writer(::open(path("shared.bin").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(reader.valid() && writer.valid()) << std::strerror(errno);
  ASSERT_EQ(vorn::testing::read_from_start(reader.get()), std::string(kRange, 'A'));

  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  std::thread writes([&] {
    PlacedBuffer filling(kRange, 0);
    for (int i = 0; i < kWrites; ++i) {
      std::memset(filling.data(), i % 2 == 0 ? 'B' : 'A', kRange);
      if (::pwrite(writer.get(), filling.data(), kRange, 0) != static_cast<ssize_t>(kRange)) ++failed_writes;
    }
    writing = false;
  });

  PlacedBuffer buffer(kRange, 0);
  int reads = 0;
  int failed_reads = 0;
  int mixed = 0;
  while (writing.load() || reads < 100) {
    ++reads;
    if (::pread(reader.get(), buffer.data(), kRange, 0) != static_cast<ssize_t>(kRange)) {
      ++failed_reads;
      continue;
    }
    const std::string got = buffer.text(kRange);
    if (got.find_first_not_of(got[0]) != std::string::npos || (got[0] != 'A' && got[0] != 'B')) ++mixed;
  }
  writes.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads, some carried parts of two writes";

  // The last write wins in the store and in a fresh read.
  const std::string last(kRange, (kWrites - 1) % 2 == 0 ? 'B' : 'A');
  EXPECT_EQ(::close(reader.release()), 0);
  ASSERT_EQ(::close(writer.release()), 0);
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_TRUE(emulator->read_file("/shared.bin") == last);
  EXPECT_TRUE(vorn::testing::read_file(path("shared.bin")) == last);
}

}  // namespace
}  // namespace vorn::fuse::testing
