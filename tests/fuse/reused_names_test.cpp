// A name whose file the kernel still holds open gets another node (made anew after our own rename
// or unlink, or changed in kind by another client): the old and the new file must stay two
// inodes, so that appends through either land at the end of its own file (log rotation: mv log
// log.1; a new log; the old writer goes on) and the old descriptor keeps reading its own bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fs/cache_refresh.hpp"
#include "fs/remote_changes.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/eventually.hpp"

namespace vorn::fuse::testing {
namespace {

struct ReuseCase {
  const char* label;
  const char* old_path;  // where the old writer's file starts
  // Takes the old file away from `old_path` (through the mount's paths); gives where it lives
  // now, or nothing when it was unlinked.
  std::function<std::optional<std::string>(const std::function<std::string(const std::string&)>& path)> move_away;
  friend void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.label; }
};

class ReusedName : public AdapterMountTest, public ::testing::WithParamInterface<ReuseCase> {};

std::string read_whole(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return "open: " + std::string(std::strerror(errno));
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void append(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

// The descriptor still reads and stats the file of "old bytes" it was opened on; gives the
// inode number it stats.
std::uint64_t expect_old_file(int fd) {
  char bytes[32] = {};
  EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 9) << std::strerror(errno);
  EXPECT_EQ(std::string(bytes), "old bytes");
  struct statx stx {};
  EXPECT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(stx.stx_mode));
  EXPECT_EQ(stx.stx_size, 9u);
  return stx.stx_ino;
}

TEST_P(ReusedName, KeepsTheOldAndTheNewFileApart) {
  const ReuseCase& c = GetParam();
  emulator->add_dir("/d");
  mount();
  auto at = [this](const std::string& name) { return path(name); };

  const int old_writer = ::open(path(c.old_path).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(old_writer, 0) << std::strerror(errno);
  append(old_writer, "old one\n");
  struct stat old_stat {};
  ASSERT_EQ(::fstat(old_writer, &old_stat), 0);

  const std::optional<std::string> moved_to = c.move_away(at);
  if (HasFailure()) return;

  const int new_writer = ::open(path(c.old_path).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(new_writer, 0) << std::strerror(errno);
  struct stat new_stat {};
  ASSERT_EQ(::fstat(new_writer, &new_stat), 0);
  EXPECT_NE(new_stat.st_ino, old_stat.st_ino) << "the new file took the inode the kernel holds open";

  append(new_writer, "new\n");
  append(old_writer, "old two, a longer line\n");
  append(new_writer, "new again\n");
  ASSERT_EQ(::close(new_writer), 0) << std::strerror(errno);
  ASSERT_EQ(::close(old_writer), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_for_handles_released());

  EXPECT_EQ(emulator->read_file(c.old_path).value_or("<none>"), "new\nnew again\n");
  if (moved_to) {
    EXPECT_EQ(emulator->read_file(*moved_to).value_or("<none>"), "old one\nold two, a longer line\n");
  }
  // What a fresh open reads agrees with the store.
  const int reader = ::open(path(c.old_path).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char bytes[64] = {};
  const ssize_t n = ::read(reader, bytes, sizeof bytes);
  ::close(reader);
  EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0), "new\nnew again\n");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReusedName,
    ::testing::Values(
        ReuseCase{"renamed_away", "/d/log",
                  [](const auto& path) -> std::optional<std::string> {
                    EXPECT_EQ(::rename(path("d/log").c_str(), path("d/log.1").c_str()), 0) << std::strerror(errno);
                    return "/d/log.1";
                  }},
        ReuseCase{"renamed_over_another_file", "/d/log",
                  [](const auto& path) -> std::optional<std::string> {
                    const int fd = ::open(path("d/log.1").c_str(), O_WRONLY | O_CREAT, 0644);
                    EXPECT_GE(fd, 0) << std::strerror(errno);
                    ::close(fd);
                    EXPECT_EQ(::rename(path("d/log").c_str(), path("d/log.1").c_str()), 0) << std::strerror(errno);
                    return "/d/log.1";
                  }},
        ReuseCase{"unlinked", "/d/log",
                  [](const auto& path) -> std::optional<std::string> {
                    EXPECT_EQ(::unlink(path("d/log").c_str()), 0) << std::strerror(errno);
                    return std::nullopt;
                  }},
        ReuseCase{"its_directory_renamed_away", "/d/log",
                  [](const auto& path) -> std::optional<std::string> {
                    EXPECT_EQ(::rename(path("d").c_str(), path("e").c_str()), 0) << std::strerror(errno);
                    EXPECT_EQ(::mkdir(path("d").c_str(), 0755), 0) << std::strerror(errno);
                    return "/e/log";
                  }}));

// The inode of a file unlinked or replaced here while open stands for no path any more, but
// its descriptor still holds the file, as on a local filesystem.
TEST_F(AdapterMountTest, ADescriptorOfAFileTakenFromItsNameStillTruncatesAndStatsIt) {
  struct Case {
    const char* label;
    std::function<void(const std::function<std::string(const std::string&)>& path)> take_away;
  } cases[] = {
      {"unlinked", [](const auto& path) { EXPECT_EQ(::unlink(path("f").c_str()), 0) << std::strerror(errno); }},
      {"replaced_by_a_rename",
       [](const auto& path) {
         const int other = ::open(path("g").c_str(), O_WRONLY | O_CREAT, 0644);
         EXPECT_GE(other, 0) << std::strerror(errno);
         EXPECT_EQ(::write(other, "other", 5), 5);
         EXPECT_EQ(::close(other), 0);
         EXPECT_EQ(::rename(path("g").c_str(), path("f").c_str()), 0) << std::strerror(errno);
       }},
  };
  mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int fd = ::open(path("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    append(fd, "abcdef");
    c.take_away([this](const std::string& name) { return path(name); });
    EXPECT_EQ(::ftruncate(fd, 2), 0) << std::strerror(errno);
    // Past the kernel's cached attributes: a request by the inode alone.
    struct statx stx {};
    EXPECT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx), 0)
        << std::strerror(errno);
    EXPECT_EQ(stx.stx_size, 2u);
    char bytes[8] = {};
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 2);
    EXPECT_EQ(std::string(bytes), "ab");
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(wait_for_handles_released());
    EXPECT_EQ(emulator->read_file("/f"), c.label == std::string("unlinked") ? std::nullopt
                                                                            : std::optional<std::string>("other"));
    ::unlink(path("f").c_str());
  }
}

// Another client turns a file into a directory of the same name while it is open here. The new
// directory is there by the name, and the descriptor goes on reading the old file, as on a local
// filesystem; the kernel keeps one type per inode number, so the two must not share one.
TEST_F(AdapterMountTest, AFileOpenHereOutlivesItsNameBecomingADirectory) {
  emulator->add_dir("/d");
  emulator->add_file("/d/x", "old bytes");
  mount();
  const int fd = ::open(path("d/x").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  emulator->remove("/d/x");
  emulator->add_dir("/d/x");
  emulator->add_file("/d/x/y", "inside");
  const std::vector<std::string> rows{std::to_string(emulator->find("/d")->id)};
  runtime.run(fs::refresh_changed_nodes(*state, rows));

  // The kernel's entry for the name lasts a moment; then it asks again.
  struct stat st {};
  ASSERT_TRUE(vorn::testing::eventually([&] { return ::stat(path("d/x").c_str(), &st) == 0 && S_ISDIR(st.st_mode); }));
  EXPECT_EQ(read_whole(path("d/x/y")), "inside");

  expect_old_file(fd);
  EXPECT_EQ(::close(fd), 0);
}

// What the mount learns between another client's removal of a file open here and the listing
// that shows a directory made in its place: each drops what the cache showed at the name.
enum class Between { parent_announced, root_announced, slots_dropped };

struct LaterKindCase {
  const char* label;
  const char* name;  // the file's path in the store
  Between between;
  friend void PrintTo(const LaterKindCase& c, std::ostream* out) { *out << c.label; }
};

class NameBecomingADirectoryLater : public AdapterMountTest, public ::testing::WithParamInterface<LaterKindCase> {
 protected:
  void announce(const std::string& node_path) {
    const std::vector<std::string> rows{std::to_string(emulator->find(node_path)->id)};
    runtime.run(fs::refresh_changed_nodes(*state, rows));
  }
};

// The directory comes to light in a later listing than the removal, when the cache no longer
// holds the file at the name: the file's inode number, which the kernel holds as a file's,
// must not be handed out for the directory.
TEST_P(NameBecomingADirectoryLater, LeavesTheOpenFileItsOwnInode) {
  const LaterKindCase& c = GetParam();
  const std::string name = c.name;
  const std::string parent = name.substr(0, std::max<std::size_t>(name.rfind('/'), 1));
  emulator->add_dir("/d");
  emulator->add_file(name, "old bytes");
  mount();
  const int fd = ::open(path(name.substr(1)).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  emulator->remove(name);
  switch (c.between) {
    case Between::parent_announced: announce(parent); break;
    case Between::root_announced: announce("/"); break;
    case Between::slots_dropped: runtime.run(fs::clear_inode_slots(*state)); break;
  }
  emulator->add_dir(name);
  emulator->add_file(name + "/y", "inside");
  announce(parent);

  struct stat st {};
  ASSERT_TRUE(vorn::testing::eventually(
      [&] { return ::stat(path(name.substr(1)).c_str(), &st) == 0 && S_ISDIR(st.st_mode); }));
  EXPECT_EQ(read_whole(path(name.substr(1) + "/y")), "inside");
  EXPECT_NE(expect_old_file(fd), st.st_ino);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Elsewhere, NameBecomingADirectoryLater,
    ::testing::Values(LaterKindCase{"in_the_root_removal_announced_first", "/x", Between::parent_announced},
                      LaterKindCase{"in_a_directory_removal_announced_first", "/d/x", Between::parent_announced},
                      LaterKindCase{"in_the_root_after_the_slots_were_dropped", "/x", Between::slots_dropped},
                      LaterKindCase{"in_a_directory_after_the_slots_were_dropped", "/d/x", Between::slots_dropped},
                      LaterKindCase{"in_a_directory_after_the_root_was_relisted", "/d/x", Between::root_announced}),
    [](const auto& info) { return std::string(info.param.label); });

// The other way round: a directory held open here, removed by another client and seen as a file
// only in a later listing. Its descriptor answers as for a directory removed elsewhere (stale),
// not with the I/O error of an inode whose type changed under the kernel.
TEST_F(AdapterMountTest, ADirectoryOpenHereOutlivesItsNameBecomingAFileLater) {
  emulator->add_dir("/x");
  mount();
  const int fd = ::open(path("x").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<std::string> root{std::to_string(emulator->find("/")->id)};

  ASSERT_TRUE(emulator->remove("/x"));
  runtime.run(fs::refresh_changed_nodes(*state, root));
  emulator->add_file("/x", "a file now");
  runtime.run(fs::refresh_changed_nodes(*state, root));

  struct stat st {};
  ASSERT_TRUE(vorn::testing::eventually([&] { return ::stat(path("x").c_str(), &st) == 0 && S_ISREG(st.st_mode); }));
  EXPECT_EQ(read_whole(path("x")), "a file now");
  struct statx stx {};
  EXPECT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx), -1);
  EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
}

// A file that only write-only descriptors hold (a logger appending to it) is removed at once:
// nothing reads its body through them, so the removal waits for no download of it, and the
// appends made after it reach no name in the store.
TEST_F(AdapterMountTest, RemovingAFileHeldOnlyForWritingWaitsForNoBody) {
  emulator->add_file("/log", std::string(300 * 1024, 'l'));
  mount();
  const int fd = ::open(path("log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  append(fd, "one more line\n");
  auto held = std::make_shared<emulator::Gate>();
  for (int i = 0; i < 64; ++i) emulator->push_fault(emulator::RouteKind::blob_get, emulator::Fault::stall(held));
  auto removed = std::async(std::launch::async, [this] { return ::unlink(path("log").c_str()) == 0 ? 0 : errno; });
  const bool at_once = removed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held->open();
  EXPECT_TRUE(at_once) << "the removal waits for a body that no descriptor reads";
  EXPECT_EQ(removed.get(), 0);
  append(fd, "and after the removal\n");
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_FALSE(emulator->find("/log"));
  EXPECT_EQ(::access(path("log").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace vorn::fuse::testing
