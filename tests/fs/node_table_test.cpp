/*
 * Tests NodeTable, which pairs a path-to-inode map (paths) with inode-keyed slots holding Dir
 * (with a children map), StaleDir, File or Missing entries. Slots are changed by update_entry from
 * subtree listings, by invalidate_subtree, expire_listing and update_entry_attrs, and are read by
 * lookup_child and slot_attr. The fixture applies every listing with one shared InodeCounter and
 * then requires table_violations to be empty, so each step must leave the table well formed. Some
 * tests install a tracing capture sink to check the warnings and debug events that the table code
 * emits.
 */
#include "fs/node_table.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <gtest/gtest.h>

#include "fs/table_queries.hpp"
#include "fs/node_builders.hpp"
#include "fs/table_invariants.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs {
namespace {

using namespace vorn::fs::testing;

class NodeTableTest : public ::testing::Test {
 protected:
  // expected 0 means the update must succeed; any other value is the errno it must fail with. The
  // invariant check runs either way.
  void apply(std::string_view path, const rest::GetSubtreeResponse& response, Errno expected = 0) {
    auto r = update_entry(table, counter, path, response);
    EXPECT_EQ(r ? 0 : r.error(), expected) << path;
    EXPECT_EQ(table_violations(table), std::vector<std::string>{});
  }
  // An unbound path fails the test but returns 0, so the test body can still continue.
  Ino ino(std::string_view path) const {
    auto found = table.paths.ino_of(path);
    EXPECT_TRUE(found) << path;
    return found.value_or(0);
  }
  // nullptr when the path's inode has no slot.
  const NodeEntry* slot(std::string_view path) const { return table.slots.find(ino(path)); }
  template <class State>
  bool is(std::string_view path) const {
    const NodeEntry* s = slot(path);
    return s && std::holds_alternative<State>(*s);
  }
  // Needs a Dir slot at the path; std::get throws for any other entry. The names come back in the
  // children map's order.
  std::vector<std::string> children(std::string_view path) const {
    std::vector<std::string> names;
    for (const auto& [name, child] : std::get<Dir>(*slot(path)).children) names.emplace_back(name);
    return names;
  }

  NodeTable table;
  InodeCounter counter;
};

// A new table binds only "/" to kRootIno and holds no slot, not even for the root.
TEST_F(NodeTableTest, StartsWithOnlyTheRootPathAndNoSlots) {
  EXPECT_EQ(table.paths.ino_of("/"), kRootIno);
  EXPECT_EQ(table.paths.size(), 1u);
  EXPECT_TRUE(table.slots.empty());
}

// split_path gives the parent path and the last name. The root, a trailing slash and a relative
// path have no split.
TEST_F(NodeTableTest, PathHelpers) {
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::string_view, std::string_view>> split;
  } cases[] = {
      {"/", std::nullopt},
      {"/a", std::pair{"/", "a"}},
      {"/a/b c", std::pair{"/a", "b c"}},
      {"/a/", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path(c.path), c.split) << c.path;
  EXPECT_EQ(child_path("/", "a"), "/a");
  EXPECT_EQ(child_path("/a", "b"), "/a/b");
}

TEST_F(NodeTableTest, RootListedAbsentBecomesMissing) {
  apply("/", listing(std::nullopt));
  EXPECT_TRUE(is<Missing>("/"));
}

// Children sort by bytes: "B" (0x42) < "a" (0x61) < "b" < "\xc3\xa9" (0xc3). A listed subdirectory
// is StaleDir until it is listed itself. A file slot's attr.ino is the number bound to its path,
// and children get numbers above the root's.
TEST_F(NodeTableTest, ListingADirectoryBindsChildrenInByteOrder) {
  apply("/", listing(dir_node(1, ""), {file_node(3, "b", 5), dir_node(4, "B"), file_node(5, "\xc3\xa9"), file_node(6, "a")}));
  EXPECT_TRUE(is<Dir>("/"));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_TRUE(is<StaleDir>("/B"));
  EXPECT_TRUE(is<File>("/b"));
  EXPECT_EQ(info_of(*slot("/b"))->attr.ino, ino("/b"));
  EXPECT_EQ(info_of(*slot("/b"))->node_id, 3u);
  EXPECT_GE(ino("/a"), 2u);
}

TEST_F(NodeTableTest, ADirectoryWithoutChildrenIsListedEmpty) {
  apply("/", listing(dir_node(1, "")));
  EXPECT_TRUE(is<Dir>("/"));
  EXPECT_TRUE(children("/").empty());
}

// On relisting, names that disappear lose their slots and so does everything below them. Their
// path numbers stay bound, so "/gone" and "/d" get the same numbers back when they reappear.
TEST_F(NodeTableTest, RelistingDropsVanishedNamesAndKeepsNumbers) {
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d"), file_node(3, "gone"), file_node(4, "x")}));
  apply("/d", listing(dir_node(2, "d"), {file_node(5, "inner")}));
  const Ino gone = ino("/gone"), d = ino("/d"), inner = ino("/d/inner");
  ASSERT_TRUE(is<Dir>("/d"));

  // "x" listed twice: the later record wins.
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d"), file_node(6, "x", 1), file_node(7, "x", 2)}));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"d", "x"}));
  EXPECT_EQ(table.slots.find(gone), nullptr);
  EXPECT_TRUE(is<StaleDir>("/d")) << "a listed subdirectory goes stale on its parent's refresh";
  EXPECT_EQ(table.slots.find(inner), nullptr) << "slots below a dropped listing go";
  EXPECT_EQ(info_of(*slot("/x"))->attr.size, 2u);
  EXPECT_EQ(info_of(*slot("/x"))->node_id, 7u);

  apply("/", listing(dir_node(1, ""), {dir_node(2, "d"), file_node(3, "gone")}));
  EXPECT_EQ(ino("/gone"), gone);
  EXPECT_EQ(ino("/d"), d);
}

// Relisting "/" leaves the stale /d as it is, and so also the Dir slot of /d/e that /d has no
// listing of.
TEST_F(NodeTableTest, RefreshingAStaleDirectoryKeepsSlotsItDidNotKnow) {
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d")}));
  apply("/d", listing(dir_node(2, "d"), {dir_node(3, "e")}));
  apply("/d/e", listing(dir_node(3, "e"), {file_node(4, "f")}));
  ASSERT_TRUE(invalidate_subtree(table, ino("/d/e"), true));  // /d goes stale, /d/e dropped
  apply("/d/e", listing(dir_node(3, "e"), {file_node(4, "f")}));
  ASSERT_TRUE(is<StaleDir>("/d"));

  apply("/", listing(dir_node(1, ""), {dir_node(2, "d")}));
  EXPECT_TRUE(is<StaleDir>("/d"));
  EXPECT_TRUE(is<Dir>("/d/e")) << "unknown to the stale parent, so untouched";
}

// One record that the table cannot cache; reported says whether exactly one "left out" warning
// must be emitted.
struct UnusableChild {
  const char* label;
  rest::ApiVornNode (*node)();
  bool reported;  // a warning names the directory
  friend void PrintTo(const UnusableChild& c, std::ostream* out) { *out << c.label; }
};

class UnusableChildren : public NodeTableTest, public ::testing::WithParamInterface<UnusableChild> {};

// One record that cannot stand in the cache must not hide its siblings: the directory is listed
// without it, and a name whose node the store has removed is simply not there.
TEST_P(UnusableChildren, AreLeftOutAndTheDirectoryIsListed) {
  auto capture = tracing::CaptureSink::install();
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d")}));
  apply("/d", listing(dir_node(2, "d"), {file_node(3, "a", 5)}));
  apply("/d", listing(dir_node(2, "d"), {file_node(3, "a", 5), GetParam().node(), file_node(5, "e", 7)}));

  ASSERT_TRUE(is<Dir>("/d"));
  EXPECT_EQ(children("/d"), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(info_of(*slot("/d/e"))->attr.size, 7u);
  EXPECT_FALSE(table.paths.ino_of("/d/c")) << "no number for a name left out";
  EXPECT_EQ(lookup_child(table, "c", ino("/d")).error(), ENOENT);
  EXPECT_EQ(capture->events_with_message("listed nodes left out: their records cannot be shown").size(),
            GetParam().reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, UnusableChildren,
    ::testing::Values(
        UnusableChild{"removed_file", [] { auto n = file_node(4, "c", 9); n.removed = true; return n; }, false},
        UnusableChild{"removed_dir", [] { auto n = dir_node(4, "c"); n.removed = true; return n; }, false},
        UnusableChild{"link_to_a_link", [] { return link_node(4, "c", link_node(6, "t", file_node(8, "u"))); }, true}));

// Listing a path as removed makes it Missing, takes it out of its listed parent's children and
// makes slot_attr answer ENOENT.
TEST_F(NodeTableTest, APathWhoseNodeTheStoreRemovedIsAbsent) {
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d"), file_node(3, "f", 4)}));
  auto removed = file_node(3, "f", 4);
  removed.removed = true;
  apply("/f", listing(removed));
  EXPECT_TRUE(is<Missing>("/f"));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(slot_attr(table, ino("/f")).error(), ENOENT);
}

// The kernel keeps one type per inode number: a name whose node changed kind takes a new number,
// so that a descriptor still open on the old file keeps it. The same kind keeps the number.
TEST_F(NodeTableTest, ANameThatChangesKindTakesANewNumber) {
  // One change of the node behind "/x", with whether the path must get a new inode number.
  struct Case {
    const char* label;
    const char* listed;  // whose listing shows the change: the parent's or the path's own
    rest::ApiVornNode before;
    rest::ApiVornNode after;
    bool renumbered;
  } cases[] = {
      {"file_to_directory_by_the_parent", "/", file_node(3, "x", 5), dir_node(4, "x"), true},
      {"directory_to_file_by_the_parent", "/", dir_node(3, "x"), file_node(4, "x", 5), true},
      {"file_to_directory_by_itself", "/x", file_node(3, "x", 5), dir_node(4, "x"), true},
      {"directory_to_file_by_itself", "/x", dir_node(3, "x"), file_node(4, "x", 5), true},
      {"file_to_another_file", "/", file_node(3, "x", 5), file_node(4, "x", 7), false},
      {"directory_to_another_directory", "/x", dir_node(3, "x"), dir_node(4, "x"), false},
  };
  // Each case starts from an empty table, but the fixture's counter keeps counting, so numbers
  // never repeat across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NodeTable fresh;
    table = std::move(fresh);
    auto listing_of = [&](const rest::ApiVornNode& x) {
      return std::string_view(c.listed) == "/" ? listing(dir_node(1, ""), {x, file_node(9, "z")}) : listing(x);
    };
    apply("/", listing(dir_node(1, ""), {c.before, file_node(9, "z")}));
    // A directory is listed as well, so "/x" is a Dir with a child before its kind changes.
    if (c.before.type.kind() != rest::VornNodeType::Kind::obj) apply("/x", listing(c.before, {file_node(5, "y")}));
    const Ino old = ino("/x");
    const Ino sibling = ino("/z");

    apply(c.listed, listing_of(c.after));
    const Ino now = ino("/x");
    // When renumbered, the old number is retired and keeps no slot. The sibling "/z" keeps its
    // number either way, and the slot's attr.ino follows the new number.
    EXPECT_EQ(now != old, c.renumbered);
    EXPECT_EQ(table.paths.is_retired(old), c.renumbered);
    EXPECT_EQ(ino("/z"), sibling);
    ASSERT_NE(slot("/x"), nullptr);
    EXPECT_EQ(info_of(*slot("/x"))->attr.ino, now);
    EXPECT_EQ(info_of(*slot("/x"))->node_id, 4u);
    EXPECT_EQ(table.slots.find(old) == nullptr, c.renumbered) << "the old number keeps no slot";
    // lookup_child only answers under a listed parent, so it is checked only while the root is
    // still a Dir.
    if (is<Dir>("/")) {
      EXPECT_EQ(lookup_child(table, "x", kRootIno)->ino, now);
    }
  }
}

// A path's own listing edits its parent's children only when that parent is a Dir. A stale parent
// is left stale, and a parent path with no number gets none.
TEST_F(NodeTableTest, UpdatingAPathTouchesOnlyAListedParent) {
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d")}));
  // The parent is listed: a new name is added, an absent one removed.
  apply("/new", listing(file_node(9, "new")));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"d", "new"}));
  apply("/d", listing(std::nullopt));
  EXPECT_TRUE(is<Missing>("/d"));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"new"}));

  // A stale parent, or one without a number, is left alone.
  apply("/s", listing(dir_node(3, "s")));
  ASSERT_TRUE(expire_listing(table, ino("/s")));
  apply("/s/x", listing(file_node(4, "x")));
  EXPECT_TRUE(is<StaleDir>("/s"));
  // The path itself is still bound and slotted even though "/nowhere" never gets a number.
  apply("/nowhere/y", listing(file_node(5, "y")));
  EXPECT_TRUE(is<File>("/nowhere/y"));
  EXPECT_FALSE(table.paths.ino_of("/nowhere"));

  // A path created remotely after being Missing keeps its number.
  const Ino d = ino("/d");
  // The number bound while "/d" was Missing is reused, and the name rejoins the listed parent in
  // byte order.
  apply("/d", listing(dir_node(2, "d")));
  EXPECT_EQ(ino("/d"), d);
  EXPECT_EQ(children("/"), (std::vector<std::string>{"d", "new", "s"}));
}

// A file's listing binds nothing below it, even when children are included.
TEST_F(NodeTableTest, ChildrenOfAFileListingAreIgnored) {
  apply("/f", listing(file_node(2, "f"), {file_node(3, "x")}));
  EXPECT_TRUE(is<File>("/f"));
  EXPECT_FALSE(table.paths.ino_of("/f/x"));
}

// Without the parent flag, the path's slot and all its listed descendants' slots go and the parent
// stays a Dir. With the flag, the parent also turns StaleDir and keeps its node id. An inode
// without a binding gives EIO.
TEST_F(NodeTableTest, InvalidateSubtreeDropsListedDescendantsAndStalesTheParent) {
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d"), file_node(3, "f")}));
  apply("/d", listing(dir_node(2, "d"), {dir_node(4, "e"), file_node(5, "g")}));
  apply("/d/e", listing(dir_node(4, "e"), {file_node(6, "h")}));

  ASSERT_TRUE(invalidate_subtree(table, ino("/d"), false));
  for (auto p : {"/d", "/d/e", "/d/g", "/d/e/h"}) EXPECT_EQ(slot(p), nullptr) << p;
  EXPECT_TRUE(is<Dir>("/"));

  ASSERT_TRUE(invalidate_subtree(table, ino("/f"), true));
  EXPECT_TRUE(is<StaleDir>("/"));
  EXPECT_EQ(info_of(*slot("/"))->node_id, 1u);

  EXPECT_EQ(invalidate_subtree(table, 999, false).error(), EIO);
}

// When the parent is a File, the parent is left unchanged and only a debug event is recorded,
// naming both inode numbers.
TEST_F(NodeTableTest, InvalidatingUnderAFileParentOnlyReportsIt) {
  auto capture = tracing::CaptureSink::install();
  apply("/f", listing(file_node(2, "f")));
  apply("/f/x", listing(file_node(3, "x")));
  ASSERT_TRUE(invalidate_subtree(table, ino("/f/x"), true));
  EXPECT_TRUE(is<File>("/f"));
  auto event = capture->event_with_message("skipping parent entry invalidation for stale non-directory parent slot");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, tracing::Level::Debug);
  EXPECT_EQ(*tracing::find_field(*event, "inode_no"), tracing::FieldValue(std::uint64_t{ino("/f/x")}));
  EXPECT_EQ(*tracing::find_field(*event, "parent_ino"), tracing::FieldValue(std::uint64_t{ino("/f")}));
}

// The rows run in order against the same table. A node id that no longer matches the path's node,
// a Missing path and an unknown path all succeed and change nothing. An absent version keeps the
// slot's version, and a directory gives EISDIR.
TEST_F(NodeTableTest, UpdateEntryAttrs) {
  apply("/", listing(dir_node(1, ""), {file_node(2, "f", 1, "v1"), dir_node(3, "d")}));
  apply("/m", listing(std::nullopt));
  NodeAttr attr = info_of(*slot("/f"))->attr;
  attr.size = 77;

  struct Case {
    const char* path;
    std::uint64_t node_id;
    std::optional<std::string> version;
    Errno expected;
    std::uint64_t size_after;
    std::optional<std::string> version_after;
  } cases[] = {
      {"/f", 99, "v9", 0, 1, "v1"},          // the path now names another node
      {"/f", 2, std::nullopt, 0, 77, "v1"},  // absent version keeps the slot's
      {"/f", 2, "v2", 0, 77, "v2"},
      {"/d", 3, "v2", EISDIR, 0, std::nullopt},
      {"/m", 2, "v2", 0, 0, std::nullopt},
      {"/unknown", 2, "v2", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = update_entry_attrs(table, c.path, c.node_id, attr, c.version);
    EXPECT_EQ(r ? 0 : r.error(), c.expected) << c.path;
    if (std::string_view(c.path) == "/f") {
      EXPECT_EQ(info_of(*slot("/f"))->attr.size, c.size_after);
      EXPECT_EQ(info_of(*slot("/f"))->version, c.version_after);
    }
  }
  EXPECT_TRUE(is<Missing>("/m"));
  EXPECT_TRUE(is<StaleDir>("/d"));
}

// A File gives ENOTDIR. Missing slots and unbound inodes succeed with nothing to do. Dir slots,
// the root's included, turn StaleDir.
TEST_F(NodeTableTest, ExpireListingMakesAListedDirectoryStaleAndRefusesAFile) {
  apply("/", listing(dir_node(1, ""), {file_node(2, "f"), dir_node(3, "d")}));
  apply("/m", listing(std::nullopt));
  EXPECT_EQ(expire_listing(table, ino("/f")).error(), ENOTDIR);
  EXPECT_TRUE(expire_listing(table, ino("/m")));
  EXPECT_TRUE(expire_listing(table, 4242));
  EXPECT_TRUE(expire_listing(table, ino("/d")));
  EXPECT_TRUE(is<StaleDir>("/d"));
  EXPECT_TRUE(expire_listing(table, ino("/")));
  EXPECT_TRUE(is<StaleDir>("/"));
}

// The slot version rises with each change, clearing included, and stays put on reads.
TEST_F(NodeTableTest, SlotVersionMovesWithEveryChange) {
  const auto v0 = table.slots.version();
  apply("/", listing(dir_node(1, "")));
  const auto v1 = table.slots.version();
  EXPECT_GT(v1, v0);
  (void)table.slots.find(kRootIno);
  EXPECT_EQ(table.slots.version(), v1) << "reading changes nothing";
  table.slots.clear();
  EXPECT_GT(table.slots.version(), v1);
}

// Listed names that no local directory can hold stay out of the cache; the children around
// them are listed all the same.
struct ListedName {
  const char* label;
  std::string name;
  // Whether the name must enter the cache, be numbered and be listed among the children.
  bool kept;
  friend void PrintTo(const ListedName& c, std::ostream* out) { *out << c.label; }
};

class ListedNames : public NodeTableTest, public ::testing::WithParamInterface<ListedName> {};

constexpr const char* kLeftOutMessage = "listed names left out: no local directory can hold them";

// The name sits between "a" and "z". When it is refused, exactly one Warn event names the
// directory and counts one name left out, and the siblings are still listed.
TEST_P(ListedNames, OnlyNamesALocalDirectoryCanHoldEnterTheCache) {
  auto capture = tracing::CaptureSink::install();
  const ListedName& c = GetParam();
  apply("/", listing(dir_node(1, ""), {dir_node(2, "d")}));
  apply("/d", listing(dir_node(2, "d"), {file_node(3, "a"), file_node(4, c.name), dir_node(5, "z")}));

  std::vector<std::string> expected = {"a", "z"};
  if (c.kept) {
    expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(children("/d"), expected);
  EXPECT_TRUE(is<File>("/d/a"));
  EXPECT_TRUE(is<StaleDir>("/d/z"));
  EXPECT_EQ(table.paths.ino_of(child_path("/d", c.name)).has_value(), c.kept) << "no number for a name left out";

  const auto events = capture->events_with_message(kLeftOutMessage);
  if (c.kept) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tracing::Level::Warn);
    EXPECT_EQ(*tracing::find_field(events[0], "path"), tracing::FieldValue(std::string("/d")));
    EXPECT_EQ(*tracing::find_field(events[0], "left_out"), tracing::FieldValue(std::uint64_t{1}));
  }
}

// Names are refused when they are empty, ".", "..", contain '/' or NUL, or exceed 1024 bytes: 1024
// is kept and 1025 is refused. "...", dot-prefixed names and UTF-8 names are kept.
INSTANTIATE_TEST_SUITE_P(
    Names, ListedNames,
    ::testing::Values(ListedName{"slash", "x/y", false}, ListedName{"only_a_slash", "/", false},
                      ListedName{"empty", "", false}, ListedName{"dot", ".", false},
                      ListedName{"dot_dot", "..", false}, ListedName{"nul", std::string("x\0y", 3), false},
                      ListedName{"bytes_1025", std::string(1025, 'n'), false},
                      ListedName{"bytes_5000", std::string(5000, 'n'), false},
                      ListedName{"bytes_40000", std::string(40000, 'n'), false},
                      ListedName{"bytes_255", std::string(255, 'n'), true},
                      ListedName{"bytes_256", std::string(256, 'n'), true},
                      ListedName{"bytes_1024", std::string(1024, 'n'), true},
                      ListedName{"three_dots", "...", true}, ListedName{"dot_prefixed", ".hidden", true},
                      ListedName{"utf8", "caf\xc3\xa9 \xe2\x9c\x93", true}),
    [](const auto& info) { return std::string(info.param.label); });

// The four refused names ("", ".", "p/q" and the 1025-byte name) are reported in one warning with
// left_out 4, not in one warning each.
TEST_F(NodeTableTest, OneWarningCountsEveryNameLeftOutOfAListing) {
  auto capture = tracing::CaptureSink::install();
  apply("/", listing(dir_node(1, ""), {file_node(2, "a"), file_node(3, ""), file_node(4, "."), file_node(5, "p/q"),
                                       file_node(6, std::string(1025, 'n')), file_node(7, "z")}));
  EXPECT_EQ(children("/"), (std::vector<std::string>{"a", "z"}));
  const auto events = capture->events_with_message(kLeftOutMessage);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*tracing::find_field(events[0], "path"), tracing::FieldValue(std::string("/")));
  EXPECT_EQ(*tracing::find_field(events[0], "left_out"), tracing::FieldValue(std::uint64_t{4}));
}

// lookup_child: the first row that applies decides.
TEST_F(NodeTableTest, LookupChildRows) {
  // Builds one parent in each state: a File, a StaleDir, a listed Dir and a Missing entry.
  apply("/", listing(dir_node(1, ""), {file_node(2, "file"), dir_node(3, "stale"), dir_node(4, "dir"), dir_node(5, "gone")}));
  apply("/dir", listing(dir_node(4, "dir"), {file_node(6, "present"), file_node(7, "Absent"), file_node(8, "unslotted")}));
  apply("/dir/Absent", listing(std::nullopt));  // removes the name
  apply("/gone", listing(std::nullopt));
  // A name listed but whose own slot went missing, and one listed with a Missing slot.
  table.slots.modify(ino("/dir"), [&](NodeEntry& e) {
    // Puts "Absent" back into the children map, pointing at its now Missing slot.
    std::get<Dir>(e).children.insert_or_assign("Absent", ino("/dir/Absent"));
  });
  // "unslotted" stays listed and numbered but loses its slot.
  table.slots.erase(ino("/dir/unslotted"));

  // From the rows, the checks run in this order: a parent without a slot gives EIO, a File parent
  // ENOTDIR, a Missing parent ENOENT and a stale parent EIO. Then an unlisted name gives ENOENT
  // (names match byte for byte, and "." is not special), a child without a slot gives EIO and a
  // Missing child ENOENT.
  struct Case {
    const char* name;
    Ino parent;
    const char* child;
    Errno expected;
  } cases[] = {
      {"parent without slot", 4242, "x", EIO},
      {"parent is a file", ino("/file"), "x", ENOTDIR},
      {"parent missing", ino("/gone"), "x", ENOENT},
      {"parent not listed", ino("/stale"), "x", EIO},
      {"name not listed", ino("/dir"), "nope", ENOENT},
      {"names are case-sensitive", ino("/dir"), "PRESENT", ENOENT},
      {"dot is an ordinary name", ino("/dir"), ".", ENOENT},
      {"child without slot", ino("/dir"), "unslotted", EIO},
      {"child missing", ino("/dir"), "Absent", ENOENT},
      {"child present", ino("/dir"), "present", 0},
      {"child directory", kRootIno, "stale", 0},
  };
  for (const auto& c : cases) {
    auto r = lookup_child(table, c.child, c.parent);
    EXPECT_EQ(r ? 0 : r.error(), c.expected) << c.name;
    if (r) {
      // A found child's inode is the number bound to the parent's path joined with the name.
      EXPECT_EQ(r->ino, ino(child_path(*table.paths.path_of(c.parent), c.child))) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::fs
