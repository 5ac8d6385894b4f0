// Signals to a caller whose request waits on the network (a body, an upload, a listing): a
// killed caller dies at once rather than when the network answers (an unkillable process, for
// ever when the server stalls), a caller that handles the signal still gets its answer, and
// nothing stays open or unsaved once the network has answered.
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/owned_fd.hpp"
#include "emulator/fault.hpp"
#include "fs/cache_refresh.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"

namespace vorn::fuse::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 8 * kMiB;
constexpr off_t kReadAt = 7 * kMiB;
constexpr std::size_t kReadBytes = 4096;

struct Waiting {
  const char* name;
  // O_RDONLY: the open waits for the whole body (the kernel then reads it itself); O_RDWR: the
  // open returns at once and the read waits for its range.
  int flags;
};

class CallerSignalled : public AdapterMountTest, public ::testing::WithParamInterface<Waiting> {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    if (HasFatalFailure()) return;
    emulator->add_generated_file("/big.bin", kSize, 41);
    remote = *emulator->read_file("/big.bin");
    // Every range of the body waits at the gate.
    for (int i = 0; i < 64; ++i) emulator->push_fault(emulator::RouteKind::blob_get, emulator::Fault::stall(held));
    mount();
    file = path("big.bin");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
  }

  // Blocks until the caller's request waits for the body.
  void wait_until_the_request_waits() {
    ASSERT_TRUE(held->wait_arrived(1));
    if (GetParam().flags == O_RDWR) {
      ASSERT_TRUE(wait_for_operations_in_flight(1));
    }
  }

  std::shared_ptr<emulator::Gate> held = std::make_shared<emulator::Gate>();
  std::string remote;
  std::string file;
};

// Opens a gate when the test ends, so that nothing waits at it for ever.
struct OpenAtEnd {
  explicit OpenAtEnd(std::shared_ptr<emulator::Gate> gate) : gate(std::move(gate)) {}
  ~OpenAtEnd() { gate->open(); }
  std::shared_ptr<emulator::Gate> gate;
};

// A forked caller of the mount. It closes what it inherited but `keep`: a copy of this
// process's FUSE descriptors would keep the mount alive after the test, with the caller stuck
// in it. Killed and reaped at the end if the test has not reaped it.
class Child {
 public:
  explicit Child(const std::function<void()>& body, int keep = -1) {
    pid = ::fork();
    if (pid != 0) return;
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != keep) ::close(fd);
    }
    body();
    ::_exit(0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0 || done_) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status_, 0);
  }

  // Reaps the child; false if it is still there after `limit`, which only keeps a broken test
  // from hanging.
  bool reaped(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until) {
      const pid_t r = ::waitpid(pid, &status_, WNOHANG);
      if (r == pid) done_ = true;
      if (r < 0 && errno != EINTR) break;
      if (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done_;
  }
  // Reaps it, waiting as long as it takes.
  int status() {
    if (!done_ && ::waitpid(pid, &status_, 0) == pid) done_ = true;
    return status_;
  }
  bool killed() {
    const int s = status();
    return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL;
  }

  // Waits until the child waits for an answer of a mount.
  bool in_a_call() const {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    return vorn::testing::eventually([&] { return vorn::testing::read_file(wchan) == "request_wait_answer"; });
  }

  // After a signal that the child handles, in the middle of a call on `mount`: waits until the
  // kernel has interrupted its request (it then waits on, killable only) and the mount has read
  // that interrupt. The kernel hands the mount's workers an interrupt before any request, so
  // once a later request of ours is answered the interrupt has been read.
  bool interrupted_in_call(const std::string& mount) const {
    const std::string stat_file = "/proc/" + std::to_string(pid) + "/stat";
    const bool killable_only = vorn::testing::eventually([&] {
      const std::string stat = vorn::testing::read_file(stat_file);
      const auto end_of_command = stat.rfind(") ");
      return end_of_command != std::string::npos && stat.substr(end_of_command + 2, 1) == "D";
    });
    for (int round = 0; round < 2; ++round) {
      struct statx st {};
      if (::statx(AT_FDCWD, mount.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE, &st) != 0) return false;
    }
    return killable_only;
  }

  // Kills the child while `held` holds its request: it must die at once, the gate still closed.
  void expect_dies_at_a_kill(emulator::Gate& held, const char* waiting_for) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(reaped()) << "the killed caller still waits for " << waiting_for;
    held.open();
    EXPECT_TRUE(killed());
  }

  pid_t pid = -1;

 private:
  bool done_ = false;
  int status_ = 0;
};

// A child that opens `file` with `flags`, writes `bytes` at its start and then waits to be killed
// with the file still open; given back once the bytes are written (null if they were not).
std::unique_ptr<Child> writer_holding_the_file(const std::string& file, int flags, const std::string& bytes) {
  int ready[2];
  if (::pipe(ready) != 0) return nullptr;
  auto child = std::make_unique<Child>([&] {
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) ::_exit(1);
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) ::_exit(2);
    char byte = 0;
    (void)::write(ready[1], &byte, 1);
    ::pause();
  }, ready[1]);
  ::close(ready[1]);
  char byte = 0;
  const bool written = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!written) return nullptr;
  return child;
}

// Forked: opens the file, reads kReadBytes at kReadAt and exits 0 when they are `expected`,
// 2 when the read failed, 3 when it got other bytes. Only async-signal-safe calls.
[[noreturn]] void read_in_child(const std::string& file, int flags, const std::string& expected) {
  const int fd = ::open(file.c_str(), flags);
  if (fd < 0) ::_exit(1);
  char bytes[kReadBytes];
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, kReadAt);
  if (n != static_cast<ssize_t>(sizeof bytes)) ::_exit(2);
  ::_exit(std::memcmp(bytes, expected.data(), sizeof bytes) == 0 ? 0 : 3);
}

TEST_P(CallerSignalled, AKilledCallerDiesAtOnceAndLeavesNothingOpen) {
  const std::string expected = remote.substr(kReadAt, kReadBytes);
  Child child([&] { read_in_child(file, GetParam().flags, expected); });
  const OpenAtEnd release_the_body(held);
  wait_until_the_request_waits();
  child.expect_dies_at_a_kill(*held, "the body");

  // The body arrives after all; the killed caller's open handle is closed and the file whole.
  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(file), remote);
  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(emulator->read_file("/big.bin"), remote);
  EXPECT_EQ(remote_changes(), 0u);
}

void ignore_signal(int) {}

TEST_P(CallerSignalled, ACallerThatHandlesTheSignalGetsItsBytes) {
  const std::string expected = remote.substr(kReadAt, kReadBytes);
  Child child([&] {
    struct sigaction handled {};
    handled.sa_handler = ignore_signal;  // no SA_RESTART: an EINTR would reach the caller
    ::sigaction(SIGUSR1, &handled, nullptr);
    read_in_child(file, GetParam().flags, expected);
  });
  const OpenAtEnd release_the_body(held);
  wait_until_the_request_waits();
  ASSERT_EQ(::kill(child.pid, SIGUSR1), 0);
  held->open();
  const int status = child.status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open failed, 2: read failed, 3: other bytes";
  EXPECT_TRUE(wait_for_handles_released());
}

// The kernel interrupts a request once, at its caller's first signal: a caller that handled that
// one and is killed afterwards dies at once all the same.
TEST_P(CallerSignalled, ACallerKilledAfterASignalItHandledDiesAtOnce) {
  const std::string expected = remote.substr(kReadAt, kReadBytes);
  Child child([&] {
    struct sigaction handled {};
    handled.sa_handler = ignore_signal;
    ::sigaction(SIGUSR1, &handled, nullptr);
    read_in_child(file, GetParam().flags, expected);
  });
  const OpenAtEnd release_the_body(held);
  wait_until_the_request_waits();
  ASSERT_EQ(::kill(child.pid, SIGUSR1), 0);
  ASSERT_TRUE(child.interrupted_in_call(path()));
  child.expect_dies_at_a_kill(*held, "the body");

  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(file), remote);
  EXPECT_TRUE(wait_for_handles_released());
}

// A process killed in close(2) while the flush uploads: it dies at once, and the upload goes on
// to put its bytes in the store.
TEST_F(AdapterMountTest, AWriterKilledWhileItsCloseUploadsDiesAndItsBytesReachTheStore) {
  emulator->add_file("/notes.txt", "old contents\n");
  mount();
  const std::string file = path("notes.txt");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
  auto held = std::make_shared<emulator::Gate>();
  emulator->push_fault(emulator::RouteKind::start_upload, emulator::Fault::stall(held));
  const std::string written = "written before the kill\n";
  Child child([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) ::_exit(1);
    if (::write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size())) ::_exit(2);
    ::close(fd);
  });
  const OpenAtEnd release_the_upload(held);
  ASSERT_TRUE(held->wait_arrived(1));
  child.expect_dies_at_a_kill(*held, "the upload");

  // The release that the kernel sent for the dead writer is answered once the upload is done.
  expect_store_and_fresh_read("/notes.txt", file, written);
}

// A process killed while it holds a file with unsaved changes closes it as it exits, and no
// interrupt comes for that close: it dies at once all the same, and the upload goes on.
TEST_F(AdapterMountTest, AProcessKilledWithUnsavedChangesDiesAndTheyReachTheStore) {
  emulator->add_file("/draft.txt", "old contents\n");
  mount();
  const std::string file = path("draft.txt");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
  auto held = std::make_shared<emulator::Gate>();
  emulator->push_fault(emulator::RouteKind::start_upload, emulator::Fault::stall(held));
  const std::string written = "written, then killed\n";
  const auto child = writer_holding_the_file(file, O_WRONLY | O_TRUNC, written);
  ASSERT_TRUE(child);
  const OpenAtEnd release_the_upload(held);
  child->expect_dies_at_a_kill(*held, "the upload");

  expect_store_and_fresh_read("/draft.txt", file, written);
}

// Another process writes the same file while the upload that a killed process's exit started is
// on its way: the write waits for that upload, and both processes' bytes reach the store.
TEST_F(AdapterMountTest, AWriteBesideTheUploadOfAKilledProcessReachesTheStoreToo) {
  emulator->add_file("/shared.txt", "old contents\n");
  mount();
  const std::string file = path("shared.txt");
  const int mine = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(mine, 0) << std::strerror(errno);
  auto held = std::make_shared<emulator::Gate>();
  emulator->push_fault(emulator::RouteKind::start_upload, emulator::Fault::stall(held));
  const auto child = writer_holding_the_file(file, O_WRONLY, "KKKK");
  ASSERT_TRUE(child);
  const OpenAtEnd release_the_upload(held);
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  ASSERT_TRUE(held->wait_arrived(1));
  EXPECT_TRUE(child->reaped()) << "the killed process still waits for the upload";
  // The dead process's release has begun: only this test's handle is left in the table.
  ASSERT_TRUE(wait_for_open_handles(1));

  ssize_t written = -1;
  std::thread writer([&] { written = ::pwrite(mine, "WW", 2, 6); });
  EXPECT_TRUE(wait_for_operations_in_flight(1)) << "the write waits for the upload";
  held->open();
  writer.join();
  EXPECT_EQ(written, 2);
  ASSERT_EQ(::close(mine), 0) << std::strerror(errno);

  expect_store_and_fresh_read("/shared.txt", file, "KKKKcoWWents\n");
}

// A process that exits of its own accord with a file still open has it uploaded by the time it
// can be reaped, as a close would have.
TEST_F(AdapterMountTest, AProcessThatExitsWithAFileOpenHasItUploadedWhenReaped) {
  emulator->add_file("/left_open.txt", "old contents\n");
  mount();
  const std::string file = path("left_open.txt");
  const std::string written = "written, never closed\n";
  Child child([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) ::_exit(1);
    if (::write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size())) ::_exit(2);
    ::_exit(0);
  });
  const int status = child.status();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(emulator->read_file("/left_open.txt"), written);
}

// A program that starts another with a written file still open on a close-on-exec descriptor
// (Python's files, system(3), posix_spawn) closes it inside execve, which holds the process's
// exec lock until the flush is answered: the flush must not wait on anything that lock guards,
// such as reading the caller's /proc entries, or the exec, the mount and every `ps` hang.
TEST_F(AdapterMountTest, AFileClosedByTheExecOfItsWriterIsUploadedAndTheExecGoesOn) {
  emulator->add_file("/spawner.txt", "old contents\n");
  mount();
  const std::string file = path("spawner.txt");
  struct stat mounted {};
  ASSERT_EQ(::stat(path().c_str(), &mounted), 0) << std::strerror(errno);
  const std::string written = "written, closed by the exec\n";
  Child child([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    if (::write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size())) ::_exit(2);
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(3);
  });
  const bool reaped = child.reaped();
  if (!reaped) {
    // Ends the deadlock, so that the test fails rather than hangs.
    const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(minor(mounted.st_dev)) + "/abort";
    const int fd = ::open(abort.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)::write(fd, "1", 1);
      ::close(fd);
    }
  }
  ASSERT_TRUE(reaped) << "the exec still waits for its flush";
  const int status = child.status();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: open failed, 2: write failed, 3: exec failed";
  expect_store_and_fresh_read("/spawner.txt", file, written);
}

struct ParkedWrite {
  const char* name;
  // The child opens the file only when told to write, so that its open waits for the upload
  // rather than its write.
  bool opens_when_told;
  bool handled_signal_first;  // the caller handled a signal in its call before the kill
  // What the store holds at the end: a write that was sent is made; an open that its caller left
  // changes nothing.
  const char* stored;
};

class WriterBehindAnUpload : public AdapterMountTest, public ::testing::WithParamInterface<ParkedWrite> {};

// A write through one handle waits while another handle's flush uploads the file, and so does an
// open for writing. A process killed in either dies at once: the write it had sent is made when
// the upload ends, and its release uploads it after the flush's bytes.
TEST_P(WriterBehindAnUpload, AKilledWriterDiesAtOnceAndEveryWriteReachesTheStore) {
  emulator->add_file("/parked.txt", "old contents\n");
  mount();
  const std::string file = path("parked.txt");
  // The child opens the file, says so, and writes when told to. It is made first: a copy of a
  // descriptor of ours would send a flush of our writes as the child closes it.
  int talk[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, talk), 0);
  const ParkedWrite& c = GetParam();
  Child child([&] {
    struct sigaction handled {};
    handled.sa_handler = ignore_signal;
    if (c.handled_signal_first) ::sigaction(SIGUSR1, &handled, nullptr);
    int fd = c.opens_when_told ? -1 : ::open(file.c_str(), O_WRONLY);
    if (fd < 0 && !c.opens_when_told) ::_exit(1);
    char byte = 0;
    if (::write(talk[1], &byte, 1) != 1 || ::read(talk[1], &byte, 1) != 1) ::_exit(2);
    if (c.opens_when_told) fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    (void)::pwrite(fd, "KK", 2, 0);
    ::_exit(3);
  }, talk[1]);
  ::close(talk[1]);
  const OwnedFd to_child(talk[0]);
  char byte = 0;
  ASSERT_EQ(::read(to_child.get(), &byte, 1), 1) << "the child did not open the file";

  OwnedFd mine(::open(file.c_str(), O_RDWR));
  ASSERT_TRUE(mine.valid()) << std::strerror(errno);
  ASSERT_EQ(::pwrite(mine.get(), "WW", 2, 6), 2) << std::strerror(errno);
  auto held = std::make_shared<emulator::Gate>();
  emulator->push_fault(emulator::RouteKind::start_upload, emulator::Fault::stall(held));
  // A close of a second descriptor uploads with the file still open (fsync would hold the
  // inode's lock, which the kernel takes for a write before it reaches the mount).
  const int second = ::dup(mine.get());
  ASSERT_GE(second, 0) << std::strerror(errno);
  int closed = -1;
  std::jthread closer([&] { closed = ::close(second); });
  const OpenAtEnd release_the_upload(held);
  ASSERT_TRUE(held->wait_arrived(1));
  ASSERT_EQ(::write(to_child.get(), &byte, 1), 1);
  if (c.opens_when_told) {
    // The open waits for the upload before it takes a handle; nothing shows it in flight.
    EXPECT_TRUE(child.in_a_call());
  } else {
    // The flush and the child's write.
    EXPECT_TRUE(wait_for_operations_in_flight(2)) << "the write does not wait for the upload";
  }
  if (c.handled_signal_first) {
    ASSERT_EQ(::kill(child.pid, SIGUSR1), 0);
    EXPECT_TRUE(child.interrupted_in_call(path()));
  }
  child.expect_dies_at_a_kill(*held, "the upload");
  closer.join();
  EXPECT_EQ(closed, 0) << std::strerror(errno);
  ASSERT_EQ(::close(mine.release()), 0) << std::strerror(errno);

  expect_store_and_fresh_read("/parked.txt", file, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Kills, WriterBehindAnUpload,
                         ::testing::Values(
                             ParkedWrite{"write_killed", false, false, "KKd coWWents\n"},
                             ParkedWrite{"write_killed_after_a_signal_it_handled", false, true, "KKd coWWents\n"},
                             ParkedWrite{"open_killed", true, false, "old coWWents\n"},
                             ParkedWrite{"open_killed_after_a_signal_it_handled", true, true, "old coWWents\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Waits, CallerSignalled,
                         ::testing::Values(Waiting{"open_for_reading", O_RDONLY}, Waiting{"read", O_RDWR}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another client made the file after the root was listed here, so a read-only open with O_CREAT
// reaches us as a creation, which opens the file found at the name and waits for its body: a
// killed caller dies at once all the same.
TEST_F(AdapterMountTest, AKilledCallerOfAReadOnlyCreationOfAFileMadeElsewhereDiesAtOnce) {
  mount();
  if (!state->passthrough.load()) GTEST_SKIP() << "a read-only open waits for the body only with passthrough";
  DIR* root = ::opendir(path().c_str());
  ASSERT_NE(root, nullptr) << std::strerror(errno);
  while (::readdir(root) != nullptr) {
  }
  ::closedir(root);
  emulator->add_generated_file("/big.bin", kSize, 41);
  const std::string remote = *emulator->read_file("/big.bin");
  auto held = std::make_shared<emulator::Gate>();
  for (int i = 0; i < 64; ++i) emulator->push_fault(emulator::RouteKind::blob_get, emulator::Fault::stall(held));
  const std::string file = path("big.bin");

  Child child([&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT, 0644);
    ::_exit(fd < 0 ? 1 : 0);
  });
  const OpenAtEnd release_the_body(held);
  ASSERT_TRUE(held->wait_arrived(1));
  child.expect_dies_at_a_kill(*held, "the body");

  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(file), remote);
  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(emulator->read_file("/big.bin"), remote);
}

// ---- Callers that wait for a listing: stat, ls, cd, find ----

enum class Call { stat, list };

struct ListingWait {
  const char* name;
  const char* at;  // under the mount; "" is its root
  Call call;
  // The cache was dropped first, as the end of the change subscription drops it, so that even
  // the root must be listed again.
  bool cache_dropped;
  // What the call sees: "directory", "file of N bytes", or the names listed, one a line.
  const char* expected;
};

// What a stat call saw, as a forked caller reports it.
struct StatSeen {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
};

// Forked: makes `call` on `at` and writes what it saw to `out` (a StatSeen, or each name listed
// and a newline); exits 0, or 2 when the call failed. Only async-signal-safe calls.
[[noreturn]] void call_in_child(const std::string& at, Call call, int out) {
  if (call == Call::stat) {
    struct statx st {};
    // Forced: the kernel asks the mount even while it still holds the attributes.
    if (::statx(AT_FDCWD, at.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE, &st) != 0) ::_exit(2);
    const StatSeen seen{static_cast<std::uint32_t>(st.stx_mode & S_IFMT), st.stx_size};
    (void)::write(out, &seen, sizeof seen);
    ::_exit(0);
  }
  const int dir = ::open(at.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) ::_exit(2);
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n < 0) ::_exit(2);
    if (n == 0) ::_exit(0);
    for (long next = 0; next < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + next);
      (void)::write(out, entry->d_name, std::strlen(entry->d_name));
      (void)::write(out, "\n", 1);
      next += entry->d_reclen;
    }
  }
}

// Everything written to `fd` until its last writer closes it.
std::string read_to_end(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// A report of call_in_child in the words of ListingWait::expected; names sorted.
std::string described(Call call, const std::string& report) {
  if (call == Call::stat) {
    StatSeen seen;
    if (report.size() != sizeof seen) return "no attributes";
    std::memcpy(&seen, report.data(), sizeof seen);
    if (seen.type == S_IFDIR) return "directory";
    if (seen.type == S_IFREG) return "file of " + std::to_string(seen.size) + " bytes";
    return "type " + std::to_string(seen.type);
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < report.size();) {
    const auto end = report.find('\n', at);
    names.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return text;
}

class CallerOfAHeldListing : public AdapterMountTest, public ::testing::WithParamInterface<ListingWait> {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    if (HasFatalFailure()) return;
    emulator->add_file("/docs/a.txt", "alpha\n");
    emulator->add_file("/docs/b.txt", "beta\n");
    emulator->add_file("/top.txt", "top\n");
    mount();
    if (HasFatalFailure()) return;
    if (GetParam().cache_dropped) runtime.run(fs::clear_inode_slots(*state));
    emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::stall(held));
    target = path(GetParam().at);
  }

  // Starts the call in a child; `prepare` runs in the child first. Its report arrives on
  // `report` once it ends.
  std::unique_ptr<Child> start_call(const std::function<void()>& prepare = {}) {
    int ends[2];
    if (::pipe(ends) != 0) return nullptr;
    const std::string at = target;
    const Call call = GetParam().call;
    auto child = std::make_unique<Child>([&] {
      if (prepare) prepare();
      call_in_child(at, call, ends[1]);
    }, ends[1]);
    ::close(ends[1]);
    report = ends[0];
    return child;
  }

  // What the last call started saw.
  std::string seen() {
    const std::string bytes = read_to_end(report);
    ::close(report);
    report = -1;
    return described(GetParam().call, bytes);
  }

  // What a fresh caller sees now.
  std::string seen_afresh() {
    auto child = start_call();
    const int status = child->status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh call failed";
    return seen();
  }

  void TearDown() override {
    if (report >= 0) ::close(report);
    AdapterMountTest::TearDown();
  }

  std::shared_ptr<emulator::Gate> held = std::make_shared<emulator::Gate>();
  std::string target;
  int report = -1;
};

TEST_P(CallerOfAHeldListing, AKilledCallerDiesAtOnceAndLeavesNothingOpen) {
  auto child = start_call();
  ASSERT_TRUE(child);
  const OpenAtEnd release_the_listing(held);
  ASSERT_TRUE(held->wait_arrived(1));
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  EXPECT_TRUE(child->reaped()) << "the killed caller still waits for the listing";
  held->open();
  EXPECT_TRUE(child->killed());

  // The listing arrives after all; what it brought is what the next caller sees, and no
  // directory handle opened for the dead caller stays behind.
  EXPECT_EQ(seen_afresh(), GetParam().expected);
  EXPECT_TRUE(wait_for_dir_handles_released());
  EXPECT_TRUE(wait_for_handles_released());
  EXPECT_EQ(remote_changes(), 0u);
  EXPECT_TRUE(unmount()) << "the mount is still busy";
}

TEST_P(CallerOfAHeldListing, ACallerThatHandlesTheSignalGetsItsAnswer) {
  auto child = start_call([] {
    struct sigaction handled {};
    handled.sa_handler = ignore_signal;  // no SA_RESTART: an EINTR would reach the caller
    ::sigaction(SIGUSR1, &handled, nullptr);
  });
  ASSERT_TRUE(child);
  const OpenAtEnd release_the_listing(held);
  ASSERT_TRUE(held->wait_arrived(1));
  ASSERT_EQ(::kill(child->pid, SIGUSR1), 0);
  held->open();
  const int status = child->status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the call failed";
  EXPECT_EQ(seen(), GetParam().expected);
  EXPECT_TRUE(wait_for_dir_handles_released());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CallerOfAHeldListing,
    ::testing::Values(ListingWait{"lookup", "docs/a.txt", Call::stat, false, "file of 6 bytes"},
                      ListingWait{"getattr", "", Call::stat, true, "directory"},
                      ListingWait{"opendir", "", Call::list, true, ".\n..\ndocs\ntop.txt\n"},
                      ListingWait{"readdir", "docs", Call::list, false, ".\n..\na.txt\nb.txt\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::fuse::testing
