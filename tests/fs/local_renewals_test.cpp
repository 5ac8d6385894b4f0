// Listings that were requested before a local change (an upload renewing a file's slot, or a
// namespace change), applied after it.
#include "fs/local_renewals.hpp"

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/listing_conflicts.hpp"
#include "fs/node_builders.hpp"
#include "fs/node_table.hpp"
#include "fs/table_invariants.hpp"

namespace vorn::fs {
namespace {

using namespace vorn::fs::testing;

enum class SlotAfter { renewed, as_listed, directory };

struct LateListingCase {
  const char* name;
  bool ticket_before_renewal;  // false: the listing was requested after the upload
  bool slots_dropped_before_renewal;
  const char* listed;
  rest::GetSubtreeResponse response;
  SlotAfter expected;
  bool named_in_parent;
  friend void PrintTo(const LateListingCase& c, std::ostream* os) { *os << c.name; }
};

class LateListing : public ::testing::TestWithParam<LateListingCase> {
 protected:
  // Applies a listing through update_entry, passing the ticket when one is given, and after every
  // step requires table_violations to report nothing, so each step must leave the table consistent
  // on its own.
  void apply(std::string_view path, const rest::GetSubtreeResponse& response,
             LocalRenewals::Ticket* ticket = nullptr) {
    ASSERT_TRUE(update_entry(table, counter, path, response, ticket)) << path;
    EXPECT_EQ(table_violations(table), std::vector<std::string>{});
  }
  // Returns 0 for a path the table does not know, so comparisons of numbers treat an absent name
  // as 0.
  Ino ino(std::string_view path) const { return table.paths.ino_of(path).value_or(0); }

  NodeTable table;
  InodeCounter counter;
  LocalRenewals renewals;
};

// Builds / and /d holding f (node 2, size 7, version v1) and g, then renews f as an upload would
// and applies one late listing, checking what the slot of /d/f holds afterwards.
TEST_P(LateListing, KeepsARenewalItMayPredate) {
  const LateListingCase& c = GetParam();
  apply("/", listing(dir_node(1, ""), {dir_node(10, "d")}));
  apply("/d", listing(dir_node(10, "d"), {file_node(2, "f", 7, "v1"), file_node(3, "g", 1, "w1")}));
  const Ino f = ino("/d/f");

  // What the session holds after its upload.
  NodeInfo uploaded = std::get<File>(*table.slots.find(f)).info;
  // v2 and size 14 are what the renewed cases look for; the listings in the cases show size 7, so
  // the size tells which side won.
  uploaded.version = "v2";
  uploaded.attr.size = 14;

  std::optional<LocalRenewals::Ticket> ticket;
  if (c.ticket_before_renewal) ticket.emplace(renewals.before_fetch());
  if (c.slots_dropped_before_renewal) table.slots.clear();
  // The renewal records v1 as the version it replaced, which is what lets a late listing of v1
  // count as older than the upload.
  ASSERT_TRUE(renew_file_slot(table, renewals, "/d/f", uploaded, "v1", true));
  if (!ticket) ticket.emplace(renewals.before_fetch());

  // With the slots dropped, /d is listed again without f and without a ticket, so the late listing
  // of /d/f that follows has a rebuilt parent to land in.
  if (c.slots_dropped_before_renewal) apply("/d", listing(dir_node(10, "d"), {file_node(3, "g", 1, "w1")}));
  apply(c.listed, c.response, &*ticket);

  // A name that became a directory takes a new number; a file keeps its own.
  EXPECT_EQ(ino("/d/f") != f, c.expected == SlotAfter::directory);
  const NodeEntry* slot = table.slots.find(ino("/d/f"));
  ASSERT_NE(slot, nullptr);
  switch (c.expected) {
    case SlotAfter::renewed:
      ASSERT_TRUE(std::holds_alternative<File>(*slot));
      EXPECT_EQ(std::get<File>(*slot).info.version(), "v2");
      EXPECT_EQ(std::get<File>(*slot).info.attr().size, 14u);
      EXPECT_EQ(std::get<File>(*slot).info.attr().ino, f);
      break;
    // As listed, the slot carries the listing's size 7 and not the uploaded v2: for example, the
    // v3 listing requested after the upload replaces the renewal.
    case SlotAfter::as_listed: {
      ASSERT_TRUE(std::holds_alternative<File>(*slot));
      const NodeInfo& info = std::get<File>(*slot).info;
      EXPECT_EQ(info.attr.size, 7u);
      EXPECT_NE(info.version, "v2");
      break;
    }
    case SlotAfter::directory:
      EXPECT_TRUE(is_directory(*slot));
      break;
  }
  const auto* parent = std::get_if<Dir>(table.slots.find(ino("/d")));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->children.contains("f"), c.named_in_parent);
  EXPECT_TRUE(parent->children.contains("g")) << "other children keep what the listing says";
}

// Each case gives the listed path, its response and the expected slot. For example, node 2 at v1
// or v2 keeps the renewal, while node 9, v3, a missing version or a directory wins over it. An
// absent answer or a parent listing without f keeps the renewal, and f stays named in /d.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateListing,
    ::testing::Values(
        LateListingCase{"file_listing_of_the_old_version", true, false, "/d/f", listing(file_node(2, "f", 7, "v1")),
                        SlotAfter::renewed, true},
        LateListingCase{"file_listing_requested_after_the_upload", false, false, "/d/f",
                        listing(file_node(2, "f", 7, "v3")), SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_another_node", true, false, "/d/f", listing(file_node(9, "f", 7, "x1")),
                        SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_the_uploaded_version", true, false, "/d/f",
                        listing(file_node(2, "f", 14, "v2")), SlotAfter::renewed, true},
        // Answered after another client wrote over the upload: news the renewal must not hide.
        LateListingCase{"file_listing_of_another_clients_version", true, false, "/d/f",
                        listing(file_node(2, "f", 7, "v3")), SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_a_version_without_an_id", true, false, "/d/f",
                        listing(file_node(2, "f", 7, std::nullopt)), SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_a_directory", true, false, "/d/f", listing(dir_node(9, "f")),
                        SlotAfter::directory, true},
        LateListingCase{"file_listing_from_before_the_file", true, false, "/d/f", listing(std::nullopt),
                        SlotAfter::renewed, true},
        LateListingCase{"parent_listing_of_the_old_version", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(2, "f", 7, "v1"), file_node(3, "g", 1, "w1")}),
                        SlotAfter::renewed, true},
        LateListingCase{"parent_listing_from_before_the_file", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(3, "g", 1, "w1")}), SlotAfter::renewed, true},
        LateListingCase{"parent_listing_of_another_clients_version", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(2, "f", 7, "v3"), file_node(3, "g", 1, "w1")}),
                        SlotAfter::as_listed, true},
        LateListingCase{"parent_listing_of_another_node", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(9, "f", 7, "x1"), file_node(3, "g", 1, "w1")}),
                        SlotAfter::as_listed, true},
        LateListingCase{"file_listing_after_the_slots_were_dropped", true, true, "/d/f",
                        listing(file_node(2, "f", 7, "v1")), SlotAfter::renewed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A ticket sees only renewals recorded after it was taken: early, taken before both records, sees
// 5 and 6, while late sees only 6.
TEST(LocalRenewalsTicket, SeesOnlyRenewalsMadeWhileItLives) {
  LocalRenewals renewals;
  NodeInfo info;
  info.version = "v2";
  {
    auto early = renewals.before_fetch();
    renewals.record(5, "/d/e", info, "v1");
    auto late = renewals.before_fetch();
    renewals.record(6, "/d/f", info, "v1");
    EXPECT_EQ(early.renewed_since().size(), 2u);
    ASSERT_EQ(late.renewed_since().size(), 1u);
    EXPECT_TRUE(late.renewed_since().contains(6));
  }
  // Nothing in flight any more: a new listing is requested after both renewals.
  auto next = renewals.before_fetch();
  EXPECT_TRUE(next.renewed_since().empty());
  // A default-constructed ticket sees no renewals.
  EXPECT_TRUE(LocalRenewals::Ticket().renewed_since().empty());
}

// A namespace change forgets the renewals at and below its path, so no late listing brings a
// removed or replaced file back; others stay.
struct ForgetCase {
  const char* name;
  // The path of the namespace change, and in kept the renewal numbers that must survive it.
  const char* changed;
  LocalChange::Kind kind;
  std::set<Ino> kept;
  friend void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }
};

class NamespaceChangeForgets : public ::testing::TestWithParam<ForgetCase> {};

// Records renewals for 5 at /d/f, 6 at /d/ff, 7 at /d/sub/x and 8 at /e, then one change. Removing
// /d/f drops only 5: /d/ff merely extends the name and is not below it. A change at /d drops 5, 6
// and 7.
TEST_P(NamespaceChangeForgets, RenewalsAtAndBelowItsPath) {
  const ForgetCase& c = GetParam();
  LocalRenewals renewals;
  auto ticket = renewals.before_fetch();
  const NodeInfo info;
  renewals.record(5, "/d/f", info, std::nullopt);
  renewals.record(6, "/d/ff", info, std::nullopt);
  renewals.record(7, "/d/sub/x", info, std::nullopt);
  renewals.record(8, "/e", info, std::nullopt);
  renewals.record_change(c.changed, c.kind);

  std::set<Ino> kept;
  // Only the keys of renewed_since matter here, gathered into a set for comparison.
  for (const auto& [ino, renewed] : ticket.renewed_since()) kept.insert(ino);
  EXPECT_EQ(kept, c.kept);
  const auto changes = ticket.changes_since();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, c.changed);
  EXPECT_EQ(changes[0].kind, c.kind);
  // A ticket taken after the change must not report it, since its listing already reflects it.
  EXPECT_TRUE(renewals.before_fetch().changes_since().empty()) << "a listing requested later sees the change";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceChangeForgets,
    ::testing::Values(ForgetCase{"unlinked_file", "/d/f", LocalChange::Kind::removed, {6, 7, 8}},
                      ForgetCase{"removed_directory", "/d/sub", LocalChange::Kind::removed, {5, 6, 8}},
                      ForgetCase{"moved_parent", "/d", LocalChange::Kind::removed, {8}},
                      ForgetCase{"replaced_by_a_rename", "/d/ff", LocalChange::Kind::created, {5, 7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// older and newer are both taken before the two renewals, and newer is taken after older.
TEST(LocalRenewalsTicket, ARenewalShownByANewerListingStopsPatchingOlderOnes) {
  LocalRenewals renewals;
  auto older = renewals.before_fetch();
  renewals.record(5, "/d/f", NodeInfo{}, std::nullopt);
  renewals.record(6, "/d/sub/g", NodeInfo{}, std::nullopt);
  auto newer = renewals.before_fetch();
  // Applying older's listing of /d changes nothing for older itself: requested before both
  // renewals, it showed neither, so both still patch it.
  renewals.listing_applied(older, "/d");  // requested before both: shows neither
  EXPECT_EQ(older.renewed_since().size(), 2u);

  // newer's listing of /d shows /d/f, a direct child, so renewal 5 no longer patches older;
  // /d/sub/g lies below the child directory sub, which that listing did not cover.
  renewals.listing_applied(newer, "/d");
  // The renewal below a child directory was not in that listing and still patches.
  const auto renewed = older.renewed_since();
  EXPECT_FALSE(renewed.contains(5));
  EXPECT_TRUE(renewed.contains(6));
  // The older ticket also learns that a newer listing of /d has landed.
  const auto changes = older.changes_since();
  // The changes come in the order they were noted: first /d/f superseded, then /d newer_listing.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "/d/f");
  EXPECT_EQ(changes[0].kind, LocalChange::Kind::superseded);
  EXPECT_EQ(changes[1].path, "/d");
  EXPECT_EQ(changes[1].kind, LocalChange::Kind::newer_listing);
  // newer sees none of these, since they came from its own listing.
  EXPECT_TRUE(newer.changes_since().empty());
}

// A path listed again and again while an old listing is on its way is noted once, at the latest
// listing's request: every listing requested before that one is older than what the cache shows.
TEST(LocalRenewalsTicket, NewerListingsOfOnePathAreNotedOnceAtTheLatest) {
  // Four tickets taken in order; second's listing is applied first, then first's, which was
  // requested earlier.
  LocalRenewals renewals;
  auto oldest = renewals.before_fetch();
  auto first = renewals.before_fetch();
  auto between = renewals.before_fetch();
  auto second = renewals.before_fetch();
  renewals.listing_applied(second, "/d");
  renewals.listing_applied(first, "/d");  // overtaken, and applied last all the same
  // oldest gets a single newer_listing for /d, although two listings of /d were applied after it
  // was taken.
  const auto changes = oldest.changes_since();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "/d");
  EXPECT_EQ(changes[0].kind, LocalChange::Kind::newer_listing);
  EXPECT_EQ(between.changes_since().size(), 1u) << "requested before the second listing";
  // first's listing, though applied after second's, was requested before it, so second is not told
  // of it.
  EXPECT_TRUE(second.changes_since().empty());
}

// Which versions a listing requested before the renewals may show for the renewal to stand:
// those that this process's own changes made or replaced, never another client's.
TEST(LocalRenewalsTicket, ARenewalOutranksOnlyVersionsThatItsChangesMadeOrReplaced) {
  // Two uploads in a row leave one renewal for number 5 that shows v3 yet still outranks v1 and
  // v2, the versions its own uploads replaced.
  LocalRenewals renewals;
  auto ticket = renewals.before_fetch();
  // Builds a regular-file NodeInfo with the given version, on node 2 unless told otherwise.
  auto file = [](std::optional<std::string> version, std::uint64_t node = 2) {
    NodeInfo info;
    info.version = std::move(version);
    info.node_id = node;
    info.attr.kind = FileKind::RegularFile;
    return info;
  };
  renewals.record(5, "/d/f", file("v2"), "v1");  // an append uploaded v2 over v1
  renewals.record(5, "/d/f", file("v3"), "v2");  // and the next one v3 over v2
  const auto renewed = ticket.renewed_since();
  ASSERT_TRUE(renewed.contains(5));
  const RenewedFile& renewal = renewed.at(5);
  EXPECT_EQ(renewal.info.version, "v3");
  for (const char* older : {"v1", "v2", "v3"}) EXPECT_TRUE(renewal.outranks(file(older))) << older;
  // The renewal outranks nothing else: a newer v4, a missing version, node 9, or a directory.
  EXPECT_FALSE(renewal.outranks(file("v4"))) << "another client's version";
  EXPECT_FALSE(renewal.outranks(file(std::nullopt)));
  EXPECT_FALSE(renewal.outranks(file("v1", 9))) << "another node";
  NodeInfo directory = file("v1");
  directory.attr.kind = FileKind::Directory;
  EXPECT_FALSE(renewal.outranks(directory));
}

// A listing that overrules a renewal ends it for every listing older than the renewal: applied
// as they are they would roll the file back, patched they would hide the newer version, so they
// are fetched again.
TEST(LocalRenewalsTicket, AnOverruledRenewalSendsOlderListingsBack) {
  // older and newer are taken before both renewals, later after them.
  LocalRenewals renewals;
  auto older = renewals.before_fetch();
  auto newer = renewals.before_fetch();
  NodeInfo uploaded;
  uploaded.version = "v2";
  uploaded.node_id = 2;
  renewals.record(5, "/d/f", uploaded, "v1");
  renewals.record(6, "/d/g", uploaded, "v1");
  auto later = renewals.before_fetch();

  // newer's listing overrules renewal 5 only; renewal 6 still patches older.
  newer.overruled(5);
  const auto renewed = older.renewed_since();
  EXPECT_FALSE(renewed.contains(5));
  EXPECT_TRUE(renewed.contains(6)) << "only the overruled renewal ends";
  const auto changes = older.changes_since();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "/d/f");
  EXPECT_EQ(changes[0].kind, LocalChange::Kind::superseded);
  // With /d/f marked superseded, a listing of /d that still shows v1 is reported as contradicting,
  // so older's listing would be fetched again.
  EXPECT_TRUE(listing_contradicts("/d", listing(dir_node(10, "d"), {file_node(2, "f", 7, "v1")}), changes));
  EXPECT_TRUE(later.changes_since().empty()) << "a listing requested after the renewal never saw it";
}

// Whether a listing requested before the changes may undo them once applied.
struct ContradictionCase {
  // The listed path and its response, the changes noted since it was requested, and whether
  // applying it could undo them.
  const char* name;
  const char* listed;
  rest::GetSubtreeResponse listing;
  std::vector<LocalChange> changes;
  bool contradicts;
  friend void PrintTo(const ContradictionCase& c, std::ostream* os) { *os << c.name; }
};

class ListingContradicts : public ::testing::TestWithParam<ContradictionCase> {};

TEST_P(ListingContradicts, TheChangesSinceItWasRequested) {
  const ContradictionCase& c = GetParam();
  EXPECT_EQ(listing_contradicts(c.listed, c.listing, c.changes), c.contradicts);
}

using Kind = LocalChange::Kind;
// The node, when given, is the id a created name carries; a listed child with that id matches the
// creation.
LocalChange change(const char* path, Kind kind, std::optional<std::uint64_t> node = std::nullopt) {
  return LocalChange{1, path, kind, node};
}
// /d holding file a (node 2) and directory s (node 3); a listing of /d covers these direct
// children only.
const rest::GetSubtreeResponse kDWithA = listing(dir_node(10, "d"), {file_node(2, "a"), dir_node(3, "s")});
const rest::GetSubtreeResponse kFileA = listing(file_node(2, "a"));
const rest::GetSubtreeResponse kAbsent = listing(std::nullopt);
// Returns a copy with the removed flag set, so the listing shows the name while counting it as
// absent.
rest::ApiVornNode marked_removed(rest::ApiVornNode node) {
  node.removed = true;
  return node;
}
// The store may keep a removed node in its listings, marked: that shows the name as absent.
const rest::GetSubtreeResponse kDWithARemoved =
    listing(dir_node(10, "d"), {marked_removed(file_node(2, "a")), dir_node(3, "s")});
const rest::GetSubtreeResponse kFileARemoved = listing(marked_removed(file_node(2, "a")));

// For example, a removal of /d/a contradicts a /d listing that still shows a, and a creation of
// /d/b contradicts one lacking b. A creation at /d/a with id 2 matches the listed a, while id 9
// does not. A removal followed by a creation without an id also contradicts. Changes below a
// listed child, or at /dd, which only extends the name, do not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingContradicts,
    ::testing::Values(
        ContradictionCase{"no_changes", "/d", kDWithA, {}, false},
        ContradictionCase{"removed_child_still_listed", "/d", kDWithA, {change("/d/a", Kind::removed)}, true},
        ContradictionCase{"removed_child_not_listed", "/d", kDWithA, {change("/d/b", Kind::removed)}, false},
        ContradictionCase{"removed_path_listed_itself", "/d/a", kFileA, {change("/d/a", Kind::removed)}, true},
        ContradictionCase{"removed_path_listed_absent", "/d/a", kAbsent, {change("/d/a", Kind::removed)}, false},
        ContradictionCase{"removed_ancestor_of_a_listed_path", "/d/a", kFileA, {change("/d", Kind::removed)}, true},
        ContradictionCase{"created_child_not_listed", "/d", kDWithA, {change("/d/b", Kind::created)}, true},
        ContradictionCase{"created_child_listed", "/d", kDWithA, {change("/d/a", Kind::created)}, false},
        ContradictionCase{"created_child_listed_removed", "/d", kDWithARemoved, {change("/d/a", Kind::created)}, true},
        ContradictionCase{"removed_child_listed_removed", "/d", kDWithARemoved, {change("/d/a", Kind::removed)}, false},
        ContradictionCase{"removed_path_listed_removed", "/d/a", kFileARemoved, {change("/d/a", Kind::removed)}, false},
        ContradictionCase{"created_path_listed_removed", "/d/a", kFileARemoved, {change("/d/a", Kind::created)}, true},
        ContradictionCase{"created_path_listed_absent", "/d/b", kAbsent, {change("/d/b", Kind::created)}, true},
        ContradictionCase{"created_child_of_an_absent_directory", "/d", kAbsent, {change("/d/b", Kind::created)},
                          true},
        ContradictionCase{"moved_here_and_listed_with_its_id", "/d", kDWithA, {change("/d/a", Kind::created, 2)},
                          false},
        ContradictionCase{"moved_here_but_another_node_listed", "/d", kDWithA, {change("/d/a", Kind::created, 9)},
                          true},
        ContradictionCase{"removed_and_created_again_without_an_id", "/d", kDWithA,
                          {change("/d/a", Kind::removed), change("/d/a", Kind::created)}, true},
        ContradictionCase{"created_and_removed_again", "/d", kDWithA,
                          {change("/d/b", Kind::created), change("/d/b", Kind::removed)}, false},
        ContradictionCase{"ancestor_moved_here_and_path_listed_absent", "/d/s/x", kAbsent,
                          {change("/d/s", Kind::created, 3)}, true},
        ContradictionCase{"renewal_shown_by_a_newer_listing", "/d", kDWithA, {change("/d/a", Kind::superseded)}, true},
        // A newer listing already applied: of the path, a child or an ancestor, whatever they show.
        ContradictionCase{"newer_listing_of_the_path", "/d", kDWithA, {change("/d", Kind::newer_listing)}, true},
        ContradictionCase{"newer_listing_of_a_child", "/d", kDWithA, {change("/d/b", Kind::newer_listing)}, true},
        ContradictionCase{"newer_listing_of_an_ancestor", "/d/a", kFileA, {change("/", Kind::newer_listing)}, true},
        ContradictionCase{"newer_listing_deeper_than_the_listing", "/d", kDWithA,
                          {change("/d/s/x", Kind::newer_listing)}, false},
        ContradictionCase{"change_deeper_than_the_listing", "/d", kDWithA, {change("/d/s/x", Kind::removed)}, false},
        ContradictionCase{"sibling_whose_name_extends_the_path", "/d", kDWithA, {change("/dd", Kind::removed)}, false},
        ContradictionCase{"change_elsewhere", "/d", kDWithA,
                          {change("/e/a", Kind::removed), change("/e/b", Kind::created)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::fs
