// The adapter under real mounts: what programs see through the filesystem, and what reaches the
// remote store.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/fault.hpp"
#include "emulator/tree.hpp"
#include "fs/cache_refresh.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/shared_mapping.hpp"

namespace vorn::fuse::testing {
namespace {

using ::testing::ElementsAreArray;

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  ino_t ino = 0;
  bool operator==(const DirEntry& o) const { return name == o.name && type == o.type; }
  friend void PrintTo(const DirEntry& e, std::ostream* out) { *out << '"' << e.name << "\" type " << int{e.type}; }
};

std::vector<DirEntry> list_with_readdir(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) out.push_back({e->d_name, e->d_type, e->d_ino});
  ::closedir(d);
  return out;
}

// Lists through getdents64 with a buffer of `buffer_size` bytes, as a reader with a small
// buffer would.
std::vector<std::string> list_with_getdents(const std::string& dir, std::size_t buffer_size) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return names;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
      names.emplace_back(e->d_name);
      at += e->d_reclen;
    }
  }
  ::close(fd);
  return names;
}

// Closes a descriptor when the test ends, also when an assertion ends it early (an open file
// would keep the lazily unmounted session alive).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the descriptor here and gives close(2)'s errno (0 on success).
  int close_errno() {
    const int result = ::close(std::exchange(fd_, -1));
    return result < 0 ? errno : 0;
  }

 private:
  int fd_;
};

// errno of a call that should fail, 0 when it succeeded.
int failure_of(int result) { return result < 0 ? errno : 0; }

int open_close(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}


// ---- listing and attributes ----

TEST_F(AdapterMountTest, ListsAndDescribesASeededTree) {
  emulator->add_dir("/docs");
  emulator->add_file("/docs/a.txt", "alpha");
  emulator->add_generated_file("/docs/b.bin", 3 * 1024 * 1024 + 17, 4);
  emulator->add_dir("/docs/sub");
  mount();

  const auto listed = list_with_readdir(path("docs"));
  const std::vector<DirEntry> expected = {
      {".", DT_DIR}, {"..", DT_DIR}, {"a.txt", DT_REG}, {"b.bin", DT_REG}, {"sub", DT_DIR}};
  EXPECT_THAT(listed, ElementsAreArray(expected));

  struct Expect {
    const char* name;
    bool directory;
    off_t size;
  };
  for (const Expect& e : {Expect{"a.txt", false, 5}, Expect{"b.bin", false, 3 * 1024 * 1024 + 17},
                          Expect{"sub", true, -1}}) {
    SCOPED_TRACE(e.name);
    struct stat st{};
    ASSERT_EQ(::stat(path(std::string("docs/") + e.name).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(S_ISDIR(st.st_mode), e.directory);
    if (e.size >= 0) {
      EXPECT_EQ(st.st_size, e.size);
    }
    for (const DirEntry& d : listed) {
      if (d.name == e.name) {
        EXPECT_EQ(d.ino, st.st_ino);
      }
    }
  }
  struct stat missing{};
  EXPECT_EQ(failure_of(::stat(path("docs/nope").c_str(), &missing)), ENOENT);
  struct stat file_as_dir{};
  EXPECT_EQ(failure_of(::stat(path("docs/a.txt/x").c_str(), &file_as_dir)), ENOTDIR);
}

// The store takes names that no local directory can hold. They are left out of the listing,
// and every other child is listed: neither an error nor an early end cuts the directory short.
TEST_F(AdapterMountTest, HostileNamesLeaveTheRestOfTheDirectoryListed) {
  const std::vector<std::string> hostile = {"x/y", "", ".", "..", std::string("n\0ul", 4),
                                            std::string(1025, 'l'), std::string(5000, 'm'), std::string(40000, 'n')};
  emulator->add_dir("/d");
  emulator->add_file("/d/a", "first");
  emulator->add_file("/d/z", "last");
  emulator->with_tree([&](emulator::Tree& tree) {
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      const std::string placeholder = "/d/h" + std::to_string(i);
      tree.add_file(placeholder, "hostile");
      tree.find_mutable(placeholder)->name = hostile[i];
    }
  });
  mount();

  const std::vector<DirEntry> expected = {{".", DT_DIR}, {"..", DT_DIR}, {"a", DT_REG}, {"z", DT_REG}};
  EXPECT_THAT(list_with_readdir(path("d")), ElementsAreArray(expected));
  Fd last(::open(path("d/z").c_str(), O_RDONLY));
  ASSERT_GE(last.get(), 0) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(last.get()), "last");
}

TEST_F(AdapterMountTest, CoreSpansNestUnderTheSyscallSpan) {
  emulator->add_file("/a.txt", "alpha");
  mount();
  struct stat st{};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &st), 0);
  wait_for_spans_closed();
  auto lookup = (*capture)->span_named("syscall:lookup");
  auto core = (*capture)->span_named("fs:lookup_node");
  ASSERT_TRUE(lookup && core);
  EXPECT_TRUE((*capture)->is_descendant(*core, *lookup));
}

struct BufferCase {
  const char* label;
  std::size_t bytes;
};

class SmallBufferListing : public AdapterMountTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(SmallBufferListing, NeitherLosesNorRepeatsEntries) {
  std::vector<std::string> expected = {".", ".."};
  emulator->add_dir("/many");
  for (int i = 0; i < 150; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "entry-%03d-%.*s", i, i % 23, "padding-to-vary-lengths");
    emulator->add_file(std::string("/many/") + name, "x");
    expected.emplace_back(name);
  }
  std::sort(expected.begin() + 2, expected.end());
  mount();
  EXPECT_THAT(list_with_getdents(path("many"), GetParam().bytes), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(Buffers, SmallBufferListing,
                         ::testing::Values(BufferCase{"one_entry", 64}, BufferCase{"a_few", 200},
                                           BufferCase{"odd_size", 333}, BufferCase{"page", 4096},
                                           BufferCase{"large", 65536}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AdapterMountTest, StatfsAnswersFixedFigures) {
  mount();
  struct statvfs st{};
  ASSERT_EQ(::statvfs(path().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 131072u);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 100'000'000u);
  EXPECT_EQ(st.f_bavail, 100'000'000u);
  EXPECT_EQ(st.f_files, 100'000'000u);
  EXPECT_EQ(st.f_namemax, 1024u);
}

// ---- reading ----

struct ReadCase {
  const char* label;
  int flags;
  bool may_pass_through;  // reads may bypass the adapter
};

class ReadThroughMount : public AdapterMountTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadThroughMount, ReturnsTheRemoteBytes) {
  const std::uint64_t size = 2 * 1024 * 1024 + 333;
  emulator->add_generated_file("/big.bin", size, 11);
  const auto remote = emulator->read_file("/big.bin");
  ASSERT_TRUE(remote);
  mount();

  const int fd = ::open(path("big.bin").c_str(), GetParam().flags);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(fd), *remote);
  char tail[100];
  EXPECT_EQ(::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 10)), 10);
  EXPECT_EQ(::pread(fd, tail, sizeof tail, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::close(fd), 0);
  wait_for_spans_closed();

  const bool passed_through = GetParam().may_pass_through && state->passthrough.load();
  EXPECT_EQ((*capture)->spans_named("syscall:read").empty(), passed_through);
  // Reading uploads nothing, whatever the open mode.
  EXPECT_EQ(remote_changes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadThroughMount,
                         ::testing::Values(ReadCase{"read_only", O_RDONLY, true},
                                           ReadCase{"read_write", O_RDWR, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Through a read-write handle (every read reaches the program) a file's first bytes are read
// while the rest of its body is still held on its way; a write into the held part stays the
// user's, and the store gets the remote body with that write on top at the close.
TEST_F(AdapterMountTest, ReadsOfArrivedBytesGoOnWhileTheRestOfTheBodyIsHeld) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t size = 4 * kMiB;
  emulator->add_generated_file("/big.bin", size, 21);
  const auto remote = emulator->read_file("/big.bin");
  ASSERT_TRUE(remote);
  auto held = std::make_shared<emulator::Gate>();
  // The body's first answer breaks after 1 MiB; its retry waits at the gate.
  emulator->fault_nth(emulator::RouteKind::blob_get, 1, emulator::Fault::blob(emulator::BodyShape::cut_after, kMiB));
  emulator->fault_nth(emulator::RouteKind::blob_get, 2, emulator::Fault::stall(held));
  mount();

  const int fd = ::open(path("big.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string head(64 * 1024, '\0');
  ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size())) << std::strerror(errno);
  EXPECT_EQ(head, remote->substr(0, head.size()));
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";

  const std::string local = "written while the body was on its way";
  const off_t local_at = static_cast<off_t>(3 * kMiB + 10);
  ASSERT_EQ(::pwrite(fd, local.data(), local.size(), local_at), static_cast<ssize_t>(local.size()));
  std::string expected = *remote;
  expected.replace(static_cast<std::size_t>(local_at), local.size(), local);
  auto later = std::async(std::launch::async, [fd] {
    std::string bytes(64 * 1024, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(3 * kMiB));
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  });
  held->open();
  EXPECT_EQ(later.get(), expected.substr(3 * kMiB, 64 * 1024));
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(wait_for_handles_released());

  EXPECT_EQ(emulator->read_file("/big.bin"), expected);
  EXPECT_EQ(vorn::testing::read_file(path("big.bin")), expected);
}

// Another process truncates the file with O_TRUNC while a read waits for the held body: the read
// ends at the new end of file, as it would on a local disk, rather than failing once the
// withdrawn download gives up. The store then holds what was written after the truncation.
TEST_F(AdapterMountTest, AReadWaitingForTheBodyEndsAtTheEndOfAFileThatAnotherOpenTruncates) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  emulator->add_generated_file("/big.bin", 4 * kMiB, 22);
  auto held = std::make_shared<emulator::Gate>();
  emulator->fault_nth(emulator::RouteKind::blob_get, 1, emulator::Fault::blob(emulator::BodyShape::cut_after, kMiB));
  emulator->fault_nth(emulator::RouteKind::blob_get, 2, emulator::Fault::stall(held));
  mount();

  const int reader = ::open(path("big.bin").c_str(), O_RDWR);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char head[4096];
  ASSERT_EQ(::pread(reader, head, sizeof head, 0), static_cast<ssize_t>(sizeof head)) << std::strerror(errno);
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
  auto waiting = std::async(std::launch::async, [reader] {
    char bytes[4096];
    const ssize_t got = ::pread(reader, bytes, sizeof bytes, static_cast<off_t>(3 * kMiB));
    return got < 0 ? -errno : got;
  });

  const int truncating = ::open(path("big.bin").c_str(), O_WRONLY | O_TRUNC);
  const int open_error = errno;
  // Only keeps a broken build from hanging; the gate stays shut until the read is answered.
  const bool answered = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held->open();
  EXPECT_TRUE(answered) << "the read still waits for the withdrawn download";
  EXPECT_EQ(waiting.get(), 0) << "end of file (a negative value is an errno)";
  // Every descriptor is closed before any check can end the test: one left open on the mount
  // would hang the test's exit.
  if (truncating >= 0) {
    EXPECT_EQ(::write(truncating, "new", 3), 3);
    EXPECT_EQ(::close(truncating), 0) << std::strerror(errno);
  } else {
    ADD_FAILURE() << "the truncating open: " << std::strerror(open_error);
  }
  ASSERT_EQ(::close(reader), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(emulator->read_file("/big.bin"), "new");
  EXPECT_EQ(vorn::testing::read_file(path("big.bin")), "new");
}

TEST_F(AdapterMountTest, ConcurrentReadOnlyOpensShareThePassthroughRegistration) {
  const std::uint64_t size = 1024 * 1024 + 5;
  emulator->add_generated_file("/shared.bin", size, 3);
  const auto remote = emulator->read_file("/shared.bin");
  ASSERT_TRUE(remote);
  mount();
  const auto init = (*capture)->span_named("syscall:init");
  ASSERT_TRUE(init);
  if (!state->passthrough.load()) GTEST_SKIP() << "the kernel did not offer passthrough";
  const auto* flag = tracing::find_field(*init, "fuse_passthrough");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(std::get<std::string>(*flag), "true");

  // Both readers hold their descriptor until both have read everything.
  std::latch opened(2), done(2);
  std::string contents[2];
  int errors[2] = {0, 0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      const int fd = ::open(path("shared.bin").c_str(), O_RDONLY);
      errors[i] = fd < 0 ? errno : 0;
      opened.arrive_and_wait();
      if (fd >= 0) contents[i] = vorn::testing::read_from_start(fd);
      done.arrive_and_wait();
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  wait_for_spans_closed();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], 0) << std::strerror(errors[i]);
    EXPECT_EQ(contents[i], *remote);
  }
  EXPECT_TRUE((*capture)->spans_named("syscall:read").empty());
  EXPECT_TRUE((*capture)->events_with_message("read-only passthrough open_backing failed; falling back to normal open")
                  .empty());
}

// While one version of a file is open for passthrough, the kernel takes further opens of the
// inode only with that registration: a reader of a newer version opens fine and reads the open
// version, and once every handle is closed the newer version is read.
TEST_F(AdapterMountTest, ReaderOfANewVersionBesideAPassthroughReaderOpens) {
  emulator->add_file("/f.txt", "version-one");
  mount();
  if (!state->passthrough.load()) GTEST_SKIP() << "the kernel did not offer passthrough";

  Fd old_reader(::open(path("f.txt").c_str(), O_RDONLY));
  ASSERT_GE(old_reader.get(), 0) << std::strerror(errno);
  emulator->add_file("/f.txt", "version-two");
  // What a reconnect of the change subscription does: the next open lists the path afresh.
  runtime.run(fs::clear_inode_slots(*state));

  {
    Fd new_reader(::open(path("f.txt").c_str(), O_RDONLY));
    ASSERT_GE(new_reader.get(), 0) << std::strerror(errno);
    EXPECT_EQ(vorn::testing::read_from_start(new_reader.get()), "version-one");
    EXPECT_EQ(vorn::testing::read_from_start(old_reader.get()), "version-one");
  }
  old_reader.close();
  ASSERT_TRUE(wait_for_handles_released());
  Fd later(::open(path("f.txt").c_str(), O_RDONLY));
  ASSERT_GE(later.get(), 0) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(later.get()), "version-two");
}

// The service closes its connection once the next request arrives on it, after the whole
// answer to a file's range (it said keep-alive). The next open of the file sends its first call
// (a listing or the signed URL, neither of which changes anything) on that connection: it is
// sent again on a new one, and the file reads right, now and again at once.
TEST_F(AdapterMountTest, OpenAfterTheServerClosedTheLastAnswersConnectionReadsRight) {
  emulator->add_file("/f.txt", "the file's bytes");
  mount();
  emulator->push_fault(emulator::RouteKind::blob_get, emulator::Fault::closing_after_answer());
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), "the file's bytes");
  ASSERT_TRUE(wait_for_handles_released());
  const auto connections = emulator->connections_accepted();

  ::testing::internal::CaptureStderr();
  const std::string again = vorn::testing::read_file(path("f.txt"));
  const std::string once_more = vorn::testing::read_file(path("f.txt"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again, "the file's bytes");
  EXPECT_EQ(once_more, "the file's bytes");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(emulator->connections_accepted(), connections + 1);
  EXPECT_EQ(emulator->read_file("/f.txt"), "the file's bytes");
}

// The service closes the connection of the file's last part once the next request arrives on
// it: the end of the upload, which goes out on that connection, never reached the service. It is
// sent again on a new connection, so close(2) succeeds and the store holds the bytes.
TEST_F(AdapterMountTest, CloseAfterTheServerClosedTheLastPartsConnectionStoresTheFile) {
  emulator->add_file("/f.txt", "the old bytes");
  mount();
  emulator->push_fault(emulator::RouteKind::part_put, emulator::Fault::closing_after_answer());
  Fd fd(::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  const std::string bytes = "the new bytes, written once";
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  ::testing::internal::CaptureStderr();
  const int closed = fd.close_errno();
  ASSERT_TRUE(wait_for_handles_released());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed, 0) << std::strerror(closed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(emulator->read_file("/f.txt"), bytes);
  EXPECT_EQ(emulator->request_count(emulator::RouteKind::start_upload), 1u);
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), bytes);
}

// The store moves the directory, but the rename's answer is lost on the way. The store shows the
// move made, so mv succeeds, and the file still open in the directory stores its writes at its
// new name when closed: reported failed, the close would have gone to the old directory, which
// is gone, and the writes with it.
TEST_F(AdapterMountTest, ADirectoryMoveWhoseAnswerIsLostKeepsTheWritesOfAFileOpenInIt) {
  emulator->add_dir("/d");
  emulator->add_file("/d/x", "the old bytes");
  mount();
  Fd fd(::open(path("d/x").c_str(), O_WRONLY | O_TRUNC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  const std::string bytes = "the new bytes";
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  emulator::Fault lost = emulator::Fault::drop_connection();
  lost.apply = true;
  emulator->push_fault(emulator::RouteKind::graphql, lost);

  ::testing::internal::CaptureStderr();
  const int moved = ::rename(path("d").c_str(), path("e").c_str()) == 0 ? 0 : errno;
  const int closed = fd.close_errno();
  ASSERT_TRUE(wait_for_handles_released());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(moved, 0) << std::strerror(moved);
  EXPECT_EQ(closed, 0) << std::strerror(closed);
  EXPECT_EQ(emulator->read_file("/e/x"), bytes);
  EXPECT_FALSE(emulator->find("/d"));
  EXPECT_EQ(vorn::testing::read_file(path("e/x")), bytes);
  struct stat st {};
  EXPECT_EQ(::stat(path("d").c_str(), &st) == 0 ? 0 : errno, ENOENT);
}

// ---- writing ----

// A write that must wait for its file's upload waits off the FUSE workers. Two such writes (as
// many as the mount has workers) are parked behind two held uploads, and a lookup elsewhere is
// still answered; once the uploads go on, the store holds the bytes of both writes.
TEST_F(AdapterMountTest, WritesWaitingForAnUploadLeaveTheWorkersFree) {
  const std::vector<std::string> files = {"one", "two"};
  for (const auto& name : files) emulator->add_file("/" + name, "........");
  emulator->add_file("/elsewhere/unrelated", "u");
  auto uploads = std::make_shared<emulator::Gate>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    emulator->push_fault(emulator::RouteKind::start_upload, emulator::Fault::stall(uploads));
  }
  mount();

  // Both descriptors of a file are opened before its upload holds the file's session.
  std::vector<std::unique_ptr<Fd>> closing, writing;
  for (const auto& name : files) {
    closing.push_back(std::make_unique<Fd>(::open(path(name).c_str(), O_RDWR)));
    writing.push_back(std::make_unique<Fd>(::open(path(name).c_str(), O_RDWR)));
    ASSERT_GE(closing.back()->get(), 0) << std::strerror(errno);
    ASSERT_GE(writing.back()->get(), 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(closing.back()->get(), "AAAA", 4, 0), 4) << std::strerror(errno);
  }
  std::vector<std::thread> threads;
  for (auto& fd : closing) threads.emplace_back([&fd] { fd->close(); });  // each close uploads
  ASSERT_TRUE(uploads->wait_arrived(files.size()));

  std::atomic<int> writes_done{0};
  std::vector<ssize_t> written(files.size(), -1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      written[i] = ::pwrite(writing[i]->get(), "BBBB", 4, 4);
      ++writes_done;
    });
  }
  // Each held flush and each waiting write counts on its handle.
  // Not asserted here: the threads above must be joined first.
  const bool in_flight = wait_for_operations_in_flight(2 * files.size());

  auto looked_up = std::async(std::launch::async, [this] {
    struct stat st{};
    return ::stat(path("elsewhere/unrelated").c_str(), &st) == 0 ? st.st_size : -errno;
  });
  // The limit only keeps the test from hanging when the lookup has no worker left.
  const bool answered = looked_up.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const int writes_done_by_then = writes_done.load();
  const auto uploads_ended_by_then = emulator->request_count(emulator::RouteKind::end_upload);
  uploads->open();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(in_flight) << "the held flushes and the waiting writes were never counted";
  EXPECT_TRUE(answered) << "a lookup waited for writes that wait for held uploads";
  EXPECT_EQ(looked_up.get(), 1);
  EXPECT_EQ(writes_done_by_then, 0);
  EXPECT_EQ(uploads_ended_by_then, 0u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(written[i], 4);
    writing[i]->close();
    EXPECT_EQ(emulator->read_file("/" + files[i]), "AAAABBBB");
    Fd fresh(::open(path(files[i]).c_str(), O_RDONLY));
    ASSERT_GE(fresh.get(), 0) << std::strerror(errno);
    EXPECT_EQ(vorn::testing::read_from_start(fresh.get()), "AAAABBBB");
  }
}

// ---- writers beside a passthrough reader ----

// Fails in CI, skips elsewhere, when the kernel did not grant passthrough at init.
#define REQUIRE_KERNEL_PASSTHROUGH()                                                      \
  do {                                                                                  \
    if (!state->passthrough.load()) {                                                   \
      if (::vorn::testing::in_ci()) FAIL() << "the kernel did not offer passthrough"; \
      GTEST_SKIP() << "the kernel did not offer passthrough";                           \
    }                                                                                   \
  } while (0)

// One way of changing a file through a second descriptor; 0 or the errno of the failed call.
using WriteThrough = std::function<int(const std::string& path)>;

int write_with(const std::string& path, int flags, off_t offset, const std::string& bytes) {
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return errno;
  const ssize_t n = (flags & O_APPEND) != 0 ? ::write(fd.get(), bytes.data(), bytes.size())
                                            : ::pwrite(fd.get(), bytes.data(), bytes.size(), offset);
  if (n != static_cast<ssize_t>(bytes.size())) return n < 0 ? errno : EIO;
  return fd.close_errno();
}

// Stores `bytes` at `offset` through a shared writable mapping, then closes.
int store_through_mapping(const std::string& path, off_t offset, const std::string& bytes) {
  Fd fd(::open(path.c_str(), O_RDWR));
  if (fd.get() < 0) return errno;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return errno;
  std::memcpy(static_cast<char*>(at) + offset, bytes.data(), bytes.size());
  ::munmap(at, static_cast<std::size_t>(st.st_size));
  return fd.close_errno();
}

struct BesideReaderCase {
  const char* label;
  WriteThrough change;
  std::string expected;
};

void PrintTo(const BesideReaderCase& c, std::ostream* os) { *os << c.label; }

class WriterBesideReader : public AdapterMountTest, public ::testing::WithParamInterface<BesideReaderCase> {};

// `tail -f f` or `less f` holds a passthrough descriptor while another program writes the file:
// the write works, the store holds the result after close, and the reader sees it at once.
TEST_P(WriterBesideReader, KeepsEveryWrite) {
  emulator->add_file("/f.txt", "line one\n");
  mount();
  REQUIRE_KERNEL_PASSTHROUGH();
  Fd reader(::open(path("f.txt").c_str(), O_RDONLY));
  ASSERT_GE(reader.get(), 0) << std::strerror(errno);

  const int failed = GetParam().change(path("f.txt"));
  ASSERT_EQ(failed, 0) << std::strerror(failed);
  EXPECT_EQ(emulator->read_file("/f.txt"), GetParam().expected);
  EXPECT_EQ(vorn::testing::read_from_start(reader.get()), GetParam().expected);
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), GetParam().expected);
  struct stat st{};
  ASSERT_EQ(::fstat(reader.get(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(GetParam().expected.size()));

  reader.close();
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), GetParam().expected);
  EXPECT_EQ(emulator->read_file("/f.txt"), GetParam().expected);
  wait_for_spans_closed();
  EXPECT_TRUE((*capture)->events_with_message("read-only passthrough open_backing failed; falling back to normal open")
                  .empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WriterBesideReader,
    ::testing::Values(
        BesideReaderCase{"append",
                         [](const std::string& p) { return write_with(p, O_WRONLY | O_APPEND, 0, "line two\n"); },
                         "line one\nline two\n"},
        BesideReaderCase{"overwrite",
                         [](const std::string& p) { return write_with(p, O_WRONLY | O_TRUNC, 0, "fresh\n"); },
                         "fresh\n"},
        BesideReaderCase{"read_write", [](const std::string& p) { return write_with(p, O_RDWR, 0, "LINE"); },
                         "LINE one\n"},
        BesideReaderCase{"shared_mapping", [](const std::string& p) { return store_through_mapping(p, 5, "ONE"); },
                         "line ONE\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A writer's shared mapping beside a passthrough reader: each way of storing that changes no
// stamp of the backing file still reaches the store by the last close.
class MappingBesideReader : public AdapterMountTest,
                            public ::testing::WithParamInterface<vorn::testing::MappingStoreCase> {};

TEST_P(MappingBesideReader, EveryStoreReachesTheStoreByTheLastClose) {
  const vorn::testing::MappingStoreCase& c = GetParam();
  std::optional<vorn::testing::TempDir> shm;
  std::optional<vorn::testing::ScopedEnv> tmpdir;
  if (c.backing_on_tmpfs) {
    // Set before the mount, so the core makes every backing file there.
    vorn::testing::ScopedEnv at_shm("TMPDIR", "/dev/shm");
    shm.emplace();
  }
  if (shm) tmpdir.emplace("TMPDIR", shm->path());
  emulator->add_file("/f.txt", vorn::testing::kMappedOriginal);
  mount();
  REQUIRE_KERNEL_PASSTHROUGH();
  Fd reader(::open(path("f.txt").c_str(), O_RDONLY));
  ASSERT_GE(reader.get(), 0) << std::strerror(errno);

  {
    vorn::testing::SharedMapping mapping(path("f.txt"));
    ASSERT_EQ(mapping.failure(), 0) << std::strerror(mapping.failure());
    auto writer_released = [this] { return wait_for_open_handles(1); };
    const int failed = c.stores(mapping, writer_released);
    ASSERT_EQ(failed, 0) << std::strerror(failed);
  }
  EXPECT_EQ(vorn::testing::read_from_start(reader.get()), c.expected);
  if (c.stored_at_writer_close) {
    ASSERT_TRUE(wait_for_open_handles(1));
    wait_for_spans_closed();
    EXPECT_EQ(emulator->read_file("/f.txt"), c.expected) << "before the reader's close";
  }

  reader.close();
  ASSERT_TRUE(wait_for_handles_released());
  // The release that the last close sent has replied.
  wait_for_spans_closed();
  EXPECT_EQ(emulator->read_file("/f.txt"), c.expected);
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), c.expected);
  if (c.expected == vorn::testing::kMappedOriginal) {
    EXPECT_EQ(remote_changes(), 0u) << "an unchanged file was uploaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, MappingBesideReader, ::testing::ValuesIn(vorn::testing::mapping_store_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A reader of version one, open for passthrough, while the store has version two and the cache
// has forgotten version one: a writer (of the flags given) would open version two.
class WriterBesideReaderOfAnotherVersion : public AdapterMountTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    emulator->add_file("/f.txt", "version-one");
    mount();
    REQUIRE_KERNEL_PASSTHROUGH();
    reader.emplace(::open(path("f.txt").c_str(), O_RDONLY));
    ASSERT_GE(reader->get(), 0) << std::strerror(errno);
    emulator->add_file("/f.txt", "version-two");
    runtime.run(fs::clear_inode_slots(*state));
  }

  std::optional<Fd> reader;
};

// The reader's registration reads an older version than the one a writer would open: the kernel
// would map that writer's file onto the old version's backing file, so the open is refused
// before anything changes.
TEST_P(WriterBesideReaderOfAnotherVersion, IsRefusedWithoutChangingTheStore) {
  const auto changes_before = remote_changes();

  EXPECT_EQ(write_with(path("f.txt"), GetParam(), 0, "x"), EBUSY);
  wait_for_spans_closed();
  EXPECT_EQ(remote_changes(), changes_before);
  EXPECT_EQ(emulator->read_file("/f.txt"), "version-two");
  EXPECT_EQ(vorn::testing::read_from_start(reader->get()), "version-one");

  reader->close();
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), "version-two");
  // Once the reader is gone, the writer's open works.
  EXPECT_EQ(write_with(path("f.txt"), GetParam(), 0, "x"), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, WriterBesideReaderOfAnotherVersion,
                         ::testing::Values(O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND, O_RDWR),
                         [](const auto& info) {
                           const int flags = info.param;
                           return std::string((flags & O_TRUNC) != 0    ? "truncate"
                                              : (flags & O_APPEND) != 0 ? "append"
                                                                        : "read_write");
                         });

// Holds the first open's task on its runtime thread right after the open is answered, as a
// thread that the system pauses there under load would, until `go_on` or the end of the test.
class PauseAfterFirstOpen {
 public:
  explicit PauseAfterFirstOpen(FuseAdapter& adapter) {
    adapter.set_after_open_answered([gate = gate_] {
      if (gate->taken.exchange(true)) return;
      gate->reached.set_value();
      gate->released.wait();
    });
  }
  PauseAfterFirstOpen(const PauseAfterFirstOpen&) = delete;
  PauseAfterFirstOpen& operator=(const PauseAfterFirstOpen&) = delete;
  ~PauseAfterFirstOpen() { go_on(); }

  // Whether the first open's task has come to its pause; bounded, so that a hook never called
  // fails the test instead of hanging it.
  bool wait_reached() { return reached_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void go_on() {
    std::call_once(gate_->once, [this] { gate_->release.set_value(); });
  }

 private:
  struct Gate {
    std::atomic<bool> taken{false};
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::future<void> reached_ = gate_->reached.get_future();
};

struct NextOpenCase {
  const char* label;
  // The next open's work on the file; what the program then reads of it.
  std::function<std::string(const std::string& path)> open;
  std::string expected;
};

void PrintTo(const NextOpenCase& c, std::ostream* os) { *os << c.label; }

// What a program reads of `path` after writing `bytes` to it through `flags`.
std::string read_after_writing(const std::string& path, int flags, const std::string& bytes) {
  const int failed = write_with(path, flags, 0, bytes);
  return failed != 0 ? std::string("<write failed: ") + std::strerror(failed) + ">" : vorn::testing::read_file(path);
}

class NextOpenAfterTheLastReader : public AdapterMountTest, public ::testing::WithParamInterface<NextOpenCase> {};

// The kernel may close a file and release its handle as soon as the open has its answer, while
// the open's task is still on its way out. The registration of the version that handle read goes
// with its release: after a remote change, the next open reads or writes the new version.
TEST_P(NextOpenAfterTheLastReader, UsesTheNewVersion) {
  emulator->add_file("/f.txt", "version-one");
  mount();
  REQUIRE_KERNEL_PASSTHROUGH();
  PauseAfterFirstOpen pause(*adapter);
  {
    Fd reader(::open(path("f.txt").c_str(), O_RDONLY));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(pause.wait_reached()) << "the open's task never came to its pause";
    EXPECT_EQ(vorn::testing::read_from_start(reader.get()), "version-one");
  }
  ASSERT_TRUE(wait_for_handles_released());
  emulator->add_file("/f.txt", "version-two");
  runtime.run(fs::clear_inode_slots(*state));

  EXPECT_EQ(GetParam().open(path("f.txt")), GetParam().expected);
  EXPECT_EQ(emulator->read_file("/f.txt"), GetParam().expected);
  pause.go_on();
  ASSERT_TRUE(wait_for_handles_released());
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), GetParam().expected);
  EXPECT_EQ(emulator->read_file("/f.txt"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, NextOpenAfterTheLastReader,
    ::testing::Values(
        NextOpenCase{"reader", [](const std::string& p) { return vorn::testing::read_file(p); }, "version-two"},
        NextOpenCase{"append",
                     [](const std::string& p) { return read_after_writing(p, O_WRONLY | O_APPEND, "+3"); },
                     "version-two+3"},
        NextOpenCase{"read_write", [](const std::string& p) { return read_after_writing(p, O_RDWR, "VERSION"); },
                     "VERSION-two"}),
    [](const auto& info) { return std::string(info.param.label); });

// The refused open was routed through the reader's registration. Once the refusal is out the
// reader may close; the registration must go with it, even while the refused open's task is
// still on its way out.
TEST_P(WriterBesideReaderOfAnotherVersion, LeavesNoRegistrationBehindOnceRefused) {
  PauseAfterFirstOpen pause(*adapter);
  EXPECT_EQ(write_with(path("f.txt"), GetParam(), 0, "x"), EBUSY);
  ASSERT_TRUE(pause.wait_reached()) << "the refused open's task never came to its pause";
  reader->close();
  ASSERT_TRUE(wait_for_handles_released());

  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), "version-two");
  EXPECT_EQ(write_with(path("f.txt"), GetParam(), 0, "x"), 0);
  pause.go_on();
  ASSERT_TRUE(wait_for_handles_released());
  const int flags = GetParam();
  EXPECT_EQ(emulator->read_file("/f.txt"), (flags & O_TRUNC) != 0    ? "x"
                                           : (flags & O_APPEND) != 0 ? "version-twox"
                                                                     : "xersion-two");
}

// ---- names and refusals ----

// Refusal cases run against a mounted fixture through its paths.
class RefusalTest : public AdapterMountTest {
 public:
  std::string at(const std::string& name) const { return path(name); }
};

struct RefusalCase {
  const char* label;
  MountSettings settings;
  std::function<int(const RefusalTest&)> run;
  int expected_errno;
};

class RefusalCases : public RefusalTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalCases, AnswersTheErrnoWithoutTouchingTheStore) {
  emulator->add_file("/a.txt", "alpha");
  emulator->add_dir("/d");
  mount(GetParam().settings);
  // Look everything up first, so the refusal is the only request left.
  struct stat st{};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(path("d").c_str(), &st), 0);
  const auto changes_before = remote_changes();

  errno = 0;
  EXPECT_EQ(failure_of(GetParam().run(*this)), GetParam().expected_errno) << std::strerror(errno);
  EXPECT_EQ(remote_changes(), changes_before);
  EXPECT_EQ(emulator->read_file("/a.txt"), "alpha");
  EXPECT_TRUE(emulator->find("/d"));
}

const MountSettings kWritable{};
const MountSettings kReadOnly{.read_only = true};
const MountSettings kReadOnlyKernelToo{.read_only = true, .kernel_read_only = true};
const std::string kBadName = "bad\xff" "name";

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalCases,
    ::testing::Values(
        // Names that are not UTF-8.
        RefusalCase{"bad_name_lookup", kWritable,
                    [](const RefusalTest& t) { struct stat st{}; return ::stat(t.at(kBadName).c_str(), &st); }, EILSEQ},
        RefusalCase{"bad_name_mkdir", kWritable,
                    [](const RefusalTest& t) { return ::mkdir(t.at(kBadName).c_str(), 0755); }, EILSEQ},
        RefusalCase{"bad_name_create", kWritable,
                    [](const RefusalTest& t) { return open_close(t.at(kBadName), O_CREAT | O_WRONLY); }, EILSEQ},
        RefusalCase{"bad_name_rename_target", kWritable,
                    [](const RefusalTest& t) { return ::rename(t.at("a.txt").c_str(), t.at(kBadName).c_str()); },
                    EILSEQ},
        // Read-only: refused by the adapter or the core, always EPERM.
        RefusalCase{"ro_mkdir", kReadOnly, [](const RefusalTest& t) { return ::mkdir(t.at("new").c_str(), 0755); },
                    EPERM},
        RefusalCase{"ro_create", kReadOnly,
                    [](const RefusalTest& t) { return open_close(t.at("new"), O_CREAT | O_WRONLY); }, EPERM},
        RefusalCase{"ro_open_for_writing", kReadOnly,
                    [](const RefusalTest& t) { return open_close(t.at("a.txt"), O_WRONLY); }, EPERM},
        RefusalCase{"ro_open_append", kReadOnly,
                    [](const RefusalTest& t) { return open_close(t.at("a.txt"), O_RDONLY | O_APPEND); }, EPERM},
        RefusalCase{"ro_kernel_open_append", kReadOnlyKernelToo,
                    [](const RefusalTest& t) { return open_close(t.at("a.txt"), O_RDONLY | O_APPEND); }, EPERM},
        RefusalCase{"ro_truncate", kReadOnly, [](const RefusalTest& t) { return ::truncate(t.at("a.txt").c_str(), 1); },
                    EPERM},
        RefusalCase{"ro_chmod", kReadOnly, [](const RefusalTest& t) { return ::chmod(t.at("a.txt").c_str(), 0600); },
                    EPERM},
        RefusalCase{"ro_unlink", kReadOnly, [](const RefusalTest& t) { return ::unlink(t.at("a.txt").c_str()); }, EPERM},
        RefusalCase{"ro_rmdir", kReadOnly, [](const RefusalTest& t) { return ::rmdir(t.at("d").c_str()); }, EPERM},
        RefusalCase{"ro_rename", kReadOnly,
                    [](const RefusalTest& t) { return ::rename(t.at("a.txt").c_str(), t.at("b.txt").c_str()); },
                    EPERM},
        RefusalCase{"ro_mknod_fifo_is_eperm_first", kReadOnly,
                    [](const RefusalTest& t) { return ::mknod(t.at("fifo").c_str(), S_IFIFO | 0644, 0); }, EPERM},
        // Writable mount, unsupported requests.
        RefusalCase{"rename_noreplace", kWritable,
                    [](const RefusalTest& t) {
                      return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, t.at("a.txt").c_str(), AT_FDCWD,
                                                        t.at("b.txt").c_str(), RENAME_NOREPLACE));
                    },
                    EINVAL},
        RefusalCase{"rename_exchange", kWritable,
                    [](const RefusalTest& t) {
                      return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, t.at("a.txt").c_str(), AT_FDCWD,
                                                        t.at("d").c_str(), RENAME_EXCHANGE));
                    },
                    EINVAL},
        RefusalCase{"chmod", kWritable, [](const RefusalTest& t) { return ::chmod(t.at("a.txt").c_str(), 0600); },
                    EOPNOTSUPP},
        RefusalCase{"utimes", kWritable,
                    [](const RefusalTest& t) { return ::utimensat(AT_FDCWD, t.at("a.txt").c_str(), nullptr, 0); },
                    EOPNOTSUPP},
        RefusalCase{"mknod_fifo", kWritable,
                    [](const RefusalTest& t) { return ::mknod(t.at("fifo").c_str(), S_IFIFO | 0644, 0); }, ENOSYS},
        RefusalCase{"fallocate", kWritable,
                    [](const RefusalTest& t) {
                      const int fd = ::open(t.at("a.txt").c_str(), O_RDWR);
                      if (fd < 0) return -1;
                      const int r = ::fallocate(fd, 0, 0, 4096);
                      const int saved = errno;
                      ::close(fd);
                      errno = saved;
                      return r;
                    },
                    EOPNOTSUPP}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- namespace changes ----

struct MoveCase {
  const char* label;
  bool directory;
};

class MoveThenUse : public AdapterMountTest, public ::testing::WithParamInterface<MoveCase> {};

// Right after the rename returns, with the old name cached in the kernel, the new name already
// leads to the moved node (no sleep, no shell in between).
TEST_P(MoveThenUse, NewNameWorksAtOnceAndOldNameIsGone) {
  if (GetParam().directory) {
    emulator->add_dir("/a");
    emulator->add_file("/a/inner.txt", "hello");
  } else {
    emulator->add_file("/a", "hello");
  }
  mount();
  struct stat st{};
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);

  ASSERT_EQ(::rename(path("a").c_str(), path("b").c_str()), 0) << std::strerror(errno);
  if (GetParam().directory) {
    const auto listed = list_with_readdir(path("b"));
    const std::vector<DirEntry> expected = {{".", DT_DIR}, {"..", DT_DIR}, {"inner.txt", DT_REG}};
    EXPECT_THAT(listed, ElementsAreArray(expected));
  } else {
    const int fd = ::open(path("b").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(vorn::testing::read_from_start(fd), "hello");
    ::close(fd);
  }
  EXPECT_EQ(failure_of(::stat(path("a").c_str(), &st)), ENOENT);
  EXPECT_TRUE(emulator->find("/b"));
  EXPECT_FALSE(emulator->find("/a"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MoveThenUse,
                         ::testing::Values(MoveCase{"file", false}, MoveCase{"directory", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AdapterMountTest, CreatesWritesAndRemoves) {
  mount();
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0) << std::strerror(errno);
  wait_for_spans_closed();
  auto mkdir_span = (*capture)->span_named("syscall:mkdir");
  auto mknod_span = (*capture)->span_named("syscall:mknod");
  ASSERT_TRUE(mkdir_span && mknod_span);
  EXPECT_TRUE(tracing::CaptureSink::is_child(*mknod_span, *mkdir_span));

  {
    Fd fd(::open(path("dir/new.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd.get(), "hello world", 11), 11);
    struct stat st{};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 11);  // the local length, before any upload
  }
  EXPECT_EQ(emulator->read_file("/dir/new.txt"), "hello world");

  ASSERT_EQ(::truncate(path("dir/new.txt").c_str(), 5), 0) << std::strerror(errno);
  EXPECT_EQ(emulator->read_file("/dir/new.txt"), "hello");

  ASSERT_EQ(::unlink(path("dir/new.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(path("dir").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(emulator->find("/dir"));
}

// A write that opts out of appending on a descriptor in append mode goes where it asks, as on a
// local file (a log's header rewritten in place, say); plain writes still append.
TEST_F(AdapterMountTest, AWriteOptingOutOfAppendingGoesAtItsOffset) {
  emulator->add_file("/log.txt", "0123456789");
  mount();
  Fd fd(::open(path("log.txt").c_str(), O_RDWR | O_APPEND));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  char in_place[] = "AB";
  const iovec at_two{in_place, 2};
  ASSERT_EQ(::pwritev2(fd.get(), &at_two, 1, 2, RWF_NOAPPEND), 2) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), "+", 1), 1) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(fd.get()), "01AB456789+");
  EXPECT_EQ(fd.close_errno(), 0);
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/log.txt", path("log.txt"), "01AB456789+");
}

// ---- failed uploads ----

int append_line(const std::string& path, const std::string& line) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
  if (fd.get() < 0) return errno;
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return errno;
  fd.close();
  return 0;
}

// `cat f; echo line >> f`, over and over: the reader's release reaches us after its close has
// returned, so the append's open may come while that release runs. It must never be refused for
// the reader's registration, and every line must reach the store.
TEST_F(AdapterMountTest, AnAppendRightAfterAReaderClosedIsNeverRefused) {
  emulator->add_file("/log.txt", "start\n");
  mount();
  std::string expected = "start\n";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(vorn::testing::read_file(path("log.txt")), expected) << "round " << i;
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(append_line(path("log.txt"), line), 0) << "round " << i;
    expected += line;
  }
  EXPECT_EQ(emulator->read_file("/log.txt"), expected);
  EXPECT_EQ(vorn::testing::read_file(path("log.txt")), expected);
}

// A read-only shared mapping of the file, as Python's mmap module makes one: the bytes mapped, or
// the errno of the open or the mmap.
struct MappedForReading {
  std::string bytes;
  int failure = 0;
};

MappedForReading map_for_reading(const std::string& path, std::size_t size) {
  Fd fd(::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return {.bytes = {}, .failure = errno};
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return {.bytes = {}, .failure = errno};
  std::string bytes(static_cast<const char*>(at), size);
  ::munmap(at, size);
  return {.bytes = std::move(bytes), .failure = 0};
}

// Write a file, close it, map it for reading: the writer's release reaches us after its close
// has returned, and the reader's open may come first. Its mapping must work all the same.
TEST_F(AdapterMountTest, AFileWrittenAndClosedMapsForReadingAtOnce) {
  mount();
  REQUIRE_KERNEL_PASSTHROUGH();
  std::string written;
  for (int i = 0; i < 50; ++i) {
    written = "round " + std::to_string(i) + "\n";
    ASSERT_EQ(write_with(path("f.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0, written), 0) << "round " << i;
    const MappedForReading mapped = map_for_reading(path("f.txt"), written.size());
    ASSERT_EQ(mapped.failure, 0) << "round " << i << ": " << std::strerror(mapped.failure);
    ASSERT_EQ(mapped.bytes, written) << "round " << i;
  }
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/f.txt", path("f.txt"), written);
}

// What a writer does that shows the kernel has its descriptor, while the writer stays open.
struct WriterStillOpenCase {
  const char* label;
  // Gives the descriptor that stays open; -1 with errno when the call failed.
  std::function<int(int writer)> shows_its_descriptor;
};

void PrintTo(const WriterStillOpenCase& c, std::ostream* os) { *os << c.label; }

class WriterStillOpen : public AdapterMountTest, public ::testing::WithParamInterface<WriterStillOpenCase> {};

// A program writes a file and keeps it open (a duplicate in a child, a log that it syncs), and
// another maps it for reading: the mapping works and follows the writer's later writes, and
// the store gets them all.
TEST_P(WriterStillOpen, LetsAReaderMapTheFile) {
  emulator->add_file("/f.txt", "line one\n");
  mount();
  REQUIRE_KERNEL_PASSTHROUGH();
  Fd first(::open(path("f.txt").c_str(), O_RDWR));
  ASSERT_GE(first.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(first.get(), "LINE", 4, 0), 4) << std::strerror(errno);
  const int kept = GetParam().shows_its_descriptor(first.get());
  ASSERT_GE(kept, 0) << std::strerror(errno);
  Fd duplicate(kept == first.get() ? -1 : kept);
  if (duplicate.get() >= 0) first.close();
  Fd& writer = duplicate.get() >= 0 ? duplicate : first;

  Fd reader(::open(path("f.txt").c_str(), O_RDONLY));
  ASSERT_GE(reader.get(), 0) << std::strerror(errno);
  constexpr std::size_t kSize = 9;
  void* at = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, reader.get(), 0);
  ASSERT_NE(at, MAP_FAILED) << std::strerror(errno);
  // Read afresh each time: the writer changes the bytes behind the compiler's back.
  const auto mapped_now = [at] {
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<const volatile char*>(at)[i];
    return bytes;
  };
  EXPECT_EQ(mapped_now(), "LINE one\n");
  ASSERT_EQ(::pwrite(writer.get(), "ONE", 3, 5), 3) << std::strerror(errno);
  EXPECT_EQ(mapped_now(), "LINE ONE\n");
  ::munmap(at, kSize);

  EXPECT_EQ(writer.close_errno(), 0);
  reader.close();
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/f.txt", path("f.txt"), "LINE ONE\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WriterStillOpen,
    ::testing::Values(WriterStillOpenCase{"closed_a_duplicate", [](int writer) { return ::dup(writer); }},
                      WriterStillOpenCase{"synced", [](int writer) { return ::fsync(writer) == 0 ? writer : -1; }}),
    [](const auto& info) { return std::string(info.param.label); });

// Our upload of a file reaches the store, and a listing brings its new version into the cache
// before the uploading session has taken that version: an open made then must still share the
// file with the handles already open, not make a second copy of it beside them.
TEST_F(AdapterMountTest, AnOpenWhileItsFileUploadsSharesItWithTheHandlesAlreadyOpen) {
  emulator->add_file("/f.txt", "one two\n");
  mount();
  Fd first(::open(path("f.txt").c_str(), O_RDWR));
  ASSERT_GE(first.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(first.get(), "ONE", 3, 0), 3) << std::strerror(errno);
  Fd kept(::dup(first.get()));
  ASSERT_GE(kept.get(), 0) << std::strerror(errno);

  auto answer = std::make_shared<emulator::Gate>();
  emulator::Fault held_answer;
  held_answer.answer_gate = answer;
  emulator->push_fault(emulator::RouteKind::end_upload, held_answer);
  std::future<int> closed;
  std::future<int> opened;
  // Opened before the calls are waited for, also when an assertion ends the test early.
  const std::unique_ptr<emulator::Gate, void (*)(emulator::Gate*)> opens_at_end(answer.get(),
                                                                             [](emulator::Gate* g) { g->open(); });
  closed = std::async(std::launch::async, [&first] { return first.close_errno(); });
  ASSERT_TRUE(answer->wait_arrived(1));
  // The store has the new version; the next open lists the file afresh, as after a reconnect
  // of the change subscription.
  runtime.run(fs::clear_inode_slots(*state));
  opened = std::async(std::launch::async, [this] { return ::open(path("f.txt").c_str(), O_RDWR); });
  // The open is answered, or waits for the upload, before the upload's answer comes.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           !(*capture)->events_with_message("open waits for an upload of its file").empty();
  }));
  answer->open();
  EXPECT_EQ(closed.get(), 0);
  Fd second(opened.get());
  ASSERT_GE(second.get(), 0) << std::strerror(errno);

  ASSERT_EQ(::pwrite(second.get(), "TWO", 3, 4), 3) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(kept.get()), "ONE TWO\n");
  ASSERT_EQ(::pwrite(kept.get(), "!", 1, 7), 1) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(second.get()), "ONE TWO!");
  EXPECT_EQ(second.close_errno(), 0);
  EXPECT_EQ(kept.close_errno(), 0);
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/f.txt", path("f.txt"), "ONE TWO!");
}

struct FailedUploadCase {
  const char* label;
  emulator::RouteKind kind;
  int faults;  // enough to fail the upload at flush and again at release
};

void PrintTo(const FailedUploadCase& c, std::ostream* os) { *os << c.label; }

class FailedOverwrite : public AdapterMountTest, public ::testing::WithParamInterface<FailedUploadCase> {};

// An overwrite whose upload fails at close and again at release leaves nothing of itself: the
// mount shows the store's file again, and the next append builds on the store's bytes.
TEST_P(FailedOverwrite, LeavesTheStoresFileInView) {
  const std::string old_bytes = "old content\n";
  emulator->add_file("/f.txt", old_bytes);
  mount();
  for (int i = 0; i < GetParam().faults; ++i) emulator->push_fault(GetParam().kind, emulator::Fault::status(500));

  Fd fd(::open(path("f.txt").c_str(), O_WRONLY | O_TRUNC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), "new\n", 4), 4);
  EXPECT_EQ(fd.close_errno(), EIO);
  ASSERT_TRUE(wait_for_handles_released());
  wait_for_spans_closed();
  emulator->clear_faults();

  EXPECT_EQ(emulator->read_file("/f.txt"), old_bytes);
  struct stat st{};
  ASSERT_EQ(::stat(path("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(old_bytes.size()));
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), old_bytes);

  ASSERT_EQ(append_line(path("f.txt"), "APPENDED\n"), 0);
  EXPECT_EQ(emulator->read_file("/f.txt"), old_bytes + "APPENDED\n");
  EXPECT_EQ(vorn::testing::read_file(path("f.txt")), old_bytes + "APPENDED\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedOverwrite,
                         ::testing::Values(FailedUploadCase{"start_upload", emulator::RouteKind::start_upload, 2},
                                           // Each part is tried three times per upload.
                                           FailedUploadCase{"part_put", emulator::RouteKind::part_put, 6}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse::testing
