// The session on real mounts: the mount table, worker descriptors under load, EIO and ENOSYS
// answers, and file operations end to end through the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_session/mount_fixture.hpp"

namespace vorn::fuse_session::testing {
namespace {

// Splits a comma-separated option list into a set, so order and duplicates do not matter; an empty
// string gives an empty set.
std::set<std::string> split_options(const std::string& s) {
  std::set<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.insert(item);
  return out;
}

struct MountInfo {
  std::set<std::string> mount_options;
  std::string fstype;
  std::string source;
  std::set<std::string> super_options;
};

// A /proc/self/mountinfo line holds the id, parent id, major:minor, root, mount point and mount
// options, then optional fields up to "-", then fstype, source and superblock options; the first
// line whose mount point matches exactly is returned.
std::optional<MountInfo> find_mount(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string id, parent, dev, root, point, options;
    fields >> id >> parent >> dev >> root >> point >> options;
    if (point != mountpoint) continue;
    std::string word;
    // Skips the optional fields up to the "-" separator.
    while (fields >> word && word != "-") {
    }
    MountInfo info;
    std::string super;
    fields >> info.fstype >> info.source >> super;
    info.mount_options = split_options(options);
    info.super_options = split_options(super);
    return info;
  }
  return std::nullopt;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MountTableTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { VORN_REQUIRE_MOUNT(); }
};

TEST_P(MountTableTest, ShowsExactlyTheRequestedOptionsAndEndsOnOutsideUnmount) {
  const bool read_only = GetParam();
  SessionOptions options;
  options.mount.read_only = read_only;
  Mounted m(std::make_shared<MemoryFs>(), options);
  ASSERT_TRUE(m.ok()) << m.mount_error();

  struct stat st{};
  // stat on the mount root blocks until the session answers, so success shows that the mount is
  // served.
  ASSERT_EQ(::stat(m.path().c_str(), &st), 0);  // served: INIT and GETATTR answered
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const auto info = find_mount(m.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->source, "vorn-fuse");
  EXPECT_EQ(info->fstype, "fuse");
  const std::string rw = read_only ? "ro" : "rw";
  // The sets are compared whole, so any extra mount option also fails the check.
  EXPECT_EQ(info->mount_options, (std::set<std::string>{rw, "nodev", "noatime"}));
  EXPECT_EQ(info->super_options,
            (std::set<std::string>{rw, "user_id=" + std::to_string(::getuid()),
                                   "group_id=" + std::to_string(::getgid()), "allow_other"}));

  // An unmount from outside the session must end the run cleanly, and the mount-table entry must
  // be gone.
  ASSERT_EQ(run_command("umount '" + m.path() + "'"), 0);
  auto ended = m.wait();
  EXPECT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_FALSE(find_mount(m.path()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, MountTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "read_only" : "read_write"; });

TEST(FusermountPath, MountsServesAndUnmounts) {
  VORN_REQUIRE_MOUNT();
  if (run_command("command -v fusermount3 >/dev/null") != 0) {
    // fusermount3 is required in CI; elsewhere the test is skipped when it is missing.
    if (in_ci()) FAIL() << "fusermount3 is missing (package fuse3)";
    GTEST_SKIP() << "fusermount3 is missing (package fuse3)";
  }
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("hello", "through fusermount3");
  SessionOptions options;
  options.mount.method = MountMethod::fusermount;
  Mounted m(fs, options);
  ASSERT_TRUE(m.ok()) << m.mount_error();
  EXPECT_EQ(read_file(m.path("hello")), "through fusermount3");
  const auto info = find_mount(m.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->source, "vorn-fuse");
  EXPECT_TRUE(info->super_options.count("allow_other"));
  // This time the mount is undone through the session itself, after which wait() returns success.
  ASSERT_TRUE(m.session().unmount().has_value());
  EXPECT_TRUE(m.wait().has_value());
}

TEST(Workers, ParallelRequestsAreServedOnEveryDescriptor) {
  VORN_REQUIRE_MOUNT();
  constexpr unsigned kWorkers = 4;
  MemoryFsOptions fo;
  fo.gate_workers = kWorkers;
  for (unsigned i = 0; i < 2 * kWorkers; ++i) {
    // There are twice as many gated names as workers, so lookups queue behind held workers.
    fo.gated_names.insert("p" + std::to_string(i));
  }
  auto fs = std::make_shared<MemoryFs>(fo);
  for (const auto& name : fo.gated_names) fs->add_file(name, "x");
  SessionOptions options;
  options.workers = kWorkers;
  Mounted m(fs, options);
  ASSERT_TRUE(m.ok()) << m.mount_error();

  // Each gated lookup holds its worker until four workers are held at once, so the lookups can
  // only all finish if requests were read (and answered) on all four descriptors.
  std::vector<std::thread> callers;
  // Each thread writes only its own slot; -1 stays when a thread never stored a result.
  std::vector<int> results(fo.gated_names.size(), -1);
  unsigned i = 0;
  for (const auto& name : fo.gated_names) {
    // name and i are copied because the loop changes them; m and results are shared by reference
    // and outlive the threads, which are joined below.
    callers.emplace_back([&, name, i] {
      struct stat st{};
      results[i] = ::stat(m.path(name).c_str(), &st) == 0 ? 0 : errno;
    });
    ++i;
  }
  for (auto& t : callers) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_TRUE(fs->gate_filled()) << "four lookups were never served at the same time";
  // Worker ids 0 to 3 each served at least one gated lookup.
  EXPECT_EQ(fs->workers_seen(), (std::set<unsigned>{0, 1, 2, 3}));
}

// Leaves exactly `free` descriptor numbers for new descriptors: lowers the soft limit and fills
// every free number below it. The limit and the numbers come back when it ends.
class ScarceDescriptors {
 public:
  // Aborts when the limit cannot be read or set, or when fewer than `free` numbers could be
  // filled, since the test would then prove nothing.
  explicit ScarceDescriptors(unsigned free) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) std::abort();
    rlimit scarce = saved_;
    // The soft limit becomes at most 512: a saved 1024 gives 512, a saved 256 stays 256.
    scarce.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    if (::setrlimit(RLIMIT_NOFILE, &scarce) != 0) std::abort();
    for (;;) {
      // Duplicates stderr until the limit is reached; each copy takes the lowest free number, so
      // every number below the limit ends up used.
      const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fillers_.emplace_back(fd);
    }
    if (fillers_.size() < free) std::abort();
    // Dropping the last fillers closes the highest-numbered copies, which leaves exactly `free`
    // numbers open.
    fillers_.resize(fillers_.size() - free);
  }
  ~ScarceDescriptors() {
    // The fillers are closed before the old limit comes back.
    fillers_.clear();
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<OwnedFd> fillers_;
};

// Each worker but the first needs a descriptor of its own; a reply pipe only spares the copy of
// large replies. With descriptors enough for the workers and none to spare, the mount serves,
// its large replies written.
TEST(Workers, DescriptorsEnoughForTheWorkersAloneStillServe) {
  VORN_REQUIRE_MOUNT();
  constexpr unsigned kWorkers = 3;
  TempDir dir;
  const std::string mountpoint = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
  std::string content(1 << 20, '\0');
  // Bytes vary along the file, so a misplaced or repeated block in a large reply shows.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 11 + i / 4093) % 249);
  const std::string native = dir.path() + "/native.bin";
  {
    std::ofstream out(native, std::ios::binary);
    out << content;
  }
  auto fs = std::make_shared<MemoryFs>();
  fs->add_backed_file("f", native);
  SessionOptions options;
  options.workers = kWorkers;
  // Session::mount is used instead of Mounted so that run() starts only inside the window of
  // scarce descriptors below.
  auto mounted = Session::mount(fs, mountpoint, options);
  ASSERT_TRUE(mounted) << mounted.error().message;
  std::unique_ptr<Session> session = std::move(*mounted);

  std::optional<Expected<void, MountError>> result;
  std::atomic<bool> served{false};
  std::thread runner;
  {
    // kWorkers - 1 free numbers: one for each worker after the first. The limit and the numbers
    // come back when this block ends, after stat returned.
    ScarceDescriptors scarce(kWorkers - 1);
    runner = std::thread([&] {
      // run() sets up its workers while only those numbers are free.
      result = session->run();
      // A run that never served: ending the session ends the requests waiting for it.
      if (!served) session.reset();
    });
    // Needs no descriptor: answered once the workers serve, refused if the run gave up.
    struct stat st{};
    // stat blocks until the workers answer, or fails once the session reset ends the waiting
    // request.
    served = ::stat((mountpoint + "/f").c_str(), &st) == 0;
  }
  // The runner has finished only on this path, so result can be read; a failed run is reported
  // before the general failure.
  if (!served) {
    runner.join();
    ASSERT_TRUE(result && *result) << "the run failed: " << (result ? result->error().message : "?");
    FAIL() << "the mount did not answer";
  }

  OwnedFd fd(::open((mountpoint + "/f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  std::string got(content.size(), '\0');
  // A single 1 MiB pread asks for large READ replies.
  EXPECT_EQ(::pread(fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(content.size()));
  EXPECT_TRUE(got == content);
  fd.reset();
  // Unmounting ends run(), so the join returns, and the result should be a success.
  ASSERT_TRUE(session->unmount().has_value());
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

struct FailureCase {
  std::string name;
  std::function<int(const Mounted&)> call;  // returns errno of the syscall, 0 on success
  int expected;
};

class FailureAnswerTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { VORN_REQUIRE_MOUNT(); }
};

TEST_P(FailureAnswerTest, SyscallFailsWithTheKernelsErrno) {
  MemoryFsOptions fo;
  // Lookups of "dropped" get a reply that is dropped unanswered, which the session turns into EIO.
  fo.dropped_names = {"dropped"};
  auto fs = std::make_shared<MemoryFs>(fo);
  fs->add_file("file", "data");
  Mounted m(fs);
  ASSERT_TRUE(m.ok()) << m.mount_error();
  EXPECT_EQ(GetParam().call(m), GetParam().expected);
}

// Must run right after the syscall, before anything else can change errno.
int errno_of(int rc) { return rc == 0 ? 0 : errno; }

INSTANTIATE_TEST_SUITE_P(
    Answers, FailureAnswerTest,
    ::testing::Values(
        FailureCase{"dropped_reply_gives_eio",
                    [](const Mounted& m) {
                      struct stat st{};
                      return errno_of(::stat(m.path("dropped").c_str(), &st));
                    },
                    EIO},
        FailureCase{"symlink_without_handler",
                    [](const Mounted& m) { return errno_of(::symlink("file", m.path("l").c_str())); },
                    ENOSYS},
        // The kernel turns ENOSYS into EPERM for link and EOPNOTSUPP for setxattr.
        FailureCase{"link_without_handler",
                    [](const Mounted& m) {
                      return errno_of(::link(m.path("file").c_str(), m.path("l").c_str()));
                    },
                    EPERM},
        FailureCase{"setxattr_without_handler",
                    [](const Mounted& m) {
                      return errno_of(::setxattr(m.path("file").c_str(), "user.k", "v", 1, 0));
                    },
                    EOPNOTSUPP},
        FailureCase{"rename_with_noreplace_flag",
                    [](const Mounted& m) {
                      // With RENAME_NOREPLACE set, the rename fails with EINVAL.
                      return errno_of(::renameat2(AT_FDCWD, m.path("file").c_str(), AT_FDCWD,
                                                  m.path("other").c_str(), RENAME_NOREPLACE));
                    },
                    EINVAL}),
    [](const auto& info) { return info.param.name; });

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MOUNT();
    mounted_.emplace(fs_);
    ASSERT_TRUE(mounted_->ok()) << mounted_->mount_error();
  }
  std::string path(const std::string& name) const { return mounted_->path(name); }

  // The filesystem exists before SetUp mounts it, so tests can add files to it both before and
  // after the mount.
  std::shared_ptr<MemoryFs> fs_ = std::make_shared<MemoryFs>();
  std::optional<Mounted> mounted_;
};

TEST_F(FileOperationsTest, CreateWriteReadTruncateRenameRemove) {
  // create is answered ENOSYS, so the kernel falls back to mknod + open.
  {
    std::ofstream out(path("f"), std::ios::binary);
    // 3 MiB plus "tail" takes several write requests, and the tail lands past the last full MiB.
    out << std::string(3 * 1024 * 1024, 'a') << "tail";
  }
  EXPECT_EQ(read_file(path("f")), std::string(3 * 1024 * 1024, 'a') + "tail");

  ASSERT_EQ(::truncate(path("f").c_str(), 5), 0);
  EXPECT_EQ(read_file(path("f")), "aaaaa");

  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  // The rename moves the file into another directory under a new name.
  ASSERT_EQ(::rename(path("f").c_str(), path("d/g").c_str()), 0);
  struct stat st{};
  EXPECT_EQ(::stat(path("f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::stat(path("d/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A directory that still holds a file cannot be removed.
  EXPECT_EQ(::rmdir(path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::unlink(path("d/g").c_str()), 0);
  ASSERT_EQ(::rmdir(path("d").c_str()), 0);

  // Creating a file on the mount and then fsync, fdatasync and close exercise the sync, flush and
  // release requests.
  const int fd = ::open(path("h").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::close(fd), 0);  // flush and release

  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(path("").c_str(), &vfs), 0);
  // These values match the filesystem's statfs answer.
  EXPECT_EQ(vfs.f_blocks, 100000000u);
  EXPECT_EQ(vfs.f_bsize, 131072u);
  EXPECT_EQ(vfs.f_namemax, 1024u);
}

TEST_F(FileOperationsTest, ListingSpanningManyRepliesHasEveryNameOnce) {
  std::set<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    // Names of varying length so that replies end at varying places in the buffer.
    const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x');
    fs_->add_file(name, "");
    expected.insert(name);
  }
  DIR* dir = ::opendir(path("").c_str());
  ASSERT_NE(dir, nullptr);
  // A multiset keeps duplicates that a set would hide, so a name sent in two replies shows up.
  std::multiset<std::string> seen;
  // readdir fetches further replies as needed, so 600 entries span many buffers.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      EXPECT_EQ(e->d_type, DT_DIR);
      continue;
    }
    EXPECT_EQ(e->d_type, DT_REG) << name;
    seen.insert(name);
  }
  ::closedir(dir);
  EXPECT_EQ(seen, (std::multiset<std::string>(expected.begin(), expected.end())));
}

}  // namespace
}  // namespace vorn::fuse_session::testing
