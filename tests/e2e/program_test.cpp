// The program as a whole: options, start-up failures, signals, unmounting.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/mount_fixture.hpp"

namespace vorn::e2e {
namespace {

using emulator::RouteKind;

TEST_F(ProgramTest, HelpAndOptionErrorsNeedNoMount) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{"--help"}, 0, "Mount Zarnik Data as a local filesystem.", ""},
      {{"-h"}, 0, "Mount Zarnik Data as a local filesystem.", ""},
      {{"--mountpoint", "/x"}, 2, "", "error: the following required arguments were not provided:"},
      {{"--token", "t", "--mountpoint", "/x", "--fuse-threads", "0"}, 2, "",
       "error: invalid value '0' for '--fuse-threads <FUSE_THREADS>': must be greater than zero"},
      {{"--token", "t", "--mountpoint", "/x", "--version"}, 2, "", "error: unexpected argument '--version' found"},
  };
  for (const auto& c : cases) {
    Program p(VORN_FUSE_BINARY, c.args, program_env());
    EXPECT_EQ(p.wait_exit(), c.status);
    EXPECT_TRUE(p.out().starts_with(c.out_prefix)) << p.out();
    EXPECT_TRUE(p.err().starts_with(c.err_prefix)) << p.err();
  }
  EXPECT_EQ(emu->requests().size(), 0u);
}

TEST_F(ProgramTest, NfsOnLinuxPrintsAndLeavesTheMountpointAlone) {
  auto p = start({"--use-nfs", "--read-only"});
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_EQ(p->err(), "nfs is only supported on macOS\n");
  EXPECT_FALSE(std::filesystem::exists(mnt));
  EXPECT_EQ(emu->requests().size(), 0u);
}

TEST_F(ProgramTest, FailingAccountQueryExitsOneBeforeTouchingTheMountpoint) {
  emu->push_fault(RouteKind::graphql, emulator::Fault::status(401, R"({"error":"bad token"})"));
  auto p = start();
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->err(),
            "failed to fetch workspace id from token: BasicInfo GraphQL request failed with 401 Unauthorized: "
            "{\"error\":\"bad token\"}\n");
  EXPECT_FALSE(std::filesystem::exists(mnt));
}

TEST_F(ProgramTest, WorkspaceIdSkipsTheAccountQuery) {
  VORN_REQUIRE_MOUNT();
  program = mount({"--workspace-id", "7"});
  EXPECT_EQ(emu->request_count(RouteKind::graphql), 0u);
}

TEST_F(ProgramTest, MountsWithTheFixedOptionsAndExitsZeroOnOutsideUnmount) {
  VORN_REQUIRE_MOUNT();
  program = mount();
  auto line = mountinfo_line(mnt);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" - fuse vorn-fuse "), std::string::npos) << *line;
  EXPECT_NE(line->find("nodev"), std::string::npos) << *line;
  EXPECT_NE(line->find("noatime"), std::string::npos) << *line;
  EXPECT_NE(line->find("allow_other"), std::string::npos) << *line;
  EXPECT_EQ(line->find("default_permissions"), std::string::npos) << *line;
  EXPECT_EQ(::umount2(mnt.c_str(), 0), 0);
  EXPECT_EQ(program->wait_exit(), 0);
  program.reset();
}

TEST_F(ProgramTest, TheTokenIsNotInTheProcessList) {
  VORN_REQUIRE_MOUNT();
  program = mount();
  std::ifstream in("/proc/" + std::to_string(program->pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find("--token"), std::string::npos);
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  auto ps = shell("ps -o args= -p " + std::to_string(program->pid()));
  EXPECT_EQ(ps.out.find(kToken), std::string::npos) << ps.out;
}

std::optional<std::string> read_first_line(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// The program's output may go to a pipe whose reader has gone (a pager quit, a log collector
// restarted). Writing there must not end the program: a dead process leaves its mount behind,
// answering ENOTCONN, with the writes of open files lost.
TEST_F(ProgramTest, AnOutputWhoseReaderHasGoneLeavesTheMountServing) {
  VORN_REQUIRE_MOUNT();
  struct Case {
    const char* label;
    bool on_stderr;
    std::vector<std::string> extra;
  } cases[] = {{"standard output, where --debug prints every span", false, {"--debug"}},
               {"standard error, where a failed download prints its line", true, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emu->add_file("/f.txt", "old\n");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    std::vector<std::string> args{"--token", kToken, "--mountpoint", mnt};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramOutputs outputs;
    (c.on_stderr ? outputs.err_fd : outputs.out_fd) = ends[1];
    program = std::make_unique<Program>(VORN_FUSE_BINARY, args, program_env(), outputs);
    ::close(ends[1]);
    while (!mountinfo_line(mnt) && program->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(program->running()) << "exit status " << program->wait_exit().value_or(-1);

    if (c.on_stderr) {
      emu->push_fault(RouteKind::get_signed_url, emulator::Fault::status(500));
      EXPECT_FALSE(read_first_line(path("f.txt"))) << "the download fails, and says so on standard error";
    }
    EXPECT_EQ(read_first_line(path("f.txt")), std::optional<std::string>("old"));
    { std::ofstream(path("f.txt"), std::ios::trunc) << "new\n"; }
    EXPECT_TRUE(program->running());
    EXPECT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(program->wait_exit(), 0);
    if (mountinfo_line(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
    program.reset();
    EXPECT_EQ(emu->read_file("/f.txt"), std::optional<std::string>("new\n"));
  }
}

// A limit on the size of the files the program may write (ulimit -f, set by whoever started it)
// bounds its backing files too. A body or a write past it fails that read or write with EFBIG;
// the program, its mount and every other file's unsaved writes stay.
TEST_F(ProgramTest, AFileSizeLimitFailsTheReadThatPassesItAndLeavesTheMountServing) {
  VORN_REQUIRE_MOUNT();
  constexpr rlim_t kLimit = 1024 * 1024;
  emu->add_generated_file("/big.bin", 4 * kLimit, 6);
  emu->add_file("/f.txt", "old\n");
  program = mount();
  const struct rlimit limit {kLimit, kLimit};
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  const int unsaved = ::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(unsaved, 0) << std::strerror(errno);
  EXPECT_EQ(::write(unsaved, "new\n", 4), 4);

  const int reader = ::open(path("big.bin").c_str(), O_RDWR);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char byte = 0;
  const ssize_t got = ::pread(reader, &byte, 1, static_cast<off_t>(3 * kLimit));
  EXPECT_EQ(got < 0 ? errno : 0, EFBIG);
  ::close(reader);
  EXPECT_EQ(::close(unsaved), 0) << std::strerror(errno);

  EXPECT_TRUE(program->running());
  EXPECT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(program->wait_exit(), 0);
  program.reset();
  EXPECT_EQ(emu->read_file("/f.txt"), std::optional<std::string>("new\n"));
}

// Every file open through the mount holds descriptors in the program: a soft limit far below the
// hard one (1,024 is common) must not cap the files that users hold open through it.
TEST_F(ProgramTest, FilesHeldOpenThroughTheMountOutnumberTheSoftDescriptorLimitItStartedWith) {
  VORN_REQUIRE_MOUNT();
  constexpr rlim_t kSoft = 128;
  constexpr int kFiles = 300;
  struct rlimit ours {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0) << std::strerror(errno);
  if (ours.rlim_max < 8 * kFiles) GTEST_SKIP() << "the hard limit on descriptors is too low here";
  for (int k = 0; k < kFiles; ++k) emu->add_file("/f" + std::to_string(k), "file " + std::to_string(k));
  {
    // The program starts with the low soft limit, as under a service manager's default.
    const struct rlimit low {kSoft, ours.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
    program = mount();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(program);
  std::vector<int> held;
  for (int k = 0; k < kFiles; ++k) {
    const int fd = ::open(path("f" + std::to_string(k)).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "file " << k << ": " << std::strerror(errno);
    if (fd < 0) break;
    held.push_back(fd);
  }
  for (std::size_t k = 0; k < held.size(); ++k) {
    char bytes[32] = {};
    const ssize_t got = ::pread(held[k], bytes, sizeof bytes, 0);
    EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), "file " + std::to_string(k));
  }
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, EachStopSignalUnmountsAndExitsWithItsStatus) {
  VORN_REQUIRE_MOUNT();
  for (auto [sig, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}}) {
    auto p = mount();
    p->signal(sig);
    EXPECT_EQ(p->wait_exit(), status) << sig;
    EXPECT_TRUE(wait_mounted(mnt, false, std::chrono::seconds(10))) << sig;
    EXPECT_EQ(p->err(), "") << sig;
  }
}

// A read is answered once its own bytes are in, and the file's download goes on in a task of its
// own. A stop that comes while that download is held mid-body, after the last close, still
// unmounts and exits with the signal's status, quietly.
TEST_F(ProgramTest, AStopWhileADownloadThatAReadStartedIsHeldExitsWithItsStatus) {
  VORN_REQUIRE_MOUNT();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  emu->add_generated_file("/held.bin", 4 * kMiB, 5);
  const auto remote = emu->read_file("/held.bin");
  ASSERT_TRUE(remote);
  auto held = std::make_shared<emulator::Gate>();
  // The body's first answer breaks after 1 MiB; its retry waits at the gate.
  emu->fault_nth(RouteKind::blob_get, 1, emulator::Fault::blob(emulator::BodyShape::cut_after, kMiB));
  emu->fault_nth(RouteKind::blob_get, 2, emulator::Fault::stall(held));
  program = mount();

  const int fd = ::open(path("held.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string head(64 * 1024, '\0');
  ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size())) << std::strerror(errno);
  EXPECT_EQ(head, remote->substr(0, head.size()));
  // Held before the close: the last close would stop the download before its retry.
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
  ASSERT_EQ(::close(fd), 0);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
  EXPECT_TRUE(wait_mounted(mnt, false, std::chrono::seconds(10)));
  // Only the line of the broken first answer, which the retry followed.
  EXPECT_EQ(program->err(),
            "failed to read download range 0-4194303: failed to read response body: connection closed before the end "
            "of the body\n");
  program.reset();
  held->open();
  EXPECT_EQ(emu->read_file("/held.bin"), remote) << "nothing was uploaded";
}

// A close whose upload failed leaves the file unsaved, and the kernel's release, which it does
// not wait for, uploads it again. An unmount from outside while that upload is under way must
// not end the program before the upload has: the store holds the new bytes afterwards.
TEST_F(ProgramTest, AnOutsideUnmountLetsTheUploadOfAReleaseInFlightFinish) {
  VORN_REQUIRE_MOUNT();
  emu->add_file("/f.txt", "old\n");
  program = mount();
  auto held = std::make_shared<emulator::Gate>();
  emu->push_fault(RouteKind::start_upload, emulator::Fault::status(500));
  emu->push_fault(RouteKind::start_upload, emulator::Fault::stall(held));

  const int fd = ::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "new\n", 4), 4);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_TRUE(held->wait_arrived(1)) << "the release uploads again";

  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
  held->open();
  EXPECT_EQ(program->wait_exit(), 0);
  // Only the line of the close's failed upload.
  EXPECT_EQ(program->err(), "start-upload failed for zarnik://7.account/f.txt with 500 Internal Server Error: \n");
  program.reset();
  EXPECT_EQ(emu->read_file("/f.txt"), std::optional<std::string>("new\n"));
}

// A stop signal ends the program at once, even while a close's upload is held: the close then
// fails rather than reporting the new bytes saved, and the store keeps the old ones whole.
TEST_F(ProgramTest, AStopWhileACloseIsUploadingFailsThatClose) {
  VORN_REQUIRE_MOUNT();
  emu->add_file("/f.txt", "old\n");
  program = mount();
  auto held = std::make_shared<emulator::Gate>();
  emu->push_fault(RouteKind::start_upload, emulator::Fault::stall(held));

  const int fd = ::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "new\n", 4), 4);
  int close_errno = 0;
  std::thread closer([&] { close_errno = ::close(fd) == 0 ? 0 : errno; });
  ASSERT_TRUE(held->wait_arrived(1)) << "the close's upload is on its way";

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
  closer.join();
  EXPECT_NE(close_errno, 0);
  EXPECT_TRUE(wait_mounted(mnt, false, std::chrono::seconds(10)));
  EXPECT_EQ(program->err(), "");
  program.reset();
  held->open();
  EXPECT_EQ(emu->read_file("/f.txt"), std::optional<std::string>("old\n"));
}

// Kilobytes of a /proc/PID/status line ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t status_kib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// Any user of the mount can make a file of hundreds of gigabytes without writing a byte. Its
// upload has parts of a ten-thousandth of its size, so memory that grew with the part would
// grow with the file: here the first ten parts of 43 MB are held at the service before their
// answers are due, and the program must not have grown by anything like their 430 MB meanwhile.
TEST_F(ProgramTest, UploadingAHugeSparseFileKeepsTheProgramsMemoryBounded) {
  VORN_REQUIRE_MOUNT();
  constexpr std::uint64_t kSize = std::uint64_t{400} << 30;  // parts of 42,949,673 bytes
  constexpr std::uint64_t kGrowthLimitKib = 160 * 1024;
  program = mount();
  auto held = std::make_shared<emulator::Gate>();
  struct OpenGate {
    std::shared_ptr<emulator::Gate> gate;
    ~OpenGate() { gate->open(); }
  } opened_at_the_end{held};
  for (int part = 0; part < 10; ++part) emu->push_fault(RouteKind::part_put, emulator::Fault::stall(held));

  const int fd = ::open(path("huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::uint64_t before_kib = status_kib(program->pid(), "VmRSS");
  ASSERT_GT(before_kib, 0u);
  // A truncate reaches the store before it returns: it uploads the file.
  std::thread truncater([fd] {
    (void)::ftruncate(fd, static_cast<off_t>(kSize));
    ::close(fd);
  });
  const bool all_held = held->wait_arrived(10);
  const std::uint64_t peak_kib = status_kib(program->pid(), "VmHWM");

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
  truncater.join();
  EXPECT_TRUE(wait_mounted(mnt, false, std::chrono::seconds(10)));
  program.reset();
  ASSERT_TRUE(all_held) << "ten parts of the upload reach the service";
  EXPECT_LT(peak_kib, before_kib + kGrowthLimitKib) << "resident before the upload " << before_kib << " KiB";
}

// A lazy unmount from outside while a file is open: the writer goes on writing and closes, and
// the program ends only after the last close, with the file's bytes in the store. When the
// close's upload fails, the release uploads again, as on a mount that stays; the kernel mostly
// drops that release as the mount ends, so the program releases the handle itself.
TEST_F(ProgramTest, ALazyUnmountKeepsTheWritesOfAFileStillOpen) {
  VORN_REQUIRE_MOUNT();
  struct Case {
    const char* label;
    int failed_uploads;
    int close_errno;
  } cases[] = {{"the close uploads", 0, 0}, {"the release uploads after the close failed to", 1, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emu->add_file("/f.txt", "old\n");
    program = mount();
    const int fd = ::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "new ", 4), 4);
    ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "bytes\n", 6), 6);
    for (int i = 0; i < c.failed_uploads; ++i) emu->push_fault(RouteKind::start_upload, emulator::Fault::status(500));
    EXPECT_EQ(::close(fd) == 0 ? 0 : errno, c.close_errno);
    EXPECT_EQ(program->wait_exit(), 0) << program->err();
    program.reset();
    EXPECT_EQ(emu->read_file("/f.txt"), std::optional<std::string>("new bytes\n"));
  }
}

// A subscription whose sessions keep ending at once ends the program with status 1. Its mount
// must go with it: a dead one answers ENOTCONN to every use of the path, and a new start of the
// program then cannot even look at its mountpoint.
TEST_F(ProgramTest, ASubscriptionThatKeepsDyingTakesTheMountAlongWhenItEndsTheProgram) {
  VORN_REQUIRE_MOUNT();
  program = mount();
  // Each session is closed as soon as it has subscribed, until two end within a second.
  for (std::uint64_t sessions = 1; program->running() && sessions <= 20;) {
    if (emu->wait_for_subscribes(sessions, std::chrono::milliseconds(100))) {
      emu->close_subscriptions();
      ++sessions;
    }
  }
  EXPECT_EQ(program->wait_exit(), 1);
  EXPECT_TRUE(program->err().ends_with("\n\n\n[!!!] WebSocket poller keeps dying\n")) << program->err();
  EXPECT_FALSE(mountinfo_line(mnt));
  struct stat st {};
  EXPECT_EQ(::stat(mnt.c_str(), &st), 0) << std::strerror(errno);
  program.reset();

  emu->add_file("/f.txt", "after\n");
  program = mount();
  EXPECT_EQ(read_first_line(path("f.txt")), std::optional<std::string>("after"));
}

// Once unmounted from outside, the program may go on for a while: uploading the last changes, or
// serving the files still open through a lazily detached mount. Whatever is mounted at the path
// by the time a stop signal comes is not the program's to detach.
TEST_F(ProgramTest, AStopAfterAnOutsideUnmountLeavesWhatIsMountedThereNowAlone) {
  VORN_REQUIRE_MOUNT();
  struct Case {
    const char* label;
    bool lazily;
    const char* err;
  } cases[] = {{"unmounted while the release's upload runs", false,
                "start-upload failed for zarnik://7.account/f.txt with 500 Internal Server Error: \n"},
               {"lazily detached while a file stays open", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emu->add_file("/f.txt", "old\n");
    program = mount();
    auto held = std::make_shared<emulator::Gate>();
    const int fd = ::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    if (c.lazily) {
      ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    } else {
      emu->push_fault(RouteKind::start_upload, emulator::Fault::status(500));
      emu->push_fault(RouteKind::start_upload, emulator::Fault::stall(held));
      EXPECT_EQ(::close(fd), -1);
      ASSERT_TRUE(held->wait_arrived(1)) << "the release uploads again";
      ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    }

    ASSERT_EQ(::mount("other", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    { std::ofstream(path("mark")) << "other\n"; }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(), 143);
    held->open();
    if (c.lazily) ::close(fd);
    EXPECT_EQ(read_first_line(path("mark")), std::optional<std::string>("other"));
    auto line = mountinfo_line(mnt);
    EXPECT_TRUE(line && line->find(" - tmpfs other ") != std::string::npos) << line.value_or("nothing mounted");
    EXPECT_EQ(program->err(), c.err);
    program.reset();
    while (mountinfo_line(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
  }
}

TEST_F(ProgramTest, RegularFileAtTheMountpointStopsWith101) {
  VORN_REQUIRE_MOUNT();
  { std::ofstream(mnt) << "not a directory"; }
  auto p = start();
  EXPECT_EQ(p->wait_exit(), 101);
  const std::string err = p->err();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  struct stat st {};
  ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Run as a user allowed one process only, the program cannot start its runtime's threads: it
// stops with its message and 101 instead of aborting.
TEST_F(ProgramTest, ARuntimeThatCannotStartItsThreadsStopsWith101) {
  VORN_REQUIRE_MOUNT();  // root, to change user
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  // A user id no one else runs as, so only this process counts against the limit.
  Program p("/usr/bin/prlimit",
            {"--nproc=1", "/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", VORN_FUSE_BINARY,
             "--token", kToken, "--workspace-id", "7", "--mountpoint", mnt},
            program_env());
  EXPECT_EQ(p.wait_exit(), 101);
  const std::string err = p.err();
  EXPECT_TRUE(err.starts_with("failed to start runtime thread 1 of ")) << err;
  EXPECT_NE(err.find(": Resource temporarily unavailable\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(std::filesystem::exists(mnt));
  EXPECT_EQ(emu->requests().size(), 0u);
}

// The runtime, like the FUSE workers, runs one thread per processor the process may use.
TEST_F(ProgramTest, RuntimeThreadsFollowTheCpuAffinity) {
  VORN_REQUIRE_MOUNT();
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a machine with two processors";
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  program = std::make_unique<Program>(
      "/usr/bin/taskset",
      std::vector<std::string>{"-c", std::to_string(cpu), VORN_FUSE_BINARY, "--token", kToken, "--workspace-id", "7",
                               "--mountpoint", mnt},
      program_env());
  ASSERT_TRUE(wait_mounted(mnt, true)) << program->err();
  // Once the subscription has connected, Asio's resolver thread exists too; started from a
  // runtime thread, it carries that thread's name.
  ASSERT_TRUE(emu->wait_for_subscribes(1));
  int runtime_threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(program->pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    runtime_threads += name == "vorn-runtime" ? 1 : 0;
  }
  EXPECT_EQ(runtime_threads, 1 + 1);
}

TEST_F(ProgramTest, MissingMountpointIsCreatedWithItsParents) {
  VORN_REQUIRE_MOUNT();
  mnt = dir + "/a/b/mnt";
  program = mount();
  EXPECT_TRUE(mountinfo_line(mnt));
}

}  // namespace
}  // namespace vorn::e2e

namespace vorn::e2e {
namespace {

// The program with TMPDIR set to a place the test chooses.
class TemporaryDirectoryPlace : public ProgramTest {
 protected:
  std::map<std::string, std::string> program_env() const override {
    auto env = ProgramTest::program_env();
    env["TMPDIR"] = tmpdir;
    return env;
  }
  std::string tmpdir;
};

// A temporary directory inside the mount would have every backing file made through the mount
// itself, and the first open would hang it for good: the program refuses to mount, and says why.
// A directory beside the mount point is fine, even with the mount point's name at its start.
TEST_F(TemporaryDirectoryPlace, InsideTheMountIsRefusedBeforeMounting) {
  VORN_REQUIRE_MOUNT();
  emu->add_dir("/tmp");
  emu->add_file("/f.txt", "stored\n");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(mnt.c_str(), (dir + "/link").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((mnt + "-tmp").c_str(), 0700), 0) << std::strerror(errno);
  // Leads into the mount once it is made; until then it leads nowhere.
  ASSERT_EQ(::symlink((mnt + "/tmp").c_str(), (dir + "/ahead").c_str()), 0) << std::strerror(errno);
  // Before the mount hides it, a name under the mount point leads out of it.
  emu->add_dir("/scratch");
  ASSERT_EQ(::symlink((mnt + "-tmp").c_str(), (mnt + "/scratch").c_str()), 0) << std::strerror(errno);
  const struct {
    const char* label;
    std::string tmpdir;
    bool refused;
  } cases[] = {{"a directory of the mount", mnt + "/tmp", true},
               {"the mount point itself, with a slash", mnt + "/", true},
               {"a directory of the mount through a link", dir + "/link/tmp", true},
               {"a link into the mount that leads nowhere until it is made", dir + "/ahead", true},
               {"a name of the mount that is a link out of it until it is made", mnt + "/scratch", true},
               {"beside the mount point", mnt + "-tmp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tmpdir = c.tmpdir;
    program = start();
    if (c.refused) {
      EXPECT_EQ(program->wait_exit(std::chrono::seconds(30)), 101);
      EXPECT_NE(program->err().find("temporary directory " + c.tmpdir + " lies inside the mount point " + mnt),
                std::string::npos)
          << program->err();
      EXPECT_FALSE(mountinfo_line(mnt));
      if (mountinfo_line(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
    } else {
      ASSERT_TRUE(wait_mounted(mnt, true)) << program->err();
      EXPECT_EQ(read_first_line(path("f.txt")), std::optional<std::string>("stored"));
      EXPECT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
      EXPECT_EQ(program->wait_exit(), 0);
    }
    program.reset();
  }
}

}  // namespace
}  // namespace vorn::e2e
