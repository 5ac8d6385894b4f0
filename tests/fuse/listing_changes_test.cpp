// Listings of a large directory through a real mount that take several getdents64 calls, while
// the directory changes between the calls or the reader goes back to a position it kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/emulator.hpp"
#include "emulator/fault.hpp"
#include "emulator/tree.hpp"
#include "emulator/route.hpp"
#include "fs/remote_changes.hpp"
#include "fuse/adapter_mount.hpp"
#include "support/environment.hpp"

namespace vorn::fuse::testing {
namespace {

constexpr int kChildren = 2000;

std::string child_name(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "entry-%04d-%.*s", i, i % 17, "padding-to-vary-lengths");
  return name;
}

class LargeDirectory : public AdapterMountTest {
 protected:
  void SetUp() override {
    AdapterMountTest::SetUp();
    emulator->add_dir("/many");
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(child_name(i));
      emulator->add_file("/many/" + children.back(), "x");
    }
    std::sort(children.begin(), children.end());
  }

  // What the change consumer does when the store announces a change of the directory.
  void announce_the_directory() {
    const std::vector<std::string> rows{std::to_string(emulator->find("/many")->id)};
    runtime.run(fs::refresh_changed_nodes(*state, rows));
  }

  std::vector<std::string> children;  // in name order
};

// The names of one getdents64 call with a buffer of a page; `end` when it returned none.
std::vector<std::string> next_names(int fd, bool& end) {
  std::vector<std::string> names;
  std::vector<char> buffer(4096);
  const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
  EXPECT_GE(n, 0) << std::strerror(errno);
  end = n <= 0;
  for (long at = 0; at < n;) {
    const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
    names.emplace_back(e->d_name);
    at += e->d_reclen;
  }
  return names;
}

class ChangedBetweenCalls;

struct ChangeCase {
  const char* label;
  // Changes the directory after the first call, which listed `first` (children only). Fills
  // `gone` with names that must not be listed any more and `added` with names that may be
  // listed once (whether a name added meanwhile shows is open, as on any filesystem).
  std::function<void(ChangedBetweenCalls&, const std::vector<std::string>& first, std::set<std::string>& gone,
                     std::set<std::string>& added)>
      change;
  friend void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.label; }
};

class ChangedBetweenCalls : public LargeDirectory, public ::testing::WithParamInterface<ChangeCase> {
 public:
  std::string at(const std::string& name) const { return path("many/" + name); }
  const std::string& child(std::size_t i) const { return children.at(i); }
  void remove_remotely(const std::string& name) { ASSERT_TRUE(emulator->remove("/many/" + name)) << name; }
  void announce() { announce_the_directory(); }
};

// Every name that stays in the directory throughout is listed exactly once.
TEST_P(ChangedBetweenCalls, ListsEveryStayingNameOnce) {
  mount();
  const int fd = ::open(path("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  bool end = false;
  std::vector<std::string> listed = next_names(fd, end);
  ASSERT_GT(listed.size(), 3u);
  const std::vector<std::string> first(listed.begin() + 2, listed.end());
  std::set<std::string> gone, added;
  GetParam().change(*this, first, gone, added);
  while (!end) {
    auto more = next_names(fd, end);
    listed.insert(listed.end(), more.begin(), more.end());
  }
  ::close(fd);

  std::map<std::string, int> times;
  for (const auto& name : listed) ++times[name];
  for (const auto& name : children) {
    if (gone.count(name) == 0) {
      EXPECT_EQ(times[name], 1) << name;
    } else if (std::find(first.begin(), first.end(), name) == first.end()) {
      EXPECT_EQ(times[name], 0) << name;
    }
    times.erase(name);
  }
  times.erase(".");
  times.erase("..");
  for (const auto& [name, count] : times) {
    EXPECT_TRUE(added.count(name)) << name;
    EXPECT_EQ(count, 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedBetweenCalls,
    ::testing::Values(
        ChangeCase{"local_unlink_of_the_last_name_listed",
                   [](ChangedBetweenCalls& t, const std::vector<std::string>& first, std::set<std::string>& gone,
                      std::set<std::string>&) {
                     ASSERT_EQ(::unlink(t.at(first.back()).c_str()), 0) << std::strerror(errno);
                     gone.insert(first.back());
                   }},
        ChangeCase{"remote_removal_of_the_last_name_listed_announced",
                   [](ChangedBetweenCalls& t, const std::vector<std::string>& first, std::set<std::string>& gone,
                      std::set<std::string>&) {
                     t.remove_remotely(first.back());
                     t.announce();
                     gone.insert(first.back());
                   }},
        ChangeCase{"remote_removal_of_everything_listed_and_the_next_name",
                   [](ChangedBetweenCalls& t, const std::vector<std::string>& first, std::set<std::string>& gone,
                      std::set<std::string>&) {
                     for (const auto& name : first) t.remove_remotely(name);
                     const std::string next = t.child(first.size());
                     t.remove_remotely(next);
                     t.announce();
                     gone.insert(first.begin(), first.end());
                     gone.insert(next);
                   }},
        ChangeCase{"local_rename_of_a_later_name_to_the_front",
                   [](ChangedBetweenCalls& t, const std::vector<std::string>& first, std::set<std::string>& gone,
                      std::set<std::string>& added) {
                     const std::string later = t.child(first.size() + 10);
                     ASSERT_EQ(::rename(t.at(later).c_str(), t.at("aaa").c_str()), 0)
                         << std::strerror(errno);
                     gone.insert(later);
                     added.insert("aaa");
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

// telldir, more replies, seekdir back: the listing goes on right after the kept entry, also
// when that entry was removed in between.
TEST_F(LargeDirectory, SeekdirBackAfterLaterRepliesGoesOnAfterTheKeptEntry) {
  mount();
  DIR* d = ::opendir(path("many").c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  std::vector<std::string> listed;
  long kept = -1;
  while (dirent* e = ::readdir(d)) {
    listed.emplace_back(e->d_name);
    if (listed.size() == 300) kept = ::telldir(d);
  }
  ASSERT_EQ(listed.size(), children.size() + 2);
  ASSERT_EQ(::unlink(path("many/" + listed[299]).c_str()), 0) << std::strerror(errno);

  ::seekdir(d, kept);
  std::vector<std::string> again;
  while (dirent* e = ::readdir(d)) again.emplace_back(e->d_name);
  ::closedir(d);
  const std::vector<std::string> expected(listed.begin() + 300, listed.end());
  EXPECT_EQ(again.size(), expected.size());
  EXPECT_TRUE(again == expected) << "first again: " << (again.empty() ? "(none)" : again.front());
}

// The entries of one getdents64 call of `room` bytes through `fd`, with their offsets; none at
// the end.
std::vector<std::pair<std::string, off_t>> entries_of_one_call(int fd, std::size_t room) {
  std::vector<std::pair<std::string, off_t>> entries;
  std::vector<char> buffer(room);
  const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
  EXPECT_GE(n, 0) << std::strerror(errno);
  for (long at = 0; at < n;) {
    const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
    entries.emplace_back(e->d_name, e->d_off);
    at += e->d_reclen;
  }
  return entries;
}

// Every entry of one read through `fd` with getdents64 calls of `room` bytes, with its offset.
std::vector<std::pair<std::string, off_t>> entries_read(int fd, std::size_t room) {
  std::vector<std::pair<std::string, off_t>> entries;
  for (;;) {
    auto more = entries_of_one_call(fd, room);
    if (more.empty()) return entries;
    entries.insert(entries.end(), more.begin(), more.end());
  }
}

// A reader whose buffer takes only part of each reply (a small one, or the 2 KiB of some C
// libraries) goes back to offsets it kept, "." and ".." first: each leads on right after its
// entry.
TEST_F(LargeDirectory, EveryOffsetKeptLeadsBackToItsEntryWhateverTheBuffer) {
  mount();
  for (const std::size_t room : {200ul, 2048ul, 4096ul}) {
    const int fd = ::open(path("many").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto all = entries_read(fd, room);
    EXPECT_EQ(all.size(), children.size() + 2) << room;
    for (const std::size_t kept : {0ul, 1ul, 300ul, all.size() / 2, all.size() - 2}) {
      if (kept >= all.size()) break;
      ASSERT_EQ(::lseek(fd, all[kept].second, SEEK_SET), all[kept].second) << std::strerror(errno);
      const auto rest = entries_read(fd, room);
      std::vector<std::string> expected, names;
      for (std::size_t i = kept + 1; i < all.size(); ++i) expected.push_back(all[i].first);
      for (const auto& entry : rest) names.push_back(entry.first);
      EXPECT_EQ(names.size(), expected.size()) << room << " bytes, after entry " << kept;
      EXPECT_TRUE(names == expected) << room << " bytes, after entry " << kept;
    }
    ::close(fd);
  }
}

// A reader that goes back inside the reply it read last (seekdir to an entry of it) may then go
// to any other offset it kept from that reply: each leads on right after its entry.
TEST_F(LargeDirectory, OffsetsKeptFromTheLastReplyLeadOnAfterGoingBackInsideIt) {
  mount();
  const int whole = ::open(path("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(whole, 0) << std::strerror(errno);
  std::vector<std::string> all;
  for (const auto& entry : entries_read(whole, 65536)) all.push_back(entry.first);
  ::close(whole);
  ASSERT_EQ(all.size(), children.size() + 2);

  const int fd = ::open(path("many").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto first = entries_of_one_call(fd, 65536);
  ASSERT_GE(first.size(), 10u) << "the first reply holds a few entries";
  ASSERT_EQ(::lseek(fd, first[3].second, SEEK_SET), first[3].second) << std::strerror(errno);
  ASSERT_FALSE(entries_of_one_call(fd, 65536).empty());
  for (const std::size_t kept : {6ul, first.size() - 1, 4ul}) {
    ASSERT_EQ(::lseek(fd, first[kept].second, SEEK_SET), first[kept].second) << std::strerror(errno);
    std::vector<std::string> names;
    for (const auto& entry : entries_read(fd, 65536)) names.push_back(entry.first);
    const std::vector<std::string> expected(all.begin() + static_cast<std::ptrdiff_t>(kept) + 1, all.end());
    EXPECT_EQ(names.size(), expected.size()) << "after entry " << kept;
    EXPECT_TRUE(names == expected) << "after entry " << kept << ", first: "
                                   << (names.empty() ? "(none)" : names.front());
  }
  ::close(fd);
}


struct MoveCase {
  const char* label;
  const char* moved_from;  // what is renamed, relative to the mount
  const char* moved_to;
  const char* listed_after;  // where the listed directory is then
  friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.label; }
};

// /top/dir with many children, and a reader part way through it. In list_across_a_held_fetch the
// next listing has to be fetched again (a file was moved in): `move` runs while that fetch is held, and the reader must
// then get every child once, with the moved-in file found at `listed_after`.
class HeldListing : public AdapterMountTest {
 protected:
  // /top/dir with many children (`expected`: "." and "..", then the names in order), mounted, and
  // a reader that has read the first 100 of them (`listed`) through `d`.
  void open_part_way(std::vector<std::string>& expected, std::vector<std::string>& listed, DIR*& d) {
    emulator->add_dir("/top/dir");
    expected = {".", ".."};
    for (int i = 0; i < kChildren; ++i) {
      expected.push_back(child_name(i));
      emulator->add_file("/top/dir/" + expected.back(), "x");
    }
    std::sort(expected.begin() + 2, expected.end());
    mount();
    d = ::opendir(path("top/dir").c_str());
    ASSERT_NE(d, nullptr) << std::strerror(errno);
    while (listed.size() < 100) {
      dirent* e = ::readdir(d);
      ASSERT_NE(e, nullptr);
      listed.emplace_back(e->d_name);
    }
  }

  void list_across_a_held_fetch(const std::function<void()>& move, const std::string& listed_after) {
    emulator->add_dir("/top/dir");
    std::vector<std::string> expected;
    for (int i = 0; i < kChildren; ++i) {
      expected.push_back(child_name(i));
      emulator->add_file("/top/dir/" + expected.back(), "x");
    }
    emulator->add_file("/top/loose", "y");
    expected.push_back("zzz-moved-in");
    std::sort(expected.begin(), expected.end());
    mount();

    const int fd = ::open(path("top/dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool end = false;
    std::vector<std::string> listed = next_names(fd, end);
    ASSERT_FALSE(end);
    ASSERT_EQ(::rename(path("top/loose").c_str(), path("top/dir/zzz-moved-in").c_str()), 0) << std::strerror(errno);

    auto fetch = std::make_shared<emulator::Gate>();
    emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::stall(fetch));
    std::vector<std::string> rest;
    std::thread reader([&] {
      errno = 0;
      while (!end) {
        auto more = next_names(fd, end);
        rest.insert(rest.end(), more.begin(), more.end());
      }
    });
    const bool arrived = fetch->wait_arrived(1);
    if (arrived) move();
    fetch->open();
    reader.join();
    ::close(fd);
    ASSERT_TRUE(arrived);

    listed.insert(listed.end(), rest.begin(), rest.end());
    std::map<std::string, int> times;
    for (const auto& name : listed) ++times[name];
    for (const auto& name : expected) EXPECT_EQ(times[name], 1) << name;
    EXPECT_EQ(listed.size(), expected.size() + 2);
    const std::string moved_in = "/" + listed_after + "/zzz-moved-in";
    EXPECT_EQ(emulator->read_file(moved_in), "y");
    EXPECT_EQ(vorn::testing::read_file(path(moved_in.substr(1))), "y");
  }
};

class RenamedWhileListed : public HeldListing, public ::testing::WithParamInterface<MoveCase> {};

// A directory renamed (by us) while a reader is part way through it: the open directory goes on
// listing every child once, a rewind lists them all again, as on a local filesystem; before,
// the kernel learnt that the rest was gone (ENOENT), which readers take for the end.
TEST_P(RenamedWhileListed, GoesOnListingEveryChildOnce) {
  std::vector<std::string> expected, listed;
  DIR* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_part_way(expected, listed, d));
  ASSERT_EQ(::rename(path(GetParam().moved_from).c_str(), path(GetParam().moved_to).c_str()), 0)
      << std::strerror(errno);
  errno = 0;
  while (dirent* e = ::readdir(d)) listed.emplace_back(e->d_name);
  EXPECT_EQ(errno, 0) << std::strerror(errno);
  EXPECT_EQ(listed.size(), expected.size());
  EXPECT_TRUE(listed == expected);

  ::rewinddir(d);
  std::vector<std::string> again;
  while (dirent* e = ::readdir(d)) again.emplace_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(again.size(), expected.size());
  EXPECT_TRUE(again == expected);

  const std::string moved_child = std::string("/") + GetParam().listed_after + "/" + expected.back();
  EXPECT_EQ(emulator->read_file(moved_child), "x");
  EXPECT_EQ(vorn::testing::read_file(path(moved_child.substr(1))), "x");
}

// The next listing has to fetch the directory again (a file was moved into it), and our rename
// lands while that fetch is on its way: the reader still gets every child once, from the new
// path; before, the fetch found the old path empty and the reader took that for the end.
TEST_P(RenamedWhileListed, AListingFetchedDuringTheRenameGoesOnAtTheNewPath) {
  list_across_a_held_fetch(
      [&] {
        ASSERT_EQ(::rename(path(GetParam().moved_from).c_str(), path(GetParam().moved_to).c_str()), 0)
            << std::strerror(errno);
      },
      GetParam().listed_after);
}

INSTANTIATE_TEST_SUITE_P(Moves, RenamedWhileListed,
                         ::testing::Values(MoveCase{"the_directory", "top/dir", "top/moved", "top/moved"},
                                           MoveCase{"a_directory_above", "top", "elsewhere", "elsewhere/dir"}),
                         [](const auto& info) { return std::string(info.param.label); });


struct ElsewhereCase {
  const char* label;
  // Another client's change of the store, then the paths whose nodes it announces (as looked
  // up before the change: the old parent and the moved node, as the service announces a move).
  std::function<void(emulator::Tree&)> change;
  std::vector<const char*> announced;
  // Where the directory's children are afterwards (relative to the mount), or null when the
  // reader must learn that the rest is not known (ESTALE) rather than find the end.
  const char* children_at;
  friend void PrintTo(const ElsewhereCase& c, std::ostream* out) { *out << c.label; }
};

class ChangedElsewhereWhileListed : public HeldListing, public ::testing::WithParamInterface<ElsewhereCase> {};

// Another client moves, removes or replaces a directory that a reader here is part way
// through. The reader gets every child once where the cache can tell where the directory went,
// or an error; before, ENOENT ended the listing and a reader took 700 of 2,000 names for all.
TEST_P(ChangedElsewhereWhileListed, ListsEveryChildOrFails) {
  emulator->add_dir("/other");
  std::vector<std::string> expected, listed;
  DIR* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_part_way(expected, listed, d));
  std::vector<std::string> rows;
  for (const char* p : GetParam().announced) rows.push_back(std::to_string(emulator->find(p)->id));
  emulator->with_tree(GetParam().change);
  runtime.run(fs::refresh_changed_nodes(*state, rows));
  errno = 0;
  while (dirent* e = ::readdir(d)) listed.emplace_back(e->d_name);
  const int error = errno;
  ::closedir(d);

  if (GetParam().children_at) {
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_TRUE(listed == expected);
  } else {
    EXPECT_EQ(error, ESTALE) << std::strerror(error) << " after " << listed.size() << " names";
  }
  // Once the change is announced, a fresh listing of the old place shows what the store holds
  // there now, and the directory's children are where it went.
  if (GetParam().announced.empty()) return;
  std::set<std::string> held_there, shown_there;
  if (auto node = emulator->find("/top/dir"); node && node->kind != emulator::NodeKind::obj) {
    for (const auto& [name, id] : node->children) held_there.insert(name);
  }
  if (DIR* fresh = ::opendir(path("top/dir").c_str())) {
    while (dirent* e = ::readdir(fresh)) shown_there.insert(e->d_name);
    ::closedir(fresh);
    shown_there.erase(".");
    shown_there.erase("..");
  }
  EXPECT_TRUE(shown_there == held_there) << shown_there.size() << " names shown, " << held_there.size() << " held";
  if (const char* went = GetParam().children_at) {
    EXPECT_EQ(emulator->read_file("/" + std::string(went) + "/" + expected.back()), "x");
    EXPECT_EQ(vorn::testing::read_file(path(std::string(went) + "/" + expected.back())), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Elsewhere, ChangedElsewhereWhileListed,
    ::testing::Values(
        ElsewhereCase{"renamed_beside_itself",
                      [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/top/dir", "/top/moved")); },
                      {"/top", "/top/dir"},
                      "top/moved"},
        ElsewhereCase{"renamed_unannounced_yet",
                      [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/top/dir", "/top/moved")); },
                      {},
                      "top/moved"},
        ElsewhereCase{"moved_into_another_directory",
                      [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/top/dir", "/other/dir")); },
                      {"/top", "/top/dir"},
                      nullptr},
        ElsewhereCase{"a_directory_above_moved",
                      [](emulator::Tree& t) { ASSERT_FALSE(t.rename("/top", "/other/top")); },
                      {"/", "/top"},
                      nullptr},
        ElsewhereCase{"removed", [](emulator::Tree& t) { ASSERT_TRUE(t.remove("/top/dir")); }, {"/top"}, nullptr},
        // The usual way to replace a tree whole: the new one made beside it, then moved in.
        ElsewhereCase{"replaced_by_another_directory_moved_in",
                      [](emulator::Tree& t) {
                        ASSERT_TRUE(t.remove("/top/dir"));
                        t.add_file("/top/new/only-child", "n");
                        ASSERT_FALSE(t.rename("/top/new", "/top/dir"));
                      },
                      {"/top", "/top/dir"},
                      nullptr},
        ElsewhereCase{"moved_aside_and_replaced",
                      [](emulator::Tree& t) {
                        ASSERT_FALSE(t.rename("/top/dir", "/top/old"));
                        t.add_file("/top/new/only-child", "n");
                        ASSERT_FALSE(t.rename("/top/new", "/top/dir"));
                      },
                      {"/top", "/top/dir"},
                      "top/old"},
        ElsewhereCase{"replaced_by_a_file",
                      [](emulator::Tree& t) {
                        ASSERT_TRUE(t.remove("/top/dir"));
                        t.add_file("/top/dir", "f");
                      },
                      {"/top"},
                      nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// The reader's next listing has to be fetched again (we moved a file in), and another client
// renames the directory while that fetch is held: the fetch finds the old path gone, and once
// the change is announced the listing goes on at the new name with every child once.
TEST_F(HeldListing, ARenameElsewhereThatOvertakesTheListingsFetchIsFollowed) {
  list_across_a_held_fetch(
      [&] {
        const std::vector<std::string> rows{std::to_string(emulator->find("/top")->id),
                                            std::to_string(emulator->find("/top/dir")->id)};
        emulator->with_tree([](emulator::Tree& t) { ASSERT_FALSE(t.rename("/top/dir", "/top/moved")); });
        runtime.run(fs::refresh_changed_nodes(*state, rows));
      },
      "top/moved");
}

// A directory we remove (it was empty) or replace by our rename while a reader has it open
// simply ends, as on a local filesystem: no error, unlike one that another client took away.
TEST_F(AdapterMountTest, AnOpenDirectoryWeRemoveOrReplaceEndsWithoutAnError) {
  emulator->add_dir("/empty");
  emulator->add_dir("/source");
  mount();
  for (const bool by_rename : {false, true}) {
    DIR* d = ::opendir(path("empty").c_str());
    ASSERT_NE(d, nullptr) << std::strerror(errno);
    ASSERT_NE(::readdir(d), nullptr);
    if (by_rename) {
      ASSERT_EQ(::rename(path("source").c_str(), path("empty").c_str()), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::rmdir(path("empty").c_str()), 0) << std::strerror(errno);
    }
    errno = 0;
    while (::readdir(d)) {
    }
    EXPECT_EQ(errno, 0) << (by_rename ? "replaced: " : "removed: ") << std::strerror(errno);
    ::closedir(d);
    if (!by_rename) {
      ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0) << std::strerror(errno);
    }
  }
  EXPECT_TRUE(emulator->find("/empty").has_value());
  EXPECT_FALSE(emulator->find("/source").has_value());
}

}  // namespace
}  // namespace vorn::fuse::testing
