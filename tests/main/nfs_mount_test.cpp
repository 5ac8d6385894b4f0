// NFS mode's start-up pieces: the mount command line, how a termination reads, the
// mountpoint, a fake mount_nfs first on PATH, and the server answering while the mount runs.
#include "main/nfs_mount.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "memory_filesystem.hpp"
#include "nfs/server/nfs_server.hpp"
#include "rpc_wire.hpp"
#include "support/test_runtime.hpp"
#include "tracing/spawn.hpp"

namespace vorn::main {
namespace {

namespace fsys = std::filesystem;

TEST(MountNfsCommand, KeepsTheMountpointAsWritten) {
  for (const std::string mountpoint : {"/Volumes/data", "relative/mnt", "/tmp/a/../b", "with space"}) {
    EXPECT_EQ(mount_nfs_command(mountpoint),
              (std::vector<std::string>{"mount_nfs", "-o",
                                        "nolocks,vers=3,tcp,rsize=131072,actimeo=120,port=11111,mountport=11111",
                                        "localhost:/", mountpoint}));
  }
}

// The wait status of a child that ends by `body`.
int status_of_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TerminationStatus, ReadsAsTheProcessFacilityRendersIt) {
  EXPECT_EQ(termination_status_text(status_of_child([] { ::_exit(0); })), "exit status: 0");
  EXPECT_EQ(termination_status_text(status_of_child([] { ::_exit(3); })), "exit status: 3");
  EXPECT_EQ(termination_status_text(status_of_child([] { ::_exit(255); })), "exit status: 255");
  EXPECT_EQ(termination_status_text(status_of_child([] { ::raise(SIGKILL); })), "signal: 9 (SIGKILL)");
  EXPECT_EQ(termination_status_text(status_of_child([] { ::raise(SIGTERM); })), "signal: 15 (SIGTERM)");
  // A core dump shows in the status's core flag (0x80 beside the signal number).
  EXPECT_EQ(termination_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

// A scratch directory holding a fake mount_nfs that PATH finds first.
class FakeMountNfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-nfs-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fsys::create_directory(root / "bin");
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    ::setenv("PATH", old_path.c_str(), 1);
    fsys::remove_all(root);
  }

  // The fake records its name and arguments, one per line, then runs `tail`.
  void install_fake(const std::string& tail) {
    const fsys::path script = root / "bin" / "mount_nfs";
    std::ofstream(script) << "#!/bin/sh\n{ basename \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                          << (root / "args").string() << "'\n"
                          << tail << "\n";
    fsys::permissions(script, fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec);
  }
  std::vector<std::string> recorded_args() {
    std::ifstream in(root / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static fsys::perms mode_of(const fsys::path& p) { return fsys::status(p).permissions(); }

  fsys::path root;
  std::string old_path;
  mode_t old_umask = 0;
};

struct FakeCase {
  const char* name;
  std::string tail;                   // what the fake does after recording
  std::optional<std::string> error;   // mount_nfs's error text
};

class FakeMountOutcomes : public FakeMountNfs, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(FakeMountOutcomes, CreateTheMountpointRunTheCommandAndReadItsEnd) {
  install_fake(GetParam().tail);
  const std::string mountpoint = (root / "parent" / "child" / "mnt").string();
  auto mounted = mount_nfs(mountpoint);
  if (GetParam().error) {
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error(), *GetParam().error);
  } else {
    EXPECT_TRUE(mounted) << mounted.error();
  }
  // The mountpoint and its missing parents exist, 0777 less the umask, before the command ran.
  for (const fsys::path& dir : {root / "parent", root / "parent" / "child", fsys::path(mountpoint)}) {
    EXPECT_TRUE(fsys::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), static_cast<fsys::perms>(0755)) << dir;
  }
  EXPECT_EQ(recorded_args(), mount_nfs_command(mountpoint));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FakeMountOutcomes,
    ::testing::Values(FakeCase{"exit_0", "exit 0", std::nullopt},
                      FakeCase{"exit_3", "exit 3", "mount_nfs failed with status exit status: 3"},
                      FakeCase{"killed", "kill -9 $$", "mount_nfs failed with status signal: 9 (SIGKILL)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeMountNfs, AnExistingMountpointIsUsedUnchanged) {
  install_fake("exit 0");
  const fsys::path mountpoint = root / "existing";
  fsys::create_directory(mountpoint);
  fsys::permissions(mountpoint, static_cast<fsys::perms>(0700));
  EXPECT_TRUE(mount_nfs(mountpoint.string()));
  EXPECT_EQ(mode_of(mountpoint), static_cast<fsys::perms>(0700));
  EXPECT_EQ(recorded_args().back(), mountpoint.string());
}

TEST_F(FakeMountNfs, AMountpointThatCannotBeMadeStopsBeforeTheCommand) {
  install_fake("exit 0");
  std::ofstream(root / "file") << "x";
  auto mounted = mount_nfs((root / "file" / "mnt").string());
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fsys::exists(root / "args"));
}

// The program ignores SIGPIPE and SIGXFSZ; the command it runs must not inherit that.
TEST_F(FakeMountNfs, TheCommandKeepsTheDefaultActionsOfTheSignalsTheProgramIgnores) {
  struct Case {
    int signal;
    const char* script;
    const char* error;
  } cases[] = {{SIGPIPE, "kill -PIPE $$; exit 0", "mount_nfs failed with status signal: 13 (SIGPIPE)"},
               {SIGXFSZ, "kill -XFSZ $$; exit 0", "mount_nfs failed with status signal: 25 (SIGXFSZ)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    install_fake(c.script);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(c.signal, &ignore, &previous), 0);
    auto mounted = mount_nfs((root / "mnt").string());
    ::sigaction(c.signal, &previous, nullptr);
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error(), c.error);
  }
}

TEST_F(FakeMountNfs, AMissingCommandGivesItsOsError) {
  ::setenv("PATH", (root / "bin").c_str(), 1);  // holds no mount_nfs
  auto mounted = mount_nfs((root / "mnt").string());
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error(), "No such file or directory (os error 2)");
}

// ---- the order: serve, mount, await the mount, await the server ----

class MountWhileServing : public FakeMountNfs {
 protected:
  // A server task that ends once the mount step says so, with `ending`.
  boost::asio::awaitable<std::error_code> server_until_mounted(std::error_code ending) {
    for (;;) {
      auto woken = mounted_.prepare();
      if (mount_done_) break;
      co_await woken.wait();
    }
    co_return ending;
  }
  void mount_done() {
    mount_done_ = true;
    mounted_.notify_all();
  }

  int run(boost::asio::awaitable<std::error_code> server, const std::string& mountpoint, const MountStep& step,
          std::string& printed) {
    ::testing::internal::CaptureStderr();
    const int status = mount_while_serving(runtime.executor(), std::move(server), mountpoint, step);
    printed = ::testing::internal::GetCapturedStderr();
    return status;
  }

  vorn::testing::TestRuntime runtime{1};
  std::atomic<bool> mount_done_{false};
  async::Notifier mounted_;
};

TEST_F(MountWhileServing, TheServerAnswersTheMountCommandWhileItRuns) {
  auto fs = std::make_shared<nfs_server::testing::MemoryFilesystem>();
  auto listener = nfs_server::NfsListener::bind(runtime.executor(), fs, "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  // The server task: the real serving loop (left running), ended for the road once the mount
  // step is over.
  auto server = [this](nfs_server::NfsListener l) -> boost::asio::awaitable<std::error_code> {
    tracing::spawn_detached(runtime.executor(), [](nfs_server::NfsListener l) -> boost::asio::awaitable<void> {
      (void)co_await nfs_server::serve(std::move(l));
    }(std::move(l)));
    co_return co_await server_until_mounted({});
  };
  bool answered = false;
  // The runtime has one thread: a mount run on it, or run before the server task starts, gets
  // no answer (the client gives up after a minute rather than hang).
  auto step = [&](const std::string&) -> Expected<void, std::string> {
    nfs_server::testing::RawClient client(port, std::chrono::seconds(60));
    answered = client.send_call(nfs_server::testing::call_record({1, 100005, 3, 0})) && client.next_reply();
    mount_done();
    return {};
  };
  std::string printed;
  EXPECT_EQ(run(server(std::move(*listener)), (root / "mnt").string(), step, printed), 0);
  EXPECT_TRUE(answered);
  EXPECT_EQ(printed, "");
}

struct RoadCase {
  const char* name;
  std::string fake_tail;
  std::error_code server_end;
  int status;
  std::string printed;  // with {mp} for the mountpoint
};

class RoadOutcomes : public MountWhileServing, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RoadOutcomes, EndWithTheirStatusAndMessage) {
  const RoadCase& c = GetParam();
  install_fake(c.fake_tail);
  const std::string mountpoint = (root / "mnt").string();
  auto step = [&](const std::string& mp) {
    auto result = mount_nfs(mp);
    mount_done();
    return result;
  };
  std::string printed;
  const int status = run(server_until_mounted(c.server_end), mountpoint, step, printed);
  EXPECT_EQ(status, c.status);
  std::string expected = c.printed;
  if (auto at = expected.find("{mp}"); at != std::string::npos) expected.replace(at, 4, mountpoint);
  EXPECT_EQ(printed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RoadOutcomes,
    ::testing::Values(
        RoadCase{"mounted_and_served", "exit 0", {}, 0, ""},
        RoadCase{"mount_failed", "exit 3", {}, 101,
                 "failed to mount nfs at {mp}: mount_nfs failed with status exit status: 3\n"},
        RoadCase{"server_failed", "exit 0", std::make_error_code(std::errc::too_many_files_open), 101,
                 "the NFS server stopped: Too many open files\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::main
