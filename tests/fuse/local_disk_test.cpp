// Backing files in a temporary directory on a small disk of the test's own (a tmpfs): what
// programs see through the mount when that directory is full or unusable, and what reaches the
// store.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"

namespace vorn::fuse::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_errno(); }
  int get() const { return fd_; }
  // Closes the descriptor here and gives close(2)'s errno (0 on success).
  int close_errno() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result < 0 ? errno : 0;
  }

 private:
  int fd_;
};

int failure_of(long result) { return result < 0 ? errno : 0; }

// TMPDIR is a tmpfs of 1 MiB mounted for the test; skipped where no tmpfs can be mounted.
class SmallDiskMount : public AdapterMountTest {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char pattern[] = "/tmp/vorn-small-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    disk_ = pattern;
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      const int error = errno;
      ::rmdir(disk_.c_str());
      disk_.clear();
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
    }
    tmpdir_.emplace("TMPDIR", disk_);
  }
  void TearDown() override {
    AdapterMountTest::TearDown();
    tmpdir_.reset();
    if (!disk_.empty()) {
      ::umount2(disk_.c_str(), MNT_DETACH);
      ::rmdir(disk_.c_str());
    }
  }
  // Remounts the disk with other options ("size=16m", "ro"), keeping what it holds.
  void remount_disk(const std::string& options) {
    const unsigned long flags = MS_REMOUNT | (options == "ro" ? MS_RDONLY : 0);
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", flags, options == "ro" ? "" : options.c_str()), 0)
        << std::strerror(errno);
  }

  std::string disk_;
  std::optional<vorn::testing::ScopedEnv> tmpdir_;
};

// ---- a temporary directory that cannot hold files ----

struct UnusableCase {
  const char* label;
  bool missing;  // else read-only
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.label; }

class UnusableTemporaryDirectory : public SmallDiskMount, public ::testing::WithParamInterface<UnusableCase> {
 protected:
  // Makes the temporary directory unusable as the case says, and `repair` undoes it.
  void break_it() {
    if (GetParam().missing) {
      tmpdir_.reset();
      tmpdir_.emplace("TMPDIR", disk_ + "/gone");
    } else {
      remount_disk("ro");
    }
  }
  void repair() {
    if (GetParam().missing) {
      ASSERT_EQ(::mkdir((disk_ + "/gone").c_str(), 0700), 0) << std::strerror(errno);
    } else {
      remount_disk("rw");
    }
  }
};

// Every operation that needs a local file fails with EIO, never with an errno that speaks of
// the caller's file (ENOENT, ESTALE, EROFS), and leaves the store as it was. Once the directory
// is usable again the same file serves and stores its bytes, so nothing of the failures stayed.
TEST_P(UnusableTemporaryDirectory, FailsWhatNeedsALocalFileWithEioAndServesOnceRepaired) {
  const std::string stored = "stored bytes\n";
  emulator->add_file("/f.txt", stored);
  break_it();
  mount();

  std::map<std::string, int> failures;
  {
    Fd fd(::open(path("f.txt").c_str(), O_RDONLY));
    failures["open for reading"] = failure_of(fd.get());
  }
  {
    Fd fd(::open(path("f.txt").c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    char bytes[4];
    failures["read"] = failure_of(::pread(fd.get(), bytes, sizeof bytes, 0));
    failures["write"] = failure_of(::pwrite(fd.get(), "new", 3, 0));
    failures["close of the unwritten handle"] = fd.close_errno();
  }
  {
    Fd fd(::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC));
    failures["truncating open"] = failure_of(fd.get());
  }
  failures["truncate"] = failure_of(::truncate(path("f.txt").c_str(), 2));
  std::string create_report;
  {
    ::testing::internal::CaptureStderr();
    Fd fd(::open(path("made.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    failures["create"] = failure_of(fd.get());
    create_report = ::testing::internal::GetCapturedStderr();
  }
  // Whoever reads the log learns why a creation failed, as for every other operation.
  const std::string directory = GetParam().missing ? disk_ + "/gone" : disk_;
  EXPECT_NE(create_report.find("failed to create backing file " + directory + "/vorn-fuse-"), std::string::npos)
      << create_report;
  const std::map<std::string, int> expected = {
      {"open for reading", EIO}, {"read", EIO},     {"write", EIO},  {"close of the unwritten handle", 0},
      {"truncating open", EIO},  {"truncate", EIO}, {"create", EIO},
  };
  EXPECT_EQ(failures, expected);
  ASSERT_TRUE(wait_for_handles_released());
  wait_for_spans_closed();
  EXPECT_EQ(emulator->read_file("/f.txt"), stored);
  EXPECT_FALSE(emulator->read_file("/made.txt"));

  repair();
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), stored);
  {
    Fd fd(::open(path("f.txt").c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), "more\n", 5), 5) << std::strerror(errno);
    EXPECT_EQ(fd.close_errno(), 0);
  }
  {
    Fd fd(::open(path("made.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    EXPECT_EQ(fd.close_errno(), 0);
  }
  expect_store_and_fresh_read("/f.txt", path("f.txt"), stored + "more\n");
  EXPECT_EQ(emulator->read_file("/made.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableTemporaryDirectory,
                         ::testing::Values(UnusableCase{"missing", true}, UnusableCase{"read_only", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- a full disk ----

// Writes past the room on the disk: the writer learns of it (a short count, then ENOSPC), and
// the store gets exactly the bytes the writes reported as written.
TEST_F(SmallDiskMount, AWriterLearnsTheDiskIsFullAndTheStoreGetsWhatWasWritten) {
  mount();
  Fd fd(::open(path("new.bin").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  std::string chunk(64 * 1024, '\0');
  std::string written;
  int error = 0;
  for (int i = 0; i < 48 && error == 0; ++i) {
    chunk.assign(chunk.size(), static_cast<char>('a' + i % 26));
    const ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
    if (n < 0) error = errno;
    if (n > 0) written += chunk.substr(0, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(error, ENOSPC);
  EXPECT_LT(written.size(), 3 * kMiB);
  EXPECT_EQ(fd.close_errno(), 0);
  expect_store_and_fresh_read("/new.bin", path("new.bin"), written);
}

// A body larger than the disk: a read past what fits fails with ENOSPC, never zeros or a short
// answer, and reads what the store holds once there is room.
TEST_F(SmallDiskMount, AReadOfABodyTheDiskCannotHoldFailsAndSucceedsOnceThereIsRoom) {
  emulator->add_generated_file("/big.bin", 4 * kMiB, 7);
  const auto remote = emulator->read_file("/big.bin");
  ASSERT_TRUE(remote);
  mount();
  Fd fd(::open(path("big.bin").c_str(), O_RDWR));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  std::string bytes(4096, '\0');
  EXPECT_EQ(failure_of(::pread(fd.get(), bytes.data(), bytes.size(), 3 * kMiB)), ENOSPC);
  EXPECT_EQ(failure_of(::open(path("big.bin").c_str(), O_RDONLY)), ENOSPC);

  remount_disk("size=16m");
  ASSERT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 3 * kMiB), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, remote->substr(3 * kMiB, bytes.size()));
  EXPECT_EQ(vorn::testing::read_from_start(fd.get()), *remote);
  EXPECT_EQ(fd.close_errno(), 0);
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(remote_changes(), 0u);
  EXPECT_EQ(vorn::testing::read_file(path("big.bin")), *remote);
}

// A write into a stored file whose body does not fit: its sync and close fail with ENOSPC and
// upload nothing (no holes where the body was). With room again, a sync through a handle still
// open stores the body with the write on top.
TEST_F(SmallDiskMount, ASyncThatCannotCompleteTheBodyFailsAndUploadsNothing) {
  emulator->add_generated_file("/big.bin", 4 * kMiB, 8);
  const std::string old_bytes = *emulator->read_file("/big.bin");
  std::string expected = old_bytes;
  expected.replace(100, 5, "LOCAL");
  mount();
  Fd kept(::open(path("big.bin").c_str(), O_WRONLY));
  ASSERT_GE(kept.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(kept.get(), "LOCAL", 5, 100), 5) << std::strerror(errno);
  EXPECT_EQ(failure_of(::fsync(kept.get())), ENOSPC);
  {
    Fd closed(::open(path("big.bin").c_str(), O_WRONLY));
    ASSERT_GE(closed.get(), 0) << std::strerror(errno);
    EXPECT_EQ(closed.close_errno(), ENOSPC);
  }
  ASSERT_TRUE(wait_for_open_handles(1));
  EXPECT_EQ(remote_changes(), 0u);
  EXPECT_EQ(emulator->read_file("/big.bin"), old_bytes);

  remount_disk("size=16m");
  EXPECT_EQ(failure_of(::fsync(kept.get())), 0);
  EXPECT_EQ(emulator->read_file("/big.bin"), expected);
  EXPECT_EQ(kept.close_errno(), 0);
  expect_store_and_fresh_read("/big.bin", path("big.bin"), expected);
}

// Lengths and truncations cost no room on the disk: a file grown far past it, and a truncating
// open of a body that would not fit, store what they should.
TEST_F(SmallDiskMount, TruncationsPastTheRoomOnTheDiskStoreTheirBytes) {
  emulator->add_generated_file("/big.bin", 4 * kMiB, 9);
  mount();
  {
    Fd fd(::open(path("grown.bin").c_str(), O_CREAT | O_RDWR, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd.get(), 8 * kMiB), 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd.get(), "END", 3, 8 * kMiB), 3) << std::strerror(errno);
    EXPECT_EQ(fd.close_errno(), 0);
  }
  {
    Fd fd(::open(path("big.bin").c_str(), O_WRONLY | O_TRUNC));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), "short", 5), 5) << std::strerror(errno);
    EXPECT_EQ(fd.close_errno(), 0);
  }
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(emulator->read_file("/grown.bin"), std::string(8 * kMiB, '\0') + "END");
  expect_store_and_fresh_read("/big.bin", path("big.bin"), "short");
}

}  // namespace
}  // namespace vorn::fuse::testing
