// Local namespace changes through a real mount against names another client changed in a
// directory this mount listed already, before any announcement reached the cache.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"

namespace vorn::fuse::testing {
namespace {

// Lists `dir` through the mount, so its children are in the cache.
void list(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  while (::readdir(d) != nullptr) {
  }
  ::closedir(d);
}

class UnannouncedName : public AdapterMountTest {
 protected:
  // A mount that has listed /d while it held only `old`.
  void mount_with_d_listed() {
    emulator->add_dir("/d");
    emulator->add_file("/d/old", "old");
    mount();
    list(path("d"));
  }
};

struct CreateCase {
  const char* label;
  int flags;
  const char* written;  // at the descriptor's position once open
  int expected_errno;   // of the open
  const char* stored;   // the store's bytes afterwards
};

class OpenWithCreate : public UnannouncedName, public ::testing::WithParamInterface<CreateCase> {};

// Another client made d/f after this mount listed d. An open with O_CREAT opens that file, as
// it would have had the cache heard of it; only O_EXCL refuses it.
TEST_P(OpenWithCreate, OfANameAnotherClientMadeActsOnTheStoresFile) {
  const CreateCase& c = GetParam();
  mount_with_d_listed();
  emulator->add_file("/d/f", "remote");

  errno = 0;
  const int fd = ::open(path("d/f").c_str(), c.flags, 0644);
  const int open_errno = fd < 0 ? errno : 0;
  EXPECT_EQ(open_errno, c.expected_errno) << std::strerror(open_errno);
  if (fd >= 0) {
    const std::string written = c.written;
    EXPECT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()))
        << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/d/f", path("d/f"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, OpenWithCreate,
    ::testing::Values(
        // echo local > f
        CreateCase{"truncating", O_WRONLY | O_CREAT | O_TRUNC, "local", 0, "local"},
        CreateCase{"overwriting_in_place", O_WRONLY | O_CREAT, "RE", 0, "REmote"},
        // echo more >> f
        CreateCase{"appending", O_WRONLY | O_CREAT | O_APPEND, "+more", 0, "remote+more"},
        CreateCase{"read_write", O_RDWR | O_CREAT, "R", 0, "Remote"},
        CreateCase{"exclusive", O_WRONLY | O_CREAT | O_EXCL, "", EEXIST, "remote"},
        CreateCase{"exclusive_truncating", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, "", EEXIST, "remote"}),
    [](const auto& info) { return std::string(info.param.label); });

// A read-only open with O_CREAT reads the other client's bytes.
TEST_F(UnannouncedName, AReadOnlyOpenWithCreateReadsTheStoresFile) {
  mount_with_d_listed();
  emulator->add_file("/d/f", "remote");
  const int fd = ::open(path("d/f").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(fd), "remote");
  ::close(fd);
}

// Another client made d/f a directory: O_CREAT answers what it answers for any directory.
TEST_F(UnannouncedName, AnOpenWithCreateOfADirectoryAnotherClientMadeIsRefusedAsADirectory) {
  mount_with_d_listed();
  emulator->add_dir("/d/f");
  emulator->add_file("/d/f/inner", "kept");
  errno = 0;
  EXPECT_LT(::open(path("d/f").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, EISDIR) << std::strerror(errno);
  EXPECT_EQ(emulator->read_file("/d/f/inner"), "kept");
}

}  // namespace
}  // namespace vorn::fuse::testing
