// Files open for writing in a directory that another client moves or removes meanwhile,
// through a real mount.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"
#include "emulator/tree.hpp"
#include "fs/remote_changes.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"

namespace vorn::fuse::testing {
namespace {

struct DirChange {
  const char* label;
  std::function<void(emulator::Tree&)> change;
  std::vector<const char*> announced;  // paths whose node ids are announced, looked up before
  const char* file_now;                 // where the store holds the file afterwards, if anywhere
  friend void PrintTo(const DirChange& c, std::ostream* out) { *out << c.label; }
};

class WriterInChangedDir : public AdapterMountTest, public ::testing::WithParamInterface<DirChange> {};

// The store cannot take the writes at the file's old path any more: the sync and the close
// say so, and the store keeps what the other client left, with nothing made at the old path.
TEST_P(WriterInChangedDir, FailsItsSyncAndCloseAndTheStoreKeepsWhatTheOtherClientLeft) {
  emulator->add_dir("/other");
  emulator->add_file("/d/f", "old");
  mount();
  const int fd = ::open(path("d/f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "new", 3, 0), 3) << std::strerror(errno);
  std::vector<std::string> rows;
  for (const char* p : GetParam().announced) rows.push_back(std::to_string(emulator->find(p)->id));
  emulator->with_tree(GetParam().change);
  runtime.run(fs::refresh_changed_nodes(*state, rows));
  EXPECT_EQ(::pwrite(fd, "newer", 5, 0), 5) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  EXPECT_TRUE(wait_for_handles_released());
  wait_for_spans_closed();
  EXPECT_FALSE(emulator->find("/d/f").has_value());
  if (GetParam().file_now) {
    EXPECT_EQ(emulator->read_file(GetParam().file_now), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Elsewhere, WriterInChangedDir,
    ::testing::Values(
        DirChange{"renamed", [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/d", "/e")); }, {"/", "/d"}, "/e/f"},
        DirChange{"renamed_unannounced", [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/d", "/e")); }, {}, "/e/f"},
        DirChange{"moved_into_another_directory",
                  [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/d", "/other/d")); }, {"/", "/d"}, "/other/d/f"},
        DirChange{"removed", [](emulator::Tree& t) { ASSERT_TRUE(t.remove("/d")); }, {"/"}, nullptr},
        DirChange{"replaced_by_a_file",
                  [](emulator::Tree& t) {
                    ASSERT_TRUE(t.remove("/d"));
                    t.add_file("/d", "x");
                  },
                  {"/"}, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse::testing
