// Local namespace changes through a real mount against names another client changed in a
// directory this mount listed already, before any announcement reached the cache.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/fault.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"

namespace vorn::fuse::testing {
namespace {

// The children of `dir` as listed through the mount, in name order; the listing also puts
// them in the cache.
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int failure_of(int result) { return result < 0 ? errno : 0; }

class UnannouncedName : public AdapterMountTest {
 public:
  using AdapterMountTest::path;

 protected:
  // A mount that has listed /d while it held the file `old` and the empty directory `sub`, and
  // has listed `sub` too.
  void mount_with_d_listed() {
    emulator->add_dir("/d");
    emulator->add_file("/d/old", "old");
    emulator->add_dir("/d/sub");
    mount();
    list(path("d"));
    list(path("d/sub"));
  }
};

struct CreateCase {
  const char* label;
  int flags;
  const char* written;  // at the descriptor's position once open
  int expected_errno;   // of the open
  const char* stored;   // the store's bytes afterwards
  friend void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.label; }
};

class OpenWithCreate : public UnannouncedName, public ::testing::WithParamInterface<CreateCase> {};

// Another client made d/f after this mount listed d. An open with O_CREAT opens that file, as
// it would have had the cache heard of it; only O_EXCL refuses it.
TEST_P(OpenWithCreate, OfANameAnotherClientMadeActsOnTheStoresFile) {
  const CreateCase& c = GetParam();
  mount_with_d_listed();
  emulator->add_file("/d/f", "remote");

  errno = 0;
  const int fd = ::open(path("d/f").c_str(), c.flags, 0644);
  const int open_errno = fd < 0 ? errno : 0;
  EXPECT_EQ(open_errno, c.expected_errno) << std::strerror(open_errno);
  if (fd >= 0) {
    const std::string written = c.written;
    EXPECT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()))
        << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(wait_for_handles_released());
  expect_store_and_fresh_read("/d/f", path("d/f"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, OpenWithCreate,
    ::testing::Values(
        // echo local > f
        CreateCase{"truncating", O_WRONLY | O_CREAT | O_TRUNC, "local", 0, "local"},
        CreateCase{"overwriting_in_place", O_WRONLY | O_CREAT, "RE", 0, "REmote"},
        // echo more >> f
        CreateCase{"appending", O_WRONLY | O_CREAT | O_APPEND, "+more", 0, "remote+more"},
        CreateCase{"read_write", O_RDWR | O_CREAT, "R", 0, "Remote"},
        CreateCase{"exclusive", O_WRONLY | O_CREAT | O_EXCL, "", EEXIST, "remote"},
        CreateCase{"exclusive_truncating", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, "", EEXIST, "remote"}),
    [](const auto& info) { return std::string(info.param.label); });

// A read-only open with O_CREAT reads the other client's bytes.
TEST_F(UnannouncedName, AReadOnlyOpenWithCreateReadsTheStoresFile) {
  mount_with_d_listed();
  emulator->add_file("/d/f", "remote");
  const int fd = ::open(path("d/f").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(vorn::testing::read_from_start(fd), "remote");
  ::close(fd);
}

// Another client made d/f a directory: O_CREAT answers what it answers for any directory.
TEST_F(UnannouncedName, AnOpenWithCreateOfADirectoryAnotherClientMadeIsRefusedAsADirectory) {
  mount_with_d_listed();
  emulator->add_dir("/d/f");
  emulator->add_file("/d/f/inner", "kept");
  errno = 0;
  EXPECT_LT(::open(path("d/f").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, EISDIR) << std::strerror(errno);
  EXPECT_EQ(emulator->read_file("/d/f/inner"), "kept");
}

struct RefusalCase {
  const char* label;
  std::function<void(emulator::Emulator&)> elsewhere;  // what another client does meanwhile
  std::function<int(const UnannouncedName&)> here;     // the local change the store refuses
  int expected_errno;
  const char* listed;                    // the directory listed afterwards
  std::vector<std::string> names;        // what it shows, as the store holds it
  std::optional<std::string> read_path;  // a file read afterwards, and its bytes
  std::string read_bytes;
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }
};

class RefusedChange : public UnannouncedName, public ::testing::WithParamInterface<RefusalCase> {};

// The store refuses a change because of what another client did meanwhile. The caller gets the
// store's answer, and from then on the mount shows the names as the store holds them: the
// refusal told that the cached listing was out of date.
TEST_P(RefusedChange, ShowsTheNamesAsTheStoreHoldsThemAfterwards) {
  const RefusalCase& c = GetParam();
  mount_with_d_listed();
  c.elsewhere(*emulator);

  errno = 0;
  EXPECT_EQ(failure_of(c.here(*this)), c.expected_errno) << std::strerror(errno);
  EXPECT_EQ(list(path(c.listed)), c.names);
  if (c.read_path) {
    EXPECT_EQ(vorn::testing::read_file(path(*c.read_path)), c.read_bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChange,
    ::testing::Values(
        RefusalCase{"mkdir_of_a_directory_made_elsewhere",
                    [](emulator::Emulator& e) { e.add_file("/d/n/inner", "inner"); },
                    [](const UnannouncedName& t) { return ::mkdir(t.path("d/n").c_str(), 0755); }, EEXIST, "d/n",
                    {"inner"}, "d/n/inner", "inner"},
        RefusalCase{"mkdir_of_a_file_made_elsewhere", [](emulator::Emulator& e) { e.add_file("/d/n", "file"); },
                    [](const UnannouncedName& t) { return ::mkdir(t.path("d/n").c_str(), 0755); }, EEXIST, "d",
                    {"n", "old", "sub"}, "d/n", "file"},
        RefusalCase{"rmdir_of_a_directory_filled_elsewhere",
                    [](emulator::Emulator& e) { e.add_file("/d/sub/new", "new"); },
                    [](const UnannouncedName& t) { return ::rmdir(t.path("d/sub").c_str()); }, ENOTEMPTY, "d/sub",
                    {"new"}, "d/sub/new", "new"},
        RefusalCase{"rmdir_of_a_directory_removed_elsewhere", [](emulator::Emulator& e) { e.remove("/d/sub"); },
                    [](const UnannouncedName& t) { return ::rmdir(t.path("d/sub").c_str()); }, ENOENT, "d",
                    {"old"}, std::nullopt, ""},
        RefusalCase{"unlink_of_a_file_removed_elsewhere", [](emulator::Emulator& e) { e.remove("/d/old"); },
                    [](const UnannouncedName& t) { return ::unlink(t.path("d/old").c_str()); }, ENOENT, "d",
                    {"sub"}, std::nullopt, ""},
        RefusalCase{"rename_of_a_file_removed_elsewhere", [](emulator::Emulator& e) { e.remove("/d/old"); },
                    [](const UnannouncedName& t) {
                      return ::rename(t.path("d/old").c_str(), t.path("d/renamed").c_str());
                    },
                    ENOENT, "d", {"sub"}, std::nullopt, ""},
        RefusalCase{"rename_onto_a_directory_filled_elsewhere",
                    [](emulator::Emulator& e) { e.add_file("/d/sub/new", "new"); },
                    [](const UnannouncedName& t) {
                      if (::mkdir(t.path("d/moving").c_str(), 0755) != 0) return -1;
                      return ::rename(t.path("d/moving").c_str(), t.path("d/sub").c_str());
                    },
                    ENOTEMPTY, "d/sub", {"new"}, "d/sub/new", "new"}),
    [](const auto& info) { return std::string(info.param.label); });

struct GoneCase {
  const char* label;
  std::function<void(emulator::Emulator&)> elsewhere;  // what another client does to d/old
  int expected_errno;                                  // of a read-only open of d/old
  std::string read;                                    // what that open reads
  std::vector<std::string> names;                      // d listed afterwards
  friend void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.label; }
};

class OpenOfAFileGoneElsewhere : public UnannouncedName, public ::testing::WithParamInterface<GoneCase> {};

// Another client removed or replaced d/old after this mount listed d: the cached node's body is
// no longer to be had. The open answers for what the store holds at the name now, and the
// listing shows it.
TEST_P(OpenOfAFileGoneElsewhere, AnswersForWhatTheNameHoldsNow) {
  const GoneCase& c = GetParam();
  mount_with_d_listed();
  if (!state->passthrough.load()) GTEST_SKIP() << "a read-only open fetches the body only with passthrough";
  c.elsewhere(*emulator);

  errno = 0;
  const int fd = ::open(path("d/old").c_str(), O_RDONLY);
  EXPECT_EQ(fd < 0 ? errno : 0, c.expected_errno) << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(vorn::testing::read_from_start(fd), c.read);
    ::close(fd);
  }
  EXPECT_EQ(list(path("d")), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OpenOfAFileGoneElsewhere,
    ::testing::Values(GoneCase{"removed", [](emulator::Emulator& e) { e.remove("/d/old"); }, ENOENT, "", {"sub"}},
                      GoneCase{"made_anew",
                               [](emulator::Emulator& e) {
                                 e.remove("/d/old");
                                 e.add_file("/d/old", "new");
                               },
                               0, "new", {"old", "sub"}},
                      GoneCase{"made_a_directory",
                               [](emulator::Emulator& e) {
                                 e.remove("/d/old");
                                 e.add_file("/d/old/inner", "inner");
                               },
                               0, "", {"old", "sub"}},
                      // Not gone at all: the store fails to give the body for a while. That
                      // failure is the answer, and the name stays.
                      GoneCase{"body_not_given_for_now",
                               [](emulator::Emulator& e) {
                                 for (int i = 0; i < 16; ++i) {
                                   e.push_fault(emulator::RouteKind::get_signed_url, emulator::Fault::status(503));
                                 }
                               },
                               EIO, "", {"old", "sub"}}),
    [](const auto& info) { return std::string(info.param.label); });


struct CreationCase {
  const char* label;
  std::function<int(const UnannouncedName&)> here;  // a creation in d/sub
  friend void PrintTo(const CreationCase& c, std::ostream* out) { *out << c.label; }
};

class CreationInADirectoryRemovedElsewhere : public UnannouncedName,
                                             public ::testing::WithParamInterface<CreationCase> {};

// Another client removed d/sub, and an earlier creation there found it gone. A creation in it
// now answers ENOENT, as in a directory removed from a local filesystem, and makes nothing.
TEST_P(CreationInADirectoryRemovedElsewhere, IsRefusedAsAbsent) {
  mount_with_d_listed();
  emulator->remove("/d/sub");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_of(::mkdir(path("d/sub/first").c_str(), 0755)), ENOENT);
  errno = 0;
  EXPECT_EQ(failure_of(GetParam().here(*this)), ENOENT) << std::strerror(errno);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(emulator->find("/d/sub"));
  EXPECT_EQ(list(path("d")), std::vector<std::string>{"old"});
}

// The same when another client removed d with sub in it: d's listing cannot be had either, and
// nothing above d leads anywhere newer.
TEST_P(CreationInADirectoryRemovedElsewhere, IsRefusedAsAbsentWhenItsParentWentWithIt) {
  mount_with_d_listed();
  emulator->remove("/d/sub");
  emulator->remove("/d/old");
  emulator->remove("/d");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_of(::mkdir(path("d/sub/first").c_str(), 0755)), ENOENT);
  errno = 0;
  EXPECT_EQ(failure_of(GetParam().here(*this)), ENOENT) << std::strerror(errno);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(emulator->find("/d"));
  EXPECT_FALSE(emulator->find("/d/sub"));
}

INSTANTIATE_TEST_SUITE_P(
    Creations, CreationInADirectoryRemovedElsewhere,
    ::testing::Values(
        CreationCase{"mkdir", [](const UnannouncedName& t) { return ::mkdir(t.path("d/sub/n").c_str(), 0755); }},
        CreationCase{"mknod",
                     [](const UnannouncedName& t) { return ::mknod(t.path("d/sub/f").c_str(), S_IFREG | 0644, 0); }},
        CreationCase{"open_creating",
                     [](const UnannouncedName& t) {
                       const int fd = ::open(t.path("d/sub/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                       if (fd >= 0) ::close(fd);
                       return fd;
                     }},
        CreationCase{"open_exclusive",
                     [](const UnannouncedName& t) {
                       const int fd = ::open(t.path("d/sub/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                       if (fd >= 0) ::close(fd);
                       return fd;
                     }}),
    [](const auto& info) { return std::string(info.param.label); });


struct ParentChange {
  const char* label;
  std::function<void(emulator::Emulator&)> elsewhere;  // what another client does to d/sub
  int stat_errno;                                      // of stat(d/sub) afterwards
  bool is_file;                                        // what stat shows when it succeeds
  friend void PrintTo(const ParentChange& c, std::ostream* out) { *out << c.label; }
};

class MkdirInADirectoryChangedElsewhere : public UnannouncedName,
                                          public ::testing::WithParamInterface<ParentChange> {};

// Another client removed d/sub or made it a file. A mkdir in it is refused, and from then on
// d/sub shows as the store holds it: the refusal told that the listing of d was out of date.
TEST_P(MkdirInADirectoryChangedElsewhere, ShowsTheDirectoryAsTheStoreHoldsItAfterwards) {
  const ParentChange& c = GetParam();
  mount_with_d_listed();
  c.elsewhere(*emulator);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(::mkdir(path("d/sub/n").c_str(), 0755), 0);
  ::testing::internal::GetCapturedStderr();

  // The kernel keeps its entry for d/sub a moment; then it asks again.
  struct stat st {};
  EXPECT_TRUE(vorn::testing::eventually([&] {
    errno = 0;
    const int result = failure_of(::stat(path("d/sub").c_str(), &st));
    return result == c.stat_errno && (result != 0 || S_ISREG(st.st_mode) == c.is_file);
  })) << std::strerror(errno) << " " << st.st_mode;
  EXPECT_FALSE(emulator->find("/d/sub/n"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MkdirInADirectoryChangedElsewhere,
    ::testing::Values(ParentChange{"removed", [](emulator::Emulator& e) { e.remove("/d/sub"); }, ENOENT, false},
                      ParentChange{"made_a_file",
                                   [](emulator::Emulator& e) {
                                     e.remove("/d/sub");
                                     e.add_file("/d/sub", "now a file");
                                   },
                                   0, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse::testing
