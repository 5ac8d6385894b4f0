// A directory whose listing carries a node the store has marked removed, through a real mount:
// the living names stay usable and the removed one is gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/tree.hpp"
#include "fs/operations.hpp"
#include "fs/remote_changes.hpp"
#include "fuse/adapter_mount.hpp"

namespace vorn::fuse::testing {
namespace {

std::vector<std::string> names_in(const std::string& dir, int& error) {
  std::vector<std::string> names;
  error = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    error = errno;
    return names;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  error = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_whole(const std::string& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return "open: " + std::string(std::strerror(errno));
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class RemovedRecords : public AdapterMountTest {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/a", "alpha");
    emulator->add_file("/d/gone", "old bytes");
    emulator->add_file("/d/z", "zulu");
  }
  // The store keeps the node in its listings, marked removed, and announces the change.
  void remove_remotely(const std::string& name) {
    emulator->with_tree([&](emulator::Tree& tree) { tree.find_mutable("/d/" + name)->removed = true; });
    const std::vector<std::string> rows{std::to_string(emulator->find("/d")->id)};
    runtime.run(fs::refresh_changed_nodes(*state, rows));
  }
};

TEST_F(RemovedRecords, ANameMarkedRemovedLeavesItsSiblingsUsable) {
  mount();
  // Known to the cache (as an inode the kernel holds would be), but not to the kernel's own
  // entry cache, whose answers would outlive the change for their validity.
  const auto dir = runtime.run(fs::lookup_node(*state, fs::kRootIno, "d"));
  ASSERT_TRUE(dir);
  const auto gone = runtime.run(fs::lookup_node(*state, dir->ino, "gone"));
  ASSERT_TRUE(gone);

  remove_remotely("gone");

  int error = 0;
  EXPECT_EQ(names_in(path("d"), error), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(read_whole(path("d/a")), "alpha");
  EXPECT_EQ(read_whole(path("d/z")), "zulu");
  struct stat st {};
  EXPECT_EQ(::stat(path("d/gone").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The inode the kernel may still hold for it asks the path itself: absent, not an I/O error.
  EXPECT_EQ(runtime.run(fs::get_node(*state, gone->ino)).error(), ENOENT);
}

}  // namespace
}  // namespace vorn::fuse::testing
