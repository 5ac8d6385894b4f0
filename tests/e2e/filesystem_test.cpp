// Ordinary programs on a real mount of the emulator's tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/owned_fd.hpp"
#include "e2e/mount_fixture.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "emulator/generated_body.hpp"

namespace vorn::e2e {
namespace {

using emulator::RouteKind;

constexpr std::uint64_t kBigSize = 200ull * 1024 * 1024;

class FilesystemTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    VORN_REQUIRE_MOUNT();
    emu->add_file("/README.txt", "hello\n");
    emu->add_file("/docs/notes.txt", "first line\nsecond line\n");
    emu->add_file("/docs/guide/intro.md", "# Intro\n");
    emu->add_dir("/docs/empty");
    emu->add_generated_file("/data/big.bin", kBigSize, 1);
    program = mount(extra_args());
  }
  virtual std::vector<std::string> extra_args() const { return {}; }

  // Runs `command` with the mountpoint as the working directory.
  Shell run(const std::string& command) { return shell("cd '" + mnt + "' && " + command + " 2>&1"); }
};

TEST_F(FilesystemTest, ListsNestedDirectories) {
  auto found = run("find . | sort");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out,
            ".\n./README.txt\n./data\n./data/big.bin\n./docs\n./docs/empty\n./docs/guide\n./docs/guide/intro.md\n"
            "./docs/notes.txt\n");
  auto ls = run("ls -la docs");
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("notes.txt"), std::string::npos) << ls.out;
  struct stat st {};
  ASSERT_EQ(::stat(path("docs/notes.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 23);
  ASSERT_EQ(::stat(path("docs/guide").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::stat(path("docs/absent").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesystemTest, ReadsTextAndTheLargeFileIntact) {
  EXPECT_EQ(testing::read_file(path("docs/notes.txt")), "first line\nsecond line\n");
  auto sum = run("sha256sum data/big.bin");
  EXPECT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out.substr(0, 64), emulator::generated_sha256(1, kBigSize));
}

TEST_F(FilesystemTest, TwoConcurrentReadersGetTheSameBytes) {
  auto sums = run("(sha256sum data/big.bin & sha256sum data/big.bin & wait) | cut -c1-64 | sort -u");
  EXPECT_EQ(sums.out, emulator::generated_sha256(1, kBigSize) + "\n");
}

// Through read-write handles every read reaches the program, one request buffer after another:
// a short read at the end of a file carries that file's last bytes and nothing of the requests
// before it (the caller's buffer past the count stays as it was).
TEST_F(FilesystemTest, ShortReadsThroughReadWriteHandlesCarryOnlyTheirOwnBytes) {
  constexpr std::size_t kRequest = 1024 * 1024;
  constexpr char kUntouched = '\x5a';
  std::vector<char> buffer(kRequest);
  // Closed on every path, so a failed check still lets the mount go.
  const OwnedFd big(::open(path("data/big.bin").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(big.valid()) << std::strerror(errno);
  ASSERT_EQ(::pread(big.get(), buffer.data(), kRequest, 0), static_cast<ssize_t>(kRequest));
  EXPECT_EQ(std::string(buffer.data(), kRequest), emulator::generated_bytes(1, 0, kRequest));

  struct Case {
    const char* name;
    int fd;
    off_t offset;
    std::string expected;
  };
  const OwnedFd notes(::open(path("docs/notes.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(notes.valid()) << std::strerror(errno);
  const Case cases[] = {
      {"small file, from inside", notes.get(), 5, " line\nsecond line\n"},
      {"small file, at its end", notes.get(), 23, ""},
      {"large file, its last 1000 bytes", big.get(), static_cast<off_t>(kBigSize - 1000),
       emulator::generated_bytes(1, kBigSize - 1000, 1000)},
      {"large file, past its end", big.get(), static_cast<off_t>(kBigSize + 4096), ""},
  };
  for (const Case& c : cases) {
    // A full request first, so the next one follows a buffer full of other bytes.
    ASSERT_EQ(::pread(big.get(), buffer.data(), kRequest, 4096), static_cast<ssize_t>(kRequest)) << c.name;
    std::fill(buffer.begin(), buffer.end(), kUntouched);
    const ssize_t n = ::pread(c.fd, buffer.data(), kRequest, c.offset);
    ASSERT_EQ(n, static_cast<ssize_t>(c.expected.size())) << c.name;
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(n)), c.expected) << c.name;
    EXPECT_EQ(std::count(buffer.begin() + n, buffer.end(), kUntouched), static_cast<long>(kRequest) - n) << c.name;
  }
}

TEST_F(FilesystemTest, WrittenFilesBecomeNewVersionsAtClose) {
  EXPECT_EQ(run("echo created > new.txt").status, 0);
  EXPECT_EQ(emu->read_file("/new.txt"), "created\n");
  EXPECT_EQ(testing::read_file(path("new.txt")), "created\n");

  auto before = emu->find("/docs/notes.txt")->version_id;
  EXPECT_EQ(run("echo third line >> docs/notes.txt").status, 0);
  EXPECT_EQ(emu->read_file("/docs/notes.txt"), "first line\nsecond line\nthird line\n");
  EXPECT_NE(emu->find("/docs/notes.txt")->version_id, before);

  EXPECT_EQ(run("truncate -s 5 docs/notes.txt").status, 0);
  EXPECT_EQ(emu->read_file("/docs/notes.txt"), "first");
  EXPECT_EQ(testing::read_file(path("docs/notes.txt")), "first");
}

TEST_F(FilesystemTest, DirectoriesAndRemovals) {
  EXPECT_EQ(run("mkdir made").status, 0);
  ASSERT_TRUE(emu->find("/made"));
  EXPECT_EQ(run("rmdir made").status, 0);
  EXPECT_FALSE(emu->find("/made"));
  EXPECT_NE(run("rmdir docs").status, 0);  // not empty
  EXPECT_TRUE(emu->find("/docs"));
  EXPECT_EQ(run("rm README.txt").status, 0);
  EXPECT_FALSE(emu->find("/README.txt"));
  struct stat st {};
  EXPECT_EQ(::stat(path("README.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A file taken from its name while open read-write here stays whole for its descriptor until
// the last close, as on a local filesystem: the anonymous temporary file (tmpfile(3), Python's
// TemporaryFile when O_TMPFILE is refused) made empty and unlinked at once, and a stored file
// whose body was not yet fetched when it was unlinked or replaced by a rename (an editor's save
// while another program holds the file). The store keeps nothing of the removed file.
TEST_F(FilesystemTest, AFileTakenFromItsNameWhileOpenReadsBackWhole) {
  enum class Removal { unlink, rename_over };
  struct Case {
    const char* name;
    std::string stored;  // written and closed before the open; none: made by the open
    std::string before;  // written from offset 0 before the removal
    std::string after;   // written on from there after it
    Removal removal;
  };
  const std::string block(3000, 'a');
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
  const Case cases[] = {
      {"new_nothing_written", "", "", "", Removal::unlink},
      {"new_written_after", "", "", block, Removal::unlink},
      {"new_written_before", "", block, "", Removal::unlink},
      {"new_written_before_and_after", "", "head", block, Removal::unlink},
      {"stored_nothing_written", body, "", "", Removal::unlink},
      {"stored_written_around", body, "head", block, Removal::unlink},
      {"stored_replaced_by_a_rename", body, "head", block, Removal::rename_over},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("tmp-") + c.name;
    if (!c.stored.empty()) {
      OwnedFd made(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      ASSERT_EQ(::write(made.get(), c.stored.data(), c.stored.size()), static_cast<ssize_t>(c.stored.size()));
      ASSERT_EQ(::close(made.release()), 0) << c.name;
      ASSERT_TRUE(emu->read_file("/" + name) == c.stored) << c.name;
    }
    const int flags = c.stored.empty() ? O_RDWR | O_CREAT | O_EXCL : O_RDWR;
    OwnedFd fd(::open(path(name).c_str(), flags, 0600));
    ASSERT_GE(fd.get(), 0) << c.name << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size())) << c.name;
    if (c.removal == Removal::unlink) {
      ASSERT_EQ(::unlink(path(name).c_str()), 0) << c.name << ": " << std::strerror(errno);
    } else {
      ASSERT_EQ(run("echo saved > new-" + name + " && mv new-" + name + " " + name).status, 0) << c.name;
    }
    ASSERT_EQ(::write(fd.get(), c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size())) << c.name;
    std::string expected = c.before + c.after;
    if (c.stored.size() > expected.size()) expected += c.stored.substr(expected.size());
    std::vector<char> buffer(expected.size() + 100);
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    EXPECT_GE(n, 0) << c.name << ": " << std::strerror(errno);
    if (n < 0) continue;
    EXPECT_TRUE(std::string(buffer.data(), static_cast<std::size_t>(n)) == expected)
        << c.name << ": " << n << " bytes read, " << expected.size() << " expected";
    EXPECT_EQ(::fsync(fd.get()), 0) << c.name << ": " << std::strerror(errno);
    EXPECT_EQ(::close(fd.release()), 0) << c.name << ": " << std::strerror(errno);
    if (c.removal == Removal::unlink) {
      EXPECT_FALSE(emu->find("/" + name)) << c.name;
    } else {
      EXPECT_EQ(emu->read_file("/" + name), "saved\n") << c.name;
    }
  }

  if (run("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed";
  const auto names_before = names_in(mnt);
  auto python = run(
      "python3 -c 'import tempfile; f = tempfile.TemporaryFile(dir=\".\"); "
      "f.write(b\"abc\" * 1000); f.seek(0); print(len(f.read()))'");
  EXPECT_EQ(python.status, 0) << python.out;
  EXPECT_EQ(python.out, "3000\n");
  EXPECT_EQ(names_in(mnt), names_before);
}

TEST_F(FilesystemTest, RenamedFileIsReadableAtOnceUnderItsNewName) {
  EXPECT_EQ(testing::read_file(path("README.txt")), "hello\n");  // both names cached by the kernel
  struct stat st {};
  EXPECT_EQ(::stat(path("moved.txt").c_str(), &st), -1);
  auto moved = run("mv README.txt moved.txt && cat moved.txt");
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(moved.out, "hello\n");
  EXPECT_EQ(::stat(path("README.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(emu->read_file("/moved.txt"), "hello\n");
  EXPECT_FALSE(emu->find("/README.txt"));
}

TEST_F(FilesystemTest, RefusalsCarryTheirErrno) {
  // touch of an existing file changes only times, which the filesystem does not support.
  auto touch = run("touch docs/notes.txt");
  EXPECT_NE(touch.status, 0);
  EXPECT_NE(touch.out.find("Operation not supported"), std::string::npos) << touch.out;

  std::string bad = path("bad\xff" "name");
  EXPECT_EQ(::open(bad.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EILSEQ);
}

TEST_F(FilesystemTest, AppendsInterleavedWithStatLoseNothing) {
  const std::string file = path("log.txt");
  std::atomic<bool> done{false};
  std::thread stats([&] {
    struct stat st {};
    while (!done) ::stat(file.c_str(), &st);
  });
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  done = true;
  stats.join();
  EXPECT_EQ(testing::read_file(file), expected);
  EXPECT_EQ(emu->read_file("/log.txt"), expected);
}

// `tail -f` or `less` keeps a file open while another program writes it. The program runs with
// --debug so that the test can see that the reader's reads never reached it: the kernel served
// them from the backing file (passthrough granted).
// The service refuses the subscription for a while. Meanwhile `ls` lists a directory through the
// mount and another client changes it; nothing announces that change. Once the subscription is
// back, the mount shows it.
TEST_F(FilesystemTest, ChangesMadeWhileTheSubscriptionWasAwayShowOnceItIsBack) {
  ASSERT_TRUE(emu->wait_for_subscribes(1));
  emulator::SubscriptionHandshake refuse;
  refuse.refuse_status = 503;
  emu->set_subscription_handshake(refuse);
  emu->drop_subscriptions();
  ASSERT_TRUE(testing::eventually(
      [&] { return program->err().find("ZarnikData subscription connect failed") != std::string::npos; }));
  EXPECT_EQ(run("ls docs").out, "empty\nguide\nnotes.txt\n");
  ASSERT_TRUE(emu->remove("/docs/notes.txt"));
  emu->add_file("/docs/added.txt", "new\n");

  emu->set_subscription_handshake({});
  ASSERT_TRUE(emu->wait_for_subscribes(2));
  std::string shown;
  EXPECT_TRUE(testing::eventually([&] {
    shown = run("ls docs").out;
    return shown == "added.txt\nempty\nguide\n";
  })) << shown;
  EXPECT_EQ(testing::read_file(path("docs/added.txt")), "new\n");
}

class WriterBesideReaderTest : public FilesystemTest {
 protected:
  std::vector<std::string> extra_args() const override { return {"--debug"}; }

  void expect_reads_passed_through() {
    const std::string out = program->out();
    EXPECT_NE(out.find("open using read-only passthrough"), std::string::npos);
    EXPECT_EQ(out.find("open_backing failed"), std::string::npos);
    EXPECT_EQ(out.find("syscall:read"), std::string::npos) << "a read reached the program";
  }
};

TEST_F(WriterBesideReaderTest, AppendOverwriteAndReadWriteKeepEveryWrite) {
  OwnedFd reader(::open(path("docs/notes.txt").c_str(), O_RDONLY));
  ASSERT_TRUE(reader) << std::strerror(errno);
  struct Step {
    const char* command;
    std::string expected;
  } steps[] = {
      {"echo third line >> docs/notes.txt", "first line\nsecond line\nthird line\n"},
      {"echo replaced > docs/notes.txt", "replaced\n"},
      {"printf R 1<> docs/notes.txt", "Replaced\n"},
  };
  for (const Step& step : steps) {
    auto done = run(step.command);
    EXPECT_EQ(done.status, 0) << step.command << ": " << done.out;
    EXPECT_EQ(emu->read_file("/docs/notes.txt"), step.expected) << step.command;
    EXPECT_EQ(testing::read_from_start(reader.get()), step.expected) << step.command;
  }
  reader.reset();
  EXPECT_EQ(testing::read_file(path("docs/notes.txt")), "Replaced\n");
  expect_reads_passed_through();
}

// The reader holds the version it opened; the store has a newer one. A writer would open the
// newer version while the kernel sends its memory mappings to the older one's file: refused,
// and the store keeps its bytes.
TEST_F(WriterBesideReaderTest, WriterOfANewerVersionIsRefusedAndTheStoreKeepsItsBytes) {
  OwnedFd reader(::open(path("README.txt").c_str(), O_RDONLY));
  ASSERT_TRUE(reader) << std::strerror(errno);
  // A change announced before the program has subscribed would never reach it.
  ASSERT_TRUE(emu->wait_for_subscribes(1));
  const auto id = emu->add_file("/README.txt", "version two\n");
  emu->push_node_change({std::to_string(id)});
  // The change subscription renews the cached file; bounded only so that a failure cannot hang.
  struct stat st {};
  for (int i = 0; i < 3000 && (::stat(path("README.txt").c_str(), &st) != 0 || st.st_size != 12); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(st.st_size, 12);
  const auto uploads = emu->request_count(RouteKind::start_upload);

  for (const char* command : {"echo x > README.txt", "echo x >> README.txt", "printf x 1<> README.txt"}) {
    // In a subshell, so that the shell's own message about the redirection is captured too.
    auto refused = run(std::string("(") + command + ")");
    EXPECT_NE(refused.status, 0) << command;
    EXPECT_NE(refused.out.find("Device or resource busy"), std::string::npos) << command << ": " << refused.out;
  }
  EXPECT_EQ(emu->request_count(RouteKind::start_upload), uploads);
  EXPECT_EQ(emu->read_file("/README.txt"), "version two\n");
  EXPECT_EQ(testing::read_from_start(reader.get()), "hello\n");
  reader.reset();
  expect_reads_passed_through();
}

class ReadOnlyFilesystemTest : public FilesystemTest {
 protected:
  std::vector<std::string> extra_args() const override { return {"--read-only"}; }
};

TEST_F(ReadOnlyFilesystemTest, RefusesWritesWithoutRemoteTraffic) {
  EXPECT_EQ(testing::read_file(path("docs/notes.txt")), "first line\nsecond line\n");
  emu->clear_requests();
  // The kernel refuses most writes on a read-only mount itself.
  EXPECT_NE(run("echo x > docs/notes.txt").status, 0);
  EXPECT_NE(run("mkdir made").status, 0);
  // An append-only open for reading reaches the filesystem, which refuses it.
  EXPECT_EQ(::open(path("docs/notes.txt").c_str(), O_RDONLY | O_APPEND), -1);
  EXPECT_EQ(errno, EPERM);
  for (auto kind : {RouteKind::start_upload, RouteKind::part_put, RouteKind::end_upload, RouteKind::graphql}) {
    EXPECT_EQ(emu->requests(kind).size(), 0u);
  }
  EXPECT_EQ(emu->read_file("/docs/notes.txt"), "first line\nsecond line\n");
  EXPECT_TRUE(mountinfo_line(mnt)->find(" ro,") != std::string::npos || mountinfo_line(mnt)->find(" ro ") != std::string::npos);
}

}  // namespace
}  // namespace vorn::e2e
