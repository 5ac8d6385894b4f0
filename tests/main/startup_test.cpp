// Start-up steps that must fail as values, so the program can stop with its message and
// status 101 instead of aborting.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "main/mount_main.hpp"
#include "main/own_mount.hpp"
#include "main/processors.hpp"
#include "main/runtime.hpp"
#include "main/signal_unmount.hpp"
#include "support/environment.hpp"

namespace vorn::main {
namespace {

struct SignalCase {
  const char* name;
  std::vector<int> signals;
  const char* error;  // empty: the set is made
};

class SignalSet : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalSet, AHandlerThatCannotBeInstalledIsAnError) {
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime) << runtime.error();
  auto made = make_signal_set((*runtime)->executor(), GetParam().signals);
  const std::string expected = GetParam().error;
  if (expected.empty()) {
    EXPECT_TRUE(made) << made.error();
  } else {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalSet,
    ::testing::Values(SignalCase{"stop_signals", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, ""},
                      SignalCase{"kill_cannot_be_caught", {SIGINT, SIGKILL}, "cannot handle signal 9: Invalid argument"},
                      SignalCase{"no_such_signal", {SIGINT, 65}, "cannot handle signal 65: Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Processors, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const auto limited = available_processors();
  ::sched_setaffinity(0, sizeof(saved), &saved);
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(available_processors(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

// Every count the option accepts asks for at least as many workers as the session can run, never
// the few (or none) left after dropping its high bits.
TEST(WorkerCount, IsTheOptionsValueOrAsManyAsCanBeCounted) {
  const struct {
    std::size_t threads;
    unsigned workers;
  } cases[] = {{1, 1}, {7, 7}, {UINT_MAX, UINT_MAX}, {std::size_t{1} << 32, UINT_MAX},
                 {(std::size_t{1} << 32) + 1, UINT_MAX}};
  for (const auto& c : cases) {
    Args args;
    args.fuse_threads = c.threads;
    EXPECT_EQ(worker_count(args), c.workers) << c.threads;
  }
}

// The mount a stop detaches is told apart from the one below it at the same path, and from a
// later mount at the path, which the mount table's reused ids would take for the same one.
TEST(MountIdAt, TellsEveryMountAtThePathApart) {
  VORN_REQUIRE_MOUNT();  // root, to mount
  char pattern[] = "/tmp/vorn-mount-id-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/a b\\c";
  ASSERT_TRUE(std::filesystem::create_directory(path));
  const auto below = mount_id_at(path);
  ASSERT_TRUE(below);
  EXPECT_EQ(mount_id_at(pattern), below);

  ASSERT_EQ(::mount("lower", path.c_str(), "tmpfs", 0, "size=1m"), 0);
  const auto lower = mount_id_at(path);
  ASSERT_EQ(::mount("upper", path.c_str(), "tmpfs", 0, "size=1m"), 0);
  const auto upper = mount_id_at(path);
  EXPECT_NE(lower, below);
  EXPECT_NE(upper, lower);
  ASSERT_EQ(::umount2(path.c_str(), 0), 0);
  EXPECT_EQ(mount_id_at(path), lower);
  ASSERT_EQ(::umount2(path.c_str(), 0), 0);
  EXPECT_EQ(mount_id_at(path), below);

  std::set<std::uint64_t> seen{*below, *lower, *upper};
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::mount("again", path.c_str(), "tmpfs", 0, "size=1m"), 0);
    const auto again = mount_id_at(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(seen.insert(*again).second) << "round " << round << " took id " << *again << " again";
    ASSERT_EQ(::umount2(path.c_str(), 0), 0);
  }
  std::filesystem::remove_all(pattern);
}

// A stop that comes while the mount is being made (the kernel has it, main has not yet learned
// of it) waits, and then detaches it: no dead mount is left at the path. One that came before
// the mount was begun, or after it failed, leaves the path alone.
TEST(OwnMount, AStopWhileTheMountIsMadeDetachesItOnceMade) {
  VORN_REQUIRE_MOUNT();  // root, to mount
  char pattern[] = "/tmp/vorn-own-mount-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = pattern;
  const auto below = mount_id_at(path);

  OwnMount own;
  own.mounting();
  auto detached = std::async(std::launch::async, [&] { return own.detach(); });
  ASSERT_EQ(::mount("ours", path.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stop went on before the mount was known";
  own.mounted(path);
  EXPECT_EQ(detached.get(), std::nullopt);
  EXPECT_EQ(mount_id_at(path), below) << "our mount was left at the path";

  OwnMount failed;
  failed.mounting();
  failed.gone();
  ASSERT_EQ(::mount("theirs", path.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(failed.detach(), std::nullopt);
  EXPECT_NE(mount_id_at(path), below) << "a mount that is not ours was detached";
  ASSERT_EQ(::umount2(path.c_str(), 0), 0);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace vorn::main
