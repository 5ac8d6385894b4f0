// Files whose bytes lie past 2^31 and 2^32, and sizes past what a file can have, through a real
// mount. The store keeps large uploaded bodies without their zero blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/tree.hpp"
#include "fuse/adapter_mount.hpp"

namespace vorn::fuse::testing {
namespace {

constexpr std::uint64_t kTwoTo31 = std::uint64_t{1} << 31;
constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;

struct Placed {
  std::uint64_t offset;
  std::string bytes;
};

// The bytes of the store's body that are not zero, by offset: its kept runs, their zero edges
// trimmed.
std::map<std::uint64_t, std::string> stored_runs(const emulator::Node& node) {
  std::map<std::uint64_t, std::string> out;
  const emulator::SparseBytes* sparse = node.body.sparse_bytes();
  if (!sparse) return out;
  for (const auto& [offset, run] : sparse->runs()) {
    const auto first = run.find_first_not_of('\0');
    const auto last = run.find_last_not_of('\0');
    if (first == std::string::npos) continue;
    out[offset + first] = run.substr(first, last - first + 1);
  }
  return out;
}

// The file's remote bytes stay at its start, and writes across 2^31 and 2^32 land where they
// were made: in the file as it shows before the close, and in the body the close uploads (410
// parts).
TEST_F(AdapterMountTest, WritesAcrossTwoToThe31And32ReachTheStoreWhereTheyWereMade) {
  const std::string remote = "remote head\n";
  emulator->add_file("/sparse.bin", remote);
  const std::vector<Placed> writes = {{kTwoTo31 - 2, "ACROSS31"}, {kTwoTo32 - 3, "ACROSS32"}};
  mount();
  const int fd = ::open(path("sparse.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const auto& w : writes) {
    ASSERT_EQ(::pwrite(fd, w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.offset)),
              static_cast<ssize_t>(w.bytes.size()))
        << std::strerror(errno);
  }
  const std::uint64_t size = writes.back().offset + writes.back().bytes.size();
  struct stat meta {};
  ASSERT_EQ(::fstat(fd, &meta), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(meta.st_size), size);
  for (const auto& w : writes) {
    std::string back(w.bytes.size() + 4, 'x');
    ASSERT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(w.offset - 2)),
              static_cast<ssize_t>(std::min<std::uint64_t>(back.size(), size - (w.offset - 2))));
    EXPECT_EQ(back.substr(2, w.bytes.size()), w.bytes);
  }
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_for_handles_released());
  wait_for_spans_closed();

  const auto node = emulator->find("/sparse.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->body.size(), size);
  std::map<std::uint64_t, std::string> expected{{0, remote}};
  for (const auto& w : writes) expected[w.offset] = w.bytes;
  EXPECT_EQ(stored_runs(*node), expected);
}

// Sizes the store may report: every one a file can have is shown as it is; one past the largest
// offset the kernel takes (which it would refuse, leaving the name unusable) as that offset. A body
// past that offset fits no local file: opening it for reading fails as too large.
struct ReportedSize {
  const char* label;
  std::uint64_t store_size;
  std::uint64_t shown_size;
  bool fits_no_file;
  friend void PrintTo(const ReportedSize& c, std::ostream* out) { *out << c.label; }
};

class ReportedSizes : public AdapterMountTest, public ::testing::WithParamInterface<ReportedSize> {};

TEST_P(ReportedSizes, LeaveTheFileShownMovedAndRemoved) {
  emulator->add_generated_file("/d/f", GetParam().store_size, 1);
  mount();
  struct stat meta {};
  ASSERT_EQ(::stat(path("d/f").c_str(), &meta), 0) << std::strerror(errno);
  EXPECT_EQ(static_cast<std::uint64_t>(meta.st_size), GetParam().shown_size);
  if (GetParam().fits_no_file) {
    const int fd = ::open(path("d/f").c_str(), O_RDONLY);
    EXPECT_EQ(fd < 0 ? errno : 0, EFBIG);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(::rename(path("d/f").c_str(), path("d/g").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(emulator->find("/d/f"));
  ASSERT_TRUE(emulator->find("/d/g"));
  EXPECT_EQ(emulator->find("/d/g")->body.size(), GetParam().store_size);
  ASSERT_EQ(::unlink(path("d/g").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(emulator->find("/d/g"));
}

constexpr std::uint64_t kLargestOffset = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Store, ReportedSizes,
    ::testing::Values(ReportedSize{"past_two_to_the_53", (std::uint64_t{1} << 53) + 1,
                                   (std::uint64_t{1} << 53) + 1, false},
                      ReportedSize{"largest_offset", kLargestOffset, kLargestOffset, false},
                      ReportedSize{"two_to_the_63", std::uint64_t{1} << 63, kLargestOffset, true},
                      ReportedSize{"largest_u64", std::numeric_limits<std::uint64_t>::max(), kLargestOffset, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse::testing
