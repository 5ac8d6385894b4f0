// Names up to the mount's limit (the name length that statfs reports) behave like any other on a
// real mount, and the store holds what the mount shows at each step; a longer name is refused
// before anything reaches the store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "e2e/mount_fixture.hpp"
#include "support/environment.hpp"

namespace vorn::e2e {
namespace {

using emulator::RouteKind;

constexpr std::size_t kLongestName = 1'024;

// A name of `bytes` bytes, unlike any other of this test.
std::string name_of(std::size_t bytes, char fill) { return std::string(bytes, fill); }

class LongNamesTest : public MountedProgramTest {
 protected:
  void seed_store() override {
    emu->add_file("/plain.txt", "plain\n");
    emu->add_dir("/plain_dir");
  }

  // Requests that change the store or could carry a new name to it.
  std::uint64_t changing_requests() const {
    return emu->request_count(RouteKind::graphql) + emu->request_count(RouteKind::start_upload) +
           emu->request_count(RouteKind::end_upload) + emu->request_count(RouteKind::get_subtree);
  }
};

TEST_F(LongNamesTest, StatfsAdvertisesTheLimit) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.f_namemax, kLongestName);
}

struct LongName {
  const char* label;
  std::size_t bytes;
  bool directory;
};

class LongNameLifeTest : public LongNamesTest, public ::testing::WithParamInterface<LongName> {};

// Created, listed, read, moved away and back, removed: the mount and the store agree each time.
TEST_P(LongNameLifeTest, LivesLikeAnyOtherName) {
  const LongName& c = GetParam();
  const std::string name = name_of(c.bytes, c.directory ? 'd' : 'f');
  const std::string store_path = "/" + name;
  const std::string at = path(name);
  const std::string moved = path("moved");
  struct stat st {};

  if (c.directory) {
    ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_TRUE(emu->find(store_path));
    EXPECT_EQ(emu->find(store_path)->kind, emulator::NodeKind::dir);
    const std::string inner = at + "/inner.txt";
    const int fd = ::open(inner.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "in\n", 3), 3);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(emu->read_file(store_path + "/inner.txt"), "in\n");
  } else {
    const int fd = ::open(at.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "long\n", 5), 5);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(emu->read_file(store_path), "long\n");
  }

  // Listed and read: a fresh listing of the directory, then the name itself.
  EXPECT_EQ(names_in(mnt).count(name), 1u);
  ASSERT_EQ(::stat(at.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(S_ISDIR(st.st_mode), c.directory);
  if (c.directory) {
    EXPECT_EQ(names_in(at), (std::set<std::string>{".", "..", "inner.txt"}));
    EXPECT_EQ(testing::read_file(at + "/inner.txt"), "in\n");
  } else {
    EXPECT_EQ(testing::read_file(at), "long\n");
  }

  // Away to a short name and back onto the long one.
  ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(emu->find(store_path));
  EXPECT_TRUE(emu->find("/moved"));
  EXPECT_EQ(names_in(mnt).count(name), 0u);
  EXPECT_EQ(::stat(at.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::rename(moved.c_str(), at.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(emu->find(store_path));
  EXPECT_FALSE(emu->find("/moved"));
  EXPECT_EQ(names_in(mnt).count(name), 1u);
  EXPECT_EQ(c.directory ? testing::read_file(at + "/inner.txt") : testing::read_file(at), c.directory ? "in\n" : "long\n");

  // Another file moved onto the long name replaces it (files only: a directory is not empty).
  if (!c.directory) {
    ASSERT_EQ(::rename(path("plain.txt").c_str(), at.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(emu->read_file(store_path), "plain\n");
    EXPECT_FALSE(emu->find("/plain.txt"));
    EXPECT_EQ(testing::read_file(at), "plain\n");
  }

  if (c.directory) {
    ASSERT_EQ(::unlink((at + "/inner.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir(at.c_str()), 0) << std::strerror(errno);
  } else {
    ASSERT_EQ(::unlink(at.c_str()), 0) << std::strerror(errno);
  }
  EXPECT_FALSE(emu->find(store_path));
  EXPECT_EQ(names_in(mnt).count(name), 0u);
  EXPECT_EQ(::stat(at.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Names, LongNameLifeTest,
                         ::testing::Values(LongName{"file_256", 256, false}, LongName{"dir_256", 256, true},
                                           LongName{"file_1024", kLongestName, false},
                                           LongName{"dir_1024", kLongestName, true}),
                         [](const auto& info) { return std::string(info.param.label); });

struct TooLong {
  const char* label;
  // The call with the name too long; -1 with errno set when refused.
  std::function<int(const std::string& mountpoint, const std::string& too_long)> call;
};

class TooLongNameTest : public LongNamesTest, public ::testing::WithParamInterface<TooLong> {};

// One byte over the limit: refused whatever the call, and the store sees nothing of it.
TEST_P(TooLongNameTest, IsRefusedBeforeAnyTraffic) {
  const std::string too_long = name_of(kLongestName + 1, 'x');
  // Cache what the calls touch, so that the refusal is the only thing left to happen.
  struct stat st {};
  ASSERT_EQ(::stat(path("plain.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(path("plain_dir").c_str(), &st), 0);
  const auto before = changing_requests();

  errno = 0;
  EXPECT_EQ(GetParam().call(mnt, too_long), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);

  EXPECT_EQ(changing_requests(), before);
  EXPECT_FALSE(emu->find("/" + too_long));
  EXPECT_FALSE(emu->find("/plain_dir/" + too_long));
  EXPECT_EQ(emu->read_file("/plain.txt"), "plain\n");
  EXPECT_TRUE(emu->find("/plain_dir"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TooLongNameTest,
    ::testing::Values(
        TooLong{"create",
                [](const std::string& mnt, const std::string& name) {
                  const int fd = ::open((mnt + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
                  if (fd >= 0) ::close(fd);
                  return fd >= 0 ? 0 : -1;
                }},
        TooLong{"create_in_a_directory",
                [](const std::string& mnt, const std::string& name) {
                  const int fd = ::open((mnt + "/plain_dir/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
                  if (fd >= 0) ::close(fd);
                  return fd >= 0 ? 0 : -1;
                }},
        TooLong{"mkdir",
                [](const std::string& mnt, const std::string& name) {
                  return ::mkdir((mnt + "/" + name).c_str(), 0755);
                }},
        TooLong{"rename_file_to",
                [](const std::string& mnt, const std::string& name) {
                  return ::rename((mnt + "/plain.txt").c_str(), (mnt + "/" + name).c_str());
                }},
        TooLong{"rename_directory_to",
                [](const std::string& mnt, const std::string& name) {
                  return ::rename((mnt + "/plain_dir").c_str(), (mnt + "/" + name).c_str());
                }},
        TooLong{"lookup",
                [](const std::string& mnt, const std::string& name) {
                  struct stat st {};
                  return ::stat((mnt + "/" + name).c_str(), &st);
                }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::e2e
