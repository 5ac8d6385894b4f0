#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "interval/temp_file.hpp"
#include "support/environment.hpp"

namespace vorn::interval {
namespace {

namespace stdfs = std::filesystem;

using vorn::testing::ScopedEnv;
using vorn::testing::TempDir;

std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir.path()), {}));
}

const std::regex kUuidName("vorn-fuse-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

struct PathCase {
  const char* name;
  const char* dir;
  const char* prefix;
};

class TempFilePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(TempFilePath, JoinsTheDirectoryAndARandomVersion4Uuid) {
  const auto& c = GetParam();
  const std::string path = new_temp_file_path(c.dir);
  ASSERT_TRUE(path.starts_with(c.prefix)) << path;
  const std::string name = path.substr(std::string(c.prefix).size());
  EXPECT_TRUE(std::regex_match(name, kUuidName)) << name;
  EXPECT_NE(new_temp_file_path(c.dir), path);
}

INSTANTIATE_TEST_SUITE_P(Cases, TempFilePath,
                         ::testing::Values(PathCase{"plain_dir", "/var/tmp", "/var/tmp/"},
                                           PathCase{"trailing_slash", "/var/tmp/", "/var/tmp/"},
                                           PathCase{"empty_is_relative", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TempDirChoice, TmpdirAsGivenElseSlashTmp) {
  {
    ScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir(), "/tmp");
  }
  {
    ScopedEnv set("TMPDIR", "/some/where/");
    EXPECT_EQ(temp_dir(), "/some/where/");
  }
  ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(temp_dir(), "");
}

TEST(UnlinkedTempFile, IsPrivateNamelessAndUsable) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  const mode_t old_mask = ::umask(0);  // even a permissive umask must not open the file up
  auto file = create_unlinked_temp_file();
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().message();
  struct stat meta {};
  ASSERT_EQ(::fstat(file->get(), &meta), 0);
  EXPECT_EQ(meta.st_mode & 07777, 0600u);
  EXPECT_EQ(meta.st_nlink, 0u);
  EXPECT_EQ(meta.st_size, 0);
  EXPECT_EQ(entries(dir), 0u);
  EXPECT_EQ(::pwrite(file->get(), "abc", 3, 10), 3);
  char back[3] = {};
  EXPECT_EQ(::pread(file->get(), back, 3, 10), 3);
  EXPECT_EQ(std::string(back, 3), "abc");
}

TEST(UnlinkedTempFile, EmptyTmpdirMeansTheWorkingDirectory) {
  TempDir dir;
  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir.path());
  ScopedEnv tmpdir("TMPDIR", "");
  auto here = create_unlinked_temp_file();
  // With the working directory gone, the relative name can no longer be created.
  stdfs::remove(dir.path());
  auto gone = create_unlinked_temp_file();
  stdfs::current_path(cwd);
  ASSERT_TRUE(here) << here.error().message();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_error, ENOENT);
  EXPECT_TRUE(std::regex_match(gone.error().path, kUuidName)) << gone.error().path;
}

TEST(UnlinkedTempFile, MissingDirectoryNamesThePathAndItsError) {
  TempDir dir;
  const std::string missing = dir.path() + "/absent";
  ScopedEnv tmpdir("TMPDIR", missing);
  auto file = create_unlinked_temp_file();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().step, TempFileError::Step::create);
  EXPECT_EQ(file.error().os_error, ENOENT);
  EXPECT_TRUE(file.error().path.starts_with(missing + "/vorn-fuse-")) << file.error().path;
  EXPECT_EQ(file.error().message(), "No such file or directory");
}

TEST(OwnedFdOwnership, ClosesOnDropAndOnReset) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    OwnedFd read_end(fds[0]);
    OwnedFd moved = std::move(read_end);
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  OwnedFd write_end(fds[1]);
  write_end.reset();
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
}  // namespace vorn::interval
