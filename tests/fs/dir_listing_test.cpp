#include "fs/dir_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "fs/dir_reply.hpp"
#include "fs/node_builders.hpp"

namespace vorn::fs {
namespace {

using namespace vorn::fs::testing;

struct Seen {
  std::string name;
  std::int64_t offset;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.name << "@" << s.offset; }
};

// What one listing put into a reply, and what it hands the handle's cursor.
struct Listed {
  std::vector<TakenEntry> entries;
  std::uint64_t entry_count = 0;
  DirListing listing;
};

std::vector<Seen> seen(const Listed& listed) {
  std::vector<Seen> out;
  for (const auto& e : listed.entries) out.push_back({e.name, e.offset});
  return out;
}

Expected<Listed, Errno> list_into(const NodeTable& table, Ino dir, const ListingStart& start, TestReply reply) {
  auto listing = readdir_listing(table, dir, start, reply);
  if (!listing) return unexpected(listing.error());
  EXPECT_EQ(listing->sent.size(), reply.entries.size()) << "the cursor records exactly what the reply took";
  const std::uint64_t count = listing->entry_count;
  return Listed{std::move(reply.entries), count, std::move(*listing)};
}

class DirListingTest : public ::testing::Test {
 protected:
  // "/" holds `names`; "/d" is a listed subdirectory with one file. Names starting with '-'
  // are listed and then made Missing (the name stays in the children map).
  void SetUp() override { make_root({"a", "b"}); }

  void make_root(std::vector<std::string> names) {
    table = NodeTable{};
    rest::NodeList children{dir_node(100, "d")};
    std::uint64_t id = 1;
    for (auto& n : names) children.push_back(file_node(++id, n));
    ASSERT_TRUE(update_entry(table, counter, "/", listing(dir_node(1, ""), std::move(children))));
    ASSERT_TRUE(update_entry(table, counter, "/d", listing(dir_node(100, "d"), {file_node(101, "x")})));
  }
  Ino ino(std::string_view path) const { return *table.paths.ino_of(path); }
  void make_missing(std::string_view path) { table.slots.insert_or_assign(ino(path), Missing{}); }
  void add_child(std::string name) {
    ASSERT_TRUE(update_entry(table, counter, child_path("/", name), listing(file_node(500, name))));
  }

  Expected<Listed, Errno> list(Ino dir, std::int64_t offset, const DirHandle* handle = nullptr,
                               std::size_t room = kRoomForAll) {
    return list_into(table, dir, listing_start(handle, offset), TestReply(room));
  }

  NodeTable table;
  InodeCounter counter;
};

TEST_F(DirListingTest, FreshListingOfTheRoot) {
  auto l = list(kRootIno, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(seen(*l), (std::vector<Seen>{{".", 1}, {"..", 2}, {"a", 3}, {"b", 4}, {"d", 5}}));
  EXPECT_EQ(l->entries[0].ino, kRootIno);
  EXPECT_EQ(l->entries[1].ino, kRootIno) << "the root is its own parent";
  EXPECT_EQ(l->entries[2].kind, FileKind::RegularFile);
  EXPECT_EQ(l->entries[4].kind, FileKind::Directory);
  EXPECT_EQ(l->entries[4].ino, ino("/d"));
  EXPECT_EQ(l->entry_count, 5u);

  auto sub = list(ino("/d"), 0);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->entries[0].ino, ino("/d"));
  EXPECT_EQ(sub->entries[0].kind, FileKind::Directory);
  EXPECT_EQ(sub->entries[1].ino, kRootIno);
  EXPECT_EQ(sub->entries[1].kind, FileKind::Directory);
}

TEST_F(DirListingTest, PositionalOffsetsWithoutACursor) {
  struct Case {
    std::int64_t offset;
    std::vector<Seen> expected;
  } cases[] = {
      {1, {{"..", 2}, {"a", 3}, {"b", 4}, {"d", 5}}},
      {2, {{"a", 3}, {"b", 4}, {"d", 5}}},
      {3, {{"b", 4}, {"d", 5}}},
      {5, {}},
      {6, {}},
      {-1, {}},  // compared unsigned: beyond every child
  };
  for (const auto& c : cases) {
    auto l = list(kRootIno, c.offset);
    ASSERT_TRUE(l) << c.offset;
    EXPECT_EQ(seen(*l), c.expected) << "offset " << c.offset;
    EXPECT_EQ(l->entry_count, c.expected.size()) << "offset " << c.offset;
  }
}

TEST_F(DirListingTest, MissingChildKeepsItsNumber) {
  make_root({"a", "b", "c"});
  make_missing("/b");
  auto l = list(kRootIno, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(seen(*l), (std::vector<Seen>{{".", 1}, {"..", 2}, {"a", 3}, {"c", 5}, {"d", 6}}));
  EXPECT_EQ(l->entry_count, 5u);
  EXPECT_EQ(seen(*list(kRootIno, 4)), (std::vector<Seen>{{"c", 5}, {"d", 6}}));
}

TEST_F(DirListingTest, ResumesAfterTheCursorByName) {
  make_root({"a", "b", "c"});  // children a b c d
  DirHandle handle;
  handle.last_name = "b";
  struct Case {
    const char* name;
    std::int64_t offset;
    std::vector<std::string> add;
    std::vector<Seen> expected;
  } cases[] = {
      {"after b", 4, {}, {{"c", 3}, {"d", 4}}},
      {"any non-zero offset", 77, {}, {{"c", 3}, {"d", 4}}},
      {"offset 1 adds ..", 1, {}, {{"..", 2}, {"c", 3}, {"d", 4}}},
      {"offset 0 rewinds", 0, {}, {{".", 1}, {"..", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"d", 6}}},
      {"a name added after the cursor", 4, {"bb"}, {{"bb", 3}, {"c", 4}, {"d", 5}}},
  };
  for (const auto& c : cases) {
    for (const auto& n : c.add) add_child(n);
    auto l = list(kRootIno, c.offset, &handle);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(seen(*l), c.expected) << c.name;
  }
  handle.last_name = "zz";  // need not exist
  EXPECT_TRUE(seen(*list(kRootIno, 3, &handle)).empty());
}

TEST_F(DirListingTest, FailuresReturnNoEntries) {
  add_child("f");
  ASSERT_TRUE(update_entry(table, counter, "/m", listing(std::nullopt)));
  ASSERT_TRUE(update_entry(table, counter, "/s", listing(dir_node(7, "s"))));
  ASSERT_TRUE(expire_listing(table, ino("/s")));
  ASSERT_TRUE(update_entry(table, counter, "/orphan", listing(dir_node(8, "orphan"))));
  ASSERT_TRUE(update_entry(table, counter, "/u", listing(dir_node(9, "u"), {file_node(10, "k"), file_node(11, "z")})));
  table.slots.erase(ino("/u/z"));
  // A listed directory whose parent path has no number.
  table.paths.bind("/p/q", 9000);
  table.slots.insert_or_assign(9000, Dir{{}, NodeInfo{}});

  struct Case {
    const char* name;
    Ino dir;
    std::int64_t offset;
    std::size_t room;
    Errno expected;
  } cases[] = {
      {"no slot", 4242, 0, kRoomForAll, ENOENT},
      {"missing", ino("/m"), 0, kRoomForAll, ENOENT},
      {"file", ino("/f"), 0, kRoomForAll, ENOTDIR},
      {"children not listed", ino("/s"), 0, kRoomForAll, EIO},
      {"parent without number", 9000, 0, kRoomForAll, EIO},
      {"child without slot", ino("/u"), 0, kRoomForAll, EIO},
      {"child without slot beyond the reply", ino("/u"), 0, 3, EIO},
      {"child without slot before the offset is never looked at", ino("/u"), 4, kRoomForAll, 0},
  };
  for (const auto& c : cases) {
    auto l = list(c.dir, c.offset, nullptr, c.room);
    EXPECT_EQ(l ? 0 : l.error(), c.expected) << c.name;
  }
}

TEST_F(DirListingTest, ARefusedEntryEndsTheReplyButEveryEntryIsCounted) {
  make_root({"a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "c"});
  struct Case {
    const char* name;
    TestReply reply;
    std::vector<std::string> taken;
  } cases[] = {
      {"no room", TestReply(0), {}},
      {"room for one", TestReply(1), {"."}},
      {"room for three", TestReply(3), {".", "..", "a"}},
      // The long name does not fit; later short ones are not offered either.
      {"long name refused", TestReply(kRoomForAll, 38), {".", "..", "a"}},
      {"room for four", TestReply(4), {".", "..", "a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}},
  };
  for (auto& c : cases) {
    auto l = readdir_listing(table, kRootIno, listing_start(nullptr, 0), c.reply);
    ASSERT_TRUE(l) << c.name;
    std::vector<std::string> names;
    for (const auto& e : c.reply.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.taken) << c.name;
    EXPECT_FALSE(c.reply.offered_after_refusal) << c.name;
    EXPECT_EQ(l->entry_count, 6u) << c.name;
  }
}

// Plays the front end: lists through one handle, lets the reader take `take(reply size)` entries
// of each reply, and goes on from the offset of the last entry taken.
// With `total` given, each listing must count exactly the entries not yet taken.
// At the end the handle keeps the offsets of the children the reader took and no others: what a
// reply carried past the reader's last entry never reached it.
std::vector<std::string> read_through(const NodeTable& table, Ino dir, std::size_t room,
                                      const std::function<std::size_t(std::size_t)>& take,
                                      std::optional<std::size_t> total,
                                      const std::function<void(int)>& between = {}) {
  DirHandle handle;
  std::vector<std::string> names;
  std::int64_t offset = 0;
  for (int round = 0; round < 1000; ++round) {
    auto l = list_into(table, dir, listing_start(&handle, offset), TestReply(room));
    EXPECT_TRUE(l) << "round " << round;
    if (!l || l->entries.empty()) break;
    const std::size_t taken = std::min(take(l->entries.size()), l->entries.size());
    if (total) {
      EXPECT_EQ(l->entry_count, *total - names.size()) << "round " << round;
    }
    for (std::size_t i = 0; i < taken; ++i) names.push_back(l->entries[i].name);
    if (taken > 0) offset = l->entries[taken - 1].offset;
    // Every reply went out whole; the reader took only its first `taken` entries.
    remember_reply(handle, std::move(l->listing));
    if (between) between(round);
  }
  std::vector<std::string> kept;
  for (const auto& mark : handle.delivered) kept.push_back(mark.name);
  std::vector<std::string> children;
  std::copy_if(names.begin(), names.end(), std::back_inserter(children),
               [](const std::string& name) { return name != "." && name != ".."; });
  EXPECT_EQ(kept, children);
  return names;
}

std::vector<std::string> names_of(std::initializer_list<const char*> prefix, int count) {
  std::vector<std::string> names(prefix.begin(), prefix.end());
  for (int i = 0; i < count; ++i) names.push_back("n" + std::to_string(1000 + i));
  return names;
}

TEST_F(DirListingTest, PartialReadsNeitherLoseNorRepeat) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("n" + std::to_string(1000 + i));
  make_root(many);
  table.slots.erase(ino("/d"));  // keep only the n* children
  table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("d"); });
  auto expected = names_of({".", ".."}, 40);

  struct Case {
    const char* name;
    std::size_t room;
    std::function<std::size_t(std::size_t)> take;
  } cases[] = {
      {"whole replies", 6, [](std::size_t n) { return n; }},
      {"all but the last", 6, [](std::size_t n) { return n > 1 ? n - 1 : n; }},
      {"one entry each", 6, [](std::size_t) { return 1; }},
      {"half", 9, [](std::size_t n) { return (n + 1) / 2; }},
      {"unbounded replies, one at a time", kRoomForAll, [](std::size_t) { return 1; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_through(table, kRootIno, c.room, c.take, expected.size()), expected) << c.name;
  }
}

TEST_F(DirListingTest, RequestAtTheLastEntryOfAReplyResumesAfterTheCursor) {
  make_root({"a", "b", "c"});
  DirHandle handle;
  auto first = list(kRootIno, 0, &handle, 4);  // ".", "..", a, b
  ASSERT_EQ(seen(*first), (std::vector<Seen>{{".", 1}, {"..", 2}, {"a", 3}, {"b", 4}}));
  remember_reply(handle, std::move(first->listing));
  EXPECT_EQ(handle.last_name, "b");

  struct Case {
    const char* name;
    std::int64_t offset;
    std::vector<Seen> expected;
  } cases[] = {
      // Resumed by name, the children are numbered on from the last one delivered; those of the
      // reply met again keep their offsets.
      {"last entry: after the cursor", 4, {{"c", 5}, {"d", 6}}},
      {"inside: after a", 3, {{"b", 4}, {"c", 6}, {"d", 7}}},
      // Back after the dots too: no offset delivered before changes its meaning.
      {"inside: after .", 1, {{"..", 2}, {"a", 3}, {"b", 4}, {"c", 7}, {"d", 8}}},
      {"inside: after ..", 2, {{"a", 3}, {"b", 4}, {"c", 7}, {"d", 8}}},
      {"outside the reply: after the cursor", 9, {{"c", 5}, {"d", 6}}},
  };
  for (const auto& c : cases) {
    auto l = list(kRootIno, c.offset, &handle);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(seen(*l), c.expected) << c.name;
    EXPECT_EQ(l->entry_count, c.expected.size()) << c.name;
  }
}

// A reader that kept an offset (telldir) and goes back to it (seekdir) after later replies goes
// on right after the entry it names, also when that entry has left the directory meanwhile.
TEST_F(DirListingTest, AnOffsetFromAnEarlierReplyLeadsBackToItsEntry) {
  make_root({"a", "b", "c", "e"});  // children a b c d e
  DirHandle handle;
  auto first = list(kRootIno, 0, &handle, 4);
  ASSERT_EQ(seen(*first), (std::vector<Seen>{{".", 1}, {"..", 2}, {"a", 3}, {"b", 4}}));
  remember_reply(handle, std::move(first->listing));
  auto second = list(kRootIno, 4, &handle, 2);
  ASSERT_EQ(seen(*second), (std::vector<Seen>{{"c", 5}, {"d", 6}}));
  remember_reply(handle, std::move(second->listing));

  struct Case {
    const char* name;
    std::int64_t offset;
    std::vector<Seen> expected;
  } cases[] = {
      {"after a", 3, {{"b", 7}, {"c", 8}, {"d", 9}, {"e", 10}}},
      {"after b", 4, {{"c", 7}, {"d", 8}, {"e", 9}}},
      {"after .", 1, {{"..", 2}, {"a", 7}, {"b", 8}, {"c", 9}, {"d", 10}, {"e", 11}}},
      {"after ..", 2, {{"a", 7}, {"b", 8}, {"c", 9}, {"d", 10}, {"e", 11}}},
  };
  for (const auto& c : cases) {
    auto l = list(kRootIno, c.offset, &handle);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(seen(*l), c.expected) << c.name;
  }

  table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("b"); });
  EXPECT_EQ(seen(*list(kRootIno, 4, &handle)), (std::vector<Seen>{{"c", 7}, {"d", 8}, {"e", 9}}));
}

// Going back to "." or ".." (seekdir to what telldir gave there) is no rewind: an offset kept
// from a later entry still leads back to that entry afterwards, also when the directory changed
// and the names moved up.
TEST_F(DirListingTest, AnOffsetKeptBeforeGoingBackToTheDotsStillLeadsToItsEntry) {
  struct Case {
    const char* name;
    std::int64_t dot;
    std::size_t room;   // of the reply after going back
    std::size_t taken;  // of its entries the reader takes before the next request (0: all)
  } cases[] = {
      {"after ..", 2, kRoomForAll, 0},
      {"after .", 1, kRoomForAll, 0},
      {"after .., one reply of two", 2, 2, 0},
      {"after ., the reader taking only ..", 1, kRoomForAll, 1},
  };
  for (const auto& c : cases) {
    make_root({"a", "b", "c", "e"});  // children a b c d e
    DirHandle handle;
    auto first = list(kRootIno, 0, &handle, 4);
    remember_reply(handle, std::move(first->listing));
    auto second = list(kRootIno, 4, &handle, 2);
    ASSERT_EQ(seen(*second), (std::vector<Seen>{{"c", 5}, {"d", 6}})) << c.name;
    remember_reply(handle, std::move(second->listing));
    const std::int64_t after_d = 6;

    table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("a"); });
    auto back = list(kRootIno, c.dot, &handle, c.room);
    ASSERT_TRUE(back) << c.name;
    ASSERT_GT(back->entries.size(), c.taken) << c.name;
    const std::int64_t next = c.taken > 0 ? back->entries[c.taken - 1].offset : 0;
    remember_reply(handle, std::move(back->listing));
    if (c.taken > 0) {
      auto on = list(kRootIno, next, &handle);
      ASSERT_TRUE(on) << c.name;
      remember_reply(handle, std::move(on->listing));
    }
    auto resumed = list(kRootIno, after_d, &handle);
    ASSERT_TRUE(resumed) << c.name;
    std::vector<std::string> names;
    for (const auto& e : resumed->entries) names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{"e"}) << c.name;
  }
}

// A reader that took a whole reply and goes back inside it (seekdir to an entry it kept) looks
// the same to us as one that took only part of it. The entries after that one did reach it,
// so every offset it kept from them must still lead back to its entry.
TEST_F(DirListingTest, AnOffsetKeptAfterGoingBackInsideTheLastReplyStillLeadsToItsEntry) {
  struct Case {
    const char* name;
    std::int64_t back_to;  // inside the first reply
    std::size_t room;      // of the reply after going back
  } cases[] = {
      {"after a, whole reply", 3, kRoomForAll},
      {"after b, whole reply", 4, kRoomForAll},
      {"after b, one entry", 4, 1},
      {"after .., whole reply", 2, kRoomForAll},
  };
  const std::vector<std::string> children{"a", "b", "c", "d", "e"};
  for (const auto& c : cases) {
    make_root({"a", "b", "c", "e"});  // children a b c d e
    DirHandle handle;
    auto first = list(kRootIno, 0, &handle);
    ASSERT_EQ(seen(*first), (std::vector<Seen>{{".", 1}, {"..", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"d", 6}, {"e", 7}}));
    remember_reply(handle, std::move(first->listing));
    auto back = list(kRootIno, c.back_to, &handle, c.room);
    ASSERT_TRUE(back) << c.name;
    ASSERT_FALSE(back->entries.empty()) << c.name;
    remember_reply(handle, std::move(back->listing));

    // Every offset of the first reply still leads on right after its entry.
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto kept = static_cast<std::int64_t>(3 + i);
      auto resumed = list(kRootIno, kept, &handle);
      ASSERT_TRUE(resumed) << c.name;
      std::vector<std::string> names;
      for (const auto& e : resumed->entries) names.push_back(e.name);
      EXPECT_EQ(names, std::vector<std::string>(children.begin() + static_cast<std::ptrdiff_t>(i) + 1, children.end()))
          << c.name << ": after the offset of " << children[i];
    }
  }
}

TEST_F(DirListingTest, ReplyOfOnlyDotsKeepsTheCursor) {
  DirHandle handle;
  handle.last_name = "a";
  auto l = list(kRootIno, 0, &handle, 2);
  ASSERT_EQ(l->entries.size(), 2u);
  remember_reply(handle, std::move(l->listing));
  EXPECT_EQ(handle.last_name, "a");
  EXPECT_EQ(seen(*list(kRootIno, 2, &handle)), (std::vector<Seen>{{"b", 3}, {"d", 4}}));
  EXPECT_EQ(seen(*list(kRootIno, 1, &handle)), (std::vector<Seen>{{"..", 2}, {"a", 3}, {"b", 4}, {"d", 5}}));
}

TEST_F(DirListingTest, ChangesBetweenRepliesAreCountedAfresh) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("n" + std::to_string(1000 + i));
  make_root(names);
  const std::size_t room = 8;
  auto take_all = [](std::size_t n) { return n; };

  // A name added ahead of the cursor shows up once; one added behind it does not.
  auto got = read_through(table, kRootIno, room, take_all, std::nullopt, [&](int round) {
    if (round == 1) {
      add_child("n1029a");
      add_child("a0");
    }
  });
  auto expected = names_of({".", ".."}, 29);
  expected.push_back("n1029");
  expected.push_back("n1029a");
  expected.push_back("d");
  std::sort(expected.begin() + 2, expected.end());
  EXPECT_EQ(got, expected);

  // A child losing its slot while the listing is under way fails the next reply, even when it
  // lies beyond that reply.
  DirHandle handle;
  auto first = list(kRootIno, 0, &handle, room);
  ASSERT_TRUE(first);
  const auto count = first->entry_count;
  remember_reply(handle, std::move(first->listing));
  auto second = list(kRootIno, 8, &handle, room);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entry_count, count - 8);
  table.slots.erase(ino("/n1025"));
  auto third = list(kRootIno, 8, &handle, room);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), EIO);
}

// A reader taking half of each reply resumes inside it, where the entries met again keep their
// offsets. A name added or removed there in between ends that reuse or is passed over: each
// reply's offsets still rise, and every name is listed once.
TEST_F(DirListingTest, PartialReadsAcrossAChangeInsideTheReplyKeepOffsetsRising) {
  struct Case {
    const char* name;
    bool add;
    bool remove;
  } cases[] = {
      {"name added after the reader's last", true, false},
      {"name removed after the reader's last", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("n" + std::to_string(1000 + i));
    make_root(names);
    table.slots.erase(ino("/d"));
    table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("d"); });
    auto expected = names_of({".", ".."}, 30);

    DirHandle handle;
    std::vector<std::string> got;
    std::int64_t offset = 0;
    for (int round = 0; round < 100; ++round) {
      auto l = list(kRootIno, offset, &handle, 8);
      ASSERT_TRUE(l) << c.name;
      if (l->entries.empty()) break;
      for (std::size_t i = 1; i < l->entries.size(); ++i) {
        EXPECT_LT(l->entries[i - 1].offset, l->entries[i].offset) << c.name << ", round " << round;
      }
      const std::size_t taken = (l->entries.size() + 1) / 2;
      for (std::size_t i = 0; i < taken; ++i) got.push_back(l->entries[i].name);
      offset = l->entries[taken - 1].offset;
      remember_reply(handle, std::move(l->listing));
      if (round != 2) continue;
      // The reader's last name was n1009; n1010 and on were in the reply but not taken.
      ASSERT_EQ(got.back(), "n1009") << c.name;
      if (c.add) {
        add_child("n1009a");
        expected.insert(std::find(expected.begin(), expected.end(), "n1010"), "n1009a");
      }
      if (c.remove) {
        table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("n1012"); });
        expected.erase(std::find(expected.begin(), expected.end(), "n1012"));
      }
    }
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST_F(DirListingTest, ListChildrenPages) {
  make_root({"a", "b", "c"});
  table.slots.erase(ino("/d"));
  table.slots.modify(kRootIno, [](NodeEntry& e) { std::get<Dir>(e).children.erase("d"); });
  auto names = [](const ChildListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
  };
  struct Case {
    const char* name;
    Ino start_after;
    std::size_t max;
    std::vector<std::string> expected;
    bool end;
  } cases[] = {
      {"first page", 0, 2, {"a", "b"}, false},
      {"after the second", ino("/b"), 2, {"c"}, true},
      {"after the last", ino("/c"), 2, {}, true},
      {"unknown start", 4242, 2, {}, true},
      {"no room", 0, 0, {}, false},
      {"everything", 0, 10, {"a", "b", "c"}, true},
  };
  for (const auto& c : cases) {
    auto l = list_children(table, kRootIno, c.start_after, c.max);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(names(*l), c.expected) << c.name;
    EXPECT_EQ(l->end, c.end) << c.name;
  }
  auto first = list_children(table, kRootIno, 0, 1);
  EXPECT_EQ(first->entries[0].ino, ino("/a"));
  EXPECT_EQ(first->entries[0].attr.ino, ino("/a"));

  // Missing children are passed over and do not count.
  make_missing("/a");
  auto skipped = list_children(table, kRootIno, 0, 2);
  EXPECT_EQ(names(*skipped), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(skipped->end);
}

TEST_F(DirListingTest, ListChildrenFailures) {
  add_child("f");
  ASSERT_TRUE(update_entry(table, counter, "/m", listing(std::nullopt)));
  ASSERT_TRUE(update_entry(table, counter, "/s", listing(dir_node(7, "s"))));
  ASSERT_TRUE(expire_listing(table, ino("/s")));
  ASSERT_TRUE(update_entry(table, counter, "/u", listing(dir_node(9, "u"), {file_node(10, "k")})));
  table.slots.erase(ino("/u/k"));
  ASSERT_TRUE(update_entry(table, counter, "/w", listing(dir_node(11, "w"), {file_node(12, "k")})));
  table.slots.modify(ino("/w/k"), [](NodeEntry& e) {
    auto& record = std::get<File>(e).info;
    NodeAttr attr = record.attr();
    attr.kind = FileKind::Symlink;
    record.set_attr(attr);
  });

  struct Case {
    const char* name;
    Ino dir;
    Errno expected;
  } cases[] = {
      {"no slot", 4242, ENOENT},     {"missing", ino("/m"), ENOENT},   {"file", ino("/f"), ENOTDIR},
      {"not listed", ino("/s"), EIO}, {"child without slot", ino("/u"), EIO},
      {"unconvertible attributes", ino("/w"), EIO},
  };
  for (const auto& c : cases) {
    auto l = list_children(table, c.dir, 0, 10);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorn::fs
