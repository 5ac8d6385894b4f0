// Listings that were requested before an upload renewed a file's slot, applied after it.
#include "fs/local_renewals.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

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
  void apply(std::string_view path, const rest::GetSubtreeResponse& response,
             const LocalRenewals::Ticket* ticket = nullptr) {
    ASSERT_TRUE(update_entry(table, counter, path, response, ticket)) << path;
    EXPECT_EQ(table_violations(table), std::vector<std::string>{});
  }
  Ino ino(std::string_view path) const { return table.paths.ino_of(path).value_or(0); }

  NodeTable table;
  InodeCounter counter;
  LocalRenewals renewals;
};

TEST_P(LateListing, KeepsARenewalItMayPredate) {
  const LateListingCase& c = GetParam();
  apply("/", listing(dir_node(1, ""), {dir_node(10, "d")}));
  apply("/d", listing(dir_node(10, "d"), {file_node(2, "f", 7, "v1"), file_node(3, "g", 1, "w1")}));
  const Ino f = ino("/d/f");

  // What the session holds after its upload.
  NodeInfo uploaded = std::get<File>(*table.slots.find(f)).info;
  uploaded.version = "v2";
  uploaded.attr.size = 14;

  std::optional<LocalRenewals::Ticket> ticket;
  if (c.ticket_before_renewal) ticket.emplace(renewals.before_fetch());
  if (c.slots_dropped_before_renewal) table.slots.clear();
  ASSERT_TRUE(renew_file_slot(table, renewals, "/d/f", uploaded, true));
  if (!ticket) ticket.emplace(renewals.before_fetch());

  if (c.slots_dropped_before_renewal) apply("/d", listing(dir_node(10, "d"), {file_node(3, "g", 1, "w1")}));
  apply(c.listed, c.response, &*ticket);

  const NodeEntry* slot = table.slots.find(f);
  ASSERT_NE(slot, nullptr);
  switch (c.expected) {
    case SlotAfter::renewed:
      ASSERT_TRUE(std::holds_alternative<File>(*slot));
      EXPECT_EQ(std::get<File>(*slot).info.version, "v2");
      EXPECT_EQ(std::get<File>(*slot).info.attr.size, 14u);
      EXPECT_EQ(std::get<File>(*slot).info.attr.ino, f);
      break;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, LateListing,
    ::testing::Values(
        LateListingCase{"file_listing_of_the_old_version", true, false, "/d/f", listing(file_node(2, "f", 7, "v1")),
                        SlotAfter::renewed, true},
        LateListingCase{"file_listing_requested_after_the_upload", false, false, "/d/f",
                        listing(file_node(2, "f", 7, "v3")), SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_another_node", true, false, "/d/f", listing(file_node(9, "f", 7, "x1")),
                        SlotAfter::as_listed, true},
        LateListingCase{"file_listing_of_a_directory", true, false, "/d/f", listing(dir_node(9, "f")),
                        SlotAfter::directory, true},
        LateListingCase{"file_listing_from_before_the_file", true, false, "/d/f", listing(std::nullopt),
                        SlotAfter::renewed, true},
        LateListingCase{"parent_listing_of_the_old_version", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(2, "f", 7, "v1"), file_node(3, "g", 1, "w1")}),
                        SlotAfter::renewed, true},
        LateListingCase{"parent_listing_from_before_the_file", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(3, "g", 1, "w1")}), SlotAfter::renewed, true},
        LateListingCase{"parent_listing_of_another_node", true, false, "/d",
                        listing(dir_node(10, "d"), {file_node(9, "f", 7, "x1"), file_node(3, "g", 1, "w1")}),
                        SlotAfter::as_listed, true},
        LateListingCase{"file_listing_after_the_slots_were_dropped", true, true, "/d/f",
                        listing(file_node(2, "f", 7, "v1")), SlotAfter::renewed, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalRenewalsTicket, SeesOnlyRenewalsMadeWhileItLives) {
  LocalRenewals renewals;
  NodeInfo info;
  info.version = "v2";
  {
    auto early = renewals.before_fetch();
    renewals.record(5, info);
    auto late = renewals.before_fetch();
    renewals.record(6, info);
    EXPECT_EQ(early.renewed_since().size(), 2u);
    ASSERT_EQ(late.renewed_since().size(), 1u);
    EXPECT_TRUE(late.renewed_since().contains(6));
  }
  // Nothing in flight any more: a new listing is requested after both renewals.
  auto next = renewals.before_fetch();
  EXPECT_TRUE(next.renewed_since().empty());
  EXPECT_TRUE(LocalRenewals::Ticket().renewed_since().empty());
}

}  // namespace
}  // namespace vorn::fs
