// A directory renamed on a real mount: its children are there under the new name at once, while
// the kernel still holds the directory's inode from before the move, and the program's own move
// is no failure when the change subscription announces it back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "base/owned_fd.hpp"
#include "e2e/mount_fixture.hpp"
#include "fuse/reply_values.hpp"
#include "support/environment.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kChildren[] = {"a", "b", "c"};
// Longer than the program lets the kernel keep an entry.
constexpr auto kPastEntryValidity = fuse::kEntryValid + std::chrono::milliseconds(50);

std::string content_of(int round, const char* child) { return std::to_string(round) + child + "\n"; }

// How the service answers the listing of a path it no longer has.
struct AbsentPathAnswer {
  const char* label;
  bool not_found;  // 404, else a listing without a parent node
};

class RenamedDirectoryTest : public ProgramTest, public ::testing::WithParamInterface<AbsentPathAnswer> {
 protected:
  void SetUp() override {
    emulator_options.absent_path_not_found = GetParam().not_found;
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    VORN_REQUIRE_MOUNT();
    program = mount();
    // The program's own changes come back through the subscription only once it is there.
    ASSERT_TRUE(emu->wait_for_subscribes(1));
  }

  // Makes directory x{round} with three files and reads them back. Empty when all went right.
  std::string make_round(int round) {
    const std::string from = path("x" + std::to_string(round));
    const std::string at = "round " + std::to_string(round) + ": ";
    if (::mkdir(from.c_str(), 0755) != 0) return at + "mkdir: " + std::strerror(errno);
    for (const char* child : kChildren) {
      const std::string file = from + "/" + child;
      const std::string content = content_of(round, child);
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return at + "create " + child + ": " + std::strerror(errno);
      const bool wrote = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (::close(fd) != 0 || !wrote) return at + "write " + child + ": " + std::strerror(errno);
    }
    for (const char* child : kChildren) {
      if (testing::read_file(from + "/" + child) != content_of(round, child)) return at + "read back " + child;
    }
    return {};
  }

  // Renames x{round} to z{round} and opens the first child under the new name at once.
  std::string move_round(int round) {
    const std::string from = path("x" + std::to_string(round));
    const std::string to = path("z" + std::to_string(round));
    const std::string at = "round " + std::to_string(round) + ": ";
    if (::rename(from.c_str(), to.c_str()) != 0) return at + "rename: " + std::strerror(errno);
    const int fd = ::open((to + "/a").c_str(), O_RDONLY);
    if (fd < 0) return at + "open of the first child under the new name: " + std::strerror(errno);
    ::close(fd);
    if (testing::read_file(to + "/a") != content_of(round, "a")) return at + "read of the first child under the new name";
    return {};
  }

  // Both steps of a round. With `pause`, the rename comes only once the kernel's entries of the
  // children have expired, as for a program that takes its time: the kernel then looks the
  // child up afresh under the directory inode it moved.
  std::string rename_round(int round, bool pause = false) {
    if (auto failure = make_round(round); !failure.empty()) return failure;
    if (pause) std::this_thread::sleep_for(kPastEntryValidity);
    return move_round(round);
  }

  // Waits until the change consumer has handled everything announced so far: the subscription
  // delivers in order and the consumer handles items one at a time, so a GraphQL error item sent
  // now is reported only after every earlier change. The error comes inside a next message: an
  // error message would end the subscription.
  void wait_for_the_consumer(const std::string& sentinel) {
    emu->push_subscription_message(R"({"type":"next","id":"node_subscription","payload":{"errors":[{"message":")" +
                                   sentinel + R"("}]}})");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (program->err().find(sentinel) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(program->err().find(sentinel), std::string::npos) << program->err();
  }
};

TEST_P(RenamedDirectoryTest, ChildrenAreThereUnderTheNewNameAtOnce) {
  constexpr int kRounds = 200;
  std::vector<std::string> failures;
  // Every other round at once, as the program in the report did; the others after a pause.
  for (int round = 0; round < kRounds; ++round) {
    if (auto failure = rename_round(round, round % 2 == 1); !failure.empty()) failures.push_back(std::move(failure));
  }
  std::string shown;
  for (const auto& f : failures) shown += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRounds << " rounds failed:\n" << shown;
  // The store holds each directory under its new name only.
  for (int round : {0, kRounds - 1}) {
    EXPECT_FALSE(emu->find("/x" + std::to_string(round)));
    for (const char* child : kChildren) {
      EXPECT_EQ(emu->read_file("/z" + std::to_string(round) + "/" + child), content_of(round, child));
    }
  }
}

// The store announces our own rename back to us, and the program refreshes what it caches of
// the moved node; the old path being gone is then no failure. One refresh is held until the
// rename has been carried out, so it surely meets the path moved away.
TEST_P(RenamedDirectoryTest, OurOwnRenameIsNoRefreshFailure) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(rename_round(round), "");

  ASSERT_EQ(make_round(kRounds), "");
  wait_for_the_consumer("sentinel before the held refresh");
  auto held = std::make_shared<emulator::Gate>();
  emulator::Fault hold;
  hold.gate = held;
  emu->fault_nth(emulator::RouteKind::get_subtree, 1, hold);
  emu->push_node_change({std::to_string(emu->find("/x" + std::to_string(kRounds))->id)});
  ASSERT_TRUE(held->wait_arrived(1));
  const std::string from = path("x" + std::to_string(kRounds));
  EXPECT_EQ(::rename(from.c_str(), path("z" + std::to_string(kRounds)).c_str()), 0) << std::strerror(errno);
  held->open();

  wait_for_the_consumer("sentinel after the renames");
  EXPECT_EQ(program->err().find("failed to refresh cached path"), std::string::npos) << program->err();
}

INSTANTIATE_TEST_SUITE_P(Service, RenamedDirectoryTest,
                         ::testing::Values(AbsentPathAnswer{"absent_path_listed_empty", false},
                                           AbsentPathAnswer{"absent_path_not_found", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::e2e

namespace vorn::e2e {
namespace {

bool write_new_file(const std::string& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && wrote;
}

// A call that names a path right after our own rename put it there. The kernel may still lead
// that name to the inode from before the move for a moment, whose old path is gone.
struct CallAfterRename {
  const char* label;
  bool directory;  // moves directory x holding f and directory s to z; else file x to z
  int (*call)(const std::string& z);
  const char* stored_f;  // what the store then holds at z (the file) or z/f; null: nothing
  const char* made_dir = nullptr;  // a directory the call makes, below z
};
void PrintTo(const CallAfterRename& c, std::ostream* os) { *os << c.label; }

using MovedByUs = MountedProgramTest;

class CallsAfterOurRename : public MovedByUs, public ::testing::WithParamInterface<CallAfterRename> {};

TEST_P(CallsAfterOurRename, SucceedAtOnceUnderTheNewName) {
  // Each round races the kernel's dropping of its entries; enough rounds to meet it.
  constexpr int kRounds = 20;
  const auto& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string x = path("x" + std::to_string(round));
    const std::string z = path("z" + std::to_string(round));
    const std::string file = c.directory ? x + "/f" : x;
    if (c.directory) {
      ASSERT_EQ(::mkdir(x.c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_EQ(::mkdir((x + "/s").c_str(), 0755), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(write_new_file(file, "hello")) << std::strerror(errno);
    // The kernel now holds entries for every name, as after any use of the tree.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (c.directory) {
      ASSERT_EQ(::stat((x + "/s").c_str(), &st), 0);
    }
    ASSERT_EQ(::rename(x.c_str(), z.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(c.call(z), 0) << std::strerror(errno);
    const std::string stored = "/z" + std::to_string(round) + (c.directory ? "/f" : "");
    if (c.stored_f) {
      EXPECT_EQ(emu->read_file(stored), c.stored_f);
    } else {
      EXPECT_FALSE(emu->find(stored));
    }
    if (c.made_dir) {
      const auto made = emu->find("/z" + std::to_string(round) + "/" + c.made_dir);
      EXPECT_TRUE(made && made->kind == emulator::NodeKind::dir);
      EXPECT_EQ(::stat((z + "/" + c.made_dir).c_str(), &st), 0) << std::strerror(errno);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallsAfterOurRename,
    ::testing::Values(
        CallAfterRename{"truncate_the_moved_file", false, [](const std::string& z) { return ::truncate(z.c_str(), 2); },
                        "he"},
        CallAfterRename{"unlink_a_file_in_the_moved_directory", true,
                        [](const std::string& z) { return ::unlink((z + "/f").c_str()); }, nullptr},
        // The kernel does not look a name up again when its lookup for a creation answers
        // ESTALE: the lookup under the moved directory's old inode must find where it went.
        CallAfterRename{"mkdir_in_the_moved_directory", true,
                        [](const std::string& z) { return ::mkdir((z + "/n").c_str(), 0755); }, "hello", "n"},
        CallAfterRename{"mkdir_in_a_directory_below_the_moved_one", true,
                        [](const std::string& z) { return ::mkdir((z + "/s/n").c_str(), 0755); }, "hello", "s/n"},
        CallAfterRename{"mknod_in_the_moved_directory", true,
                        [](const std::string& z) { return ::mknod((z + "/n").c_str(), S_IFREG | 0644, 0); }, "hello"},
        CallAfterRename{"mkdir_of_a_name_the_moved_directory_holds", true,
                        [](const std::string& z) {
                          return ::mkdir((z + "/f").c_str(), 0755) == -1 && errno == EEXIST ? 0 : -1;
                        },
                        "hello"}),
    [](const auto& info) { return std::string(info.param.label); });

// A directory held open across our moves (as a working directory is): after its parent moved
// and the directory itself moved on, another directory made at its old place is not it. A name
// looked up through the held descriptor never reaches the newcomer's file.
TEST_F(MovedByUs, ADirectoryHeldOpenNeverLeadsIntoOneMadeWhereItStoodBefore) {
  const std::string x = path("x");
  const std::string z = path("z");
  ASSERT_EQ(::mkdir(x.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((x + "/s").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(write_new_file(x + "/s/g", "old")) << std::strerror(errno);
  const int held = ::open((x + "/s").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(x.c_str(), z.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename((z + "/s").c_str(), (z + "/t").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((z + "/s").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(write_new_file(z + "/s/g", "new")) << std::strerror(errno);

  const int fd = ::openat(held, "g", O_RDONLY);
  if (fd >= 0) {
    char buffer[8] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old");
    ::close(fd);
  } else {
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
  }
  ::close(held);
  EXPECT_EQ(emu->read_file("/z/t/g"), "old");
  EXPECT_EQ(emu->read_file("/z/s/g"), "new");
}

// A directory held open (as fdopendir, fts or a walk by descriptors holds one) while our own
// rename moves it: its descriptor still describes and lists it, as on a local filesystem; the
// kernel cannot look a descriptor's directory up again by name.
TEST_F(MovedByUs, ADirectoryHeldOpenIsStillDescribedAndListedAfterWeMoveIt) {
  const std::string x = path("x");
  ASSERT_EQ(::mkdir(x.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(write_new_file(x + "/g", "kept")) << std::strerror(errno);
  const OwnedFd held(::open(x.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(held.get(), 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::fstat(held.get(), &before), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(x.c_str(), path("z").c_str()), 0) << std::strerror(errno);

  struct stat after {};
  EXPECT_EQ(::fstat(held.get(), &after), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  // fdopendir checks the descriptor with fstat before it lists.
  std::set<std::string> names;
  OwnedFd copy(::dup(held.get()));
  if (DIR* listed = ::fdopendir(copy.get())) {
    (void)copy.release();
    while (const dirent* e = ::readdir(listed)) names.insert(e->d_name);
    ::closedir(listed);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "g"})) << std::strerror(errno);
  EXPECT_EQ(emu->read_file("/z/g"), "kept");
}

// A path that leads to the inode of an open file whatever the kernel's entries: the descriptor's
// link in /proc. A truncation through it after our rename (a path-based call, with no handle)
// reaches the open file, as on a local filesystem.
TEST_F(MovedByUs, AnOpenFileTruncatedThroughItsDescriptorsLinkIsCut) {
  const std::string x = path("open");
  const int fd = ::open(x.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ASSERT_EQ(::rename(x.c_str(), path("moved").c_str()), 0) << std::strerror(errno);
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(::truncate(link.c_str(), 2), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 2);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(emu->read_file("/moved"), "he");
  EXPECT_EQ(testing::read_file(path("moved")), "he");
}

}  // namespace
}  // namespace vorn::e2e
