// Appends against listings that were fetched before an upload but applied after it, and against
// sessions whose idea of the remote size is stale: no append may turn into zeros.
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/test_client.hpp"
#include "emulator/tree.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/session_fixture.hpp"
#include "rest/get_subtree.hpp"
#include "rest/records.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;

constexpr std::int32_t kAppend = kOpenWriteOnly | 0x400;

class AppendRace : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/log", "line 0\n");
  }

  // What the service answers for a listing of `path` right now, to be served later.
  std::string listing_now(const std::string& path) {
    emulator::testing::TestClient client(emulator->port());
    auto reply = client.send("POST", "/fuse/get-subtree", rest::to_json(rest::PathVars{rest::remote_uri(services(), path)}),
                             {{"Authorization", services().auth_value}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.body;
  }

  // One open-append-close cycle, as the kernel runs it: the write goes at the end the kernel
  // knows, whatever the cache believes.
  void append(Ino ino, std::uint64_t at, std::string_view line) {
    auto opened = run(open(*state, ino, kAppend));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(write_at(opened->fh, static_cast<std::int64_t>(at), line).value(), line.size());
    ASSERT_EQ(release_errno(opened->fh), 0);
  }

  std::uint64_t cached_size(Ino ino) {
    auto attr = run(get_node(*state, ino));
    EXPECT_TRUE(attr) << attr.error();
    return attr ? attr->size : 0;
  }
};

struct HeldListingCase {
  const char* name;
  const char* listed;        // the path whose listing is held
  bool slots_dropped_first;  // every slot goes before the upload renews the file's
  friend void PrintTo(const HeldListingCase& c, std::ostream* os) { *os << c.name; }
};

class HeldListing : public AppendRace, public ::testing::WithParamInterface<HeldListingCase> {};

TEST_P(HeldListing, AppliedAfterTheUploadDoesNotRollTheFileBack) {
  const HeldListingCase& c = GetParam();
  const Ino ino = resolve("/d/log");
  ASSERT_NE(ino, 0u);

  // A refresh whose answer shows the file before the upload below, delivered after it.
  auto gate = std::make_shared<Gate>();
  Fault stale = Fault::stall(gate);
  stale.response = emulator::ScriptedResponse{200, listing_now(c.listed), {{"Content-Type", "application/json"}}};
  emulator->push_fault(RouteKind::get_subtree, stale);
  auto refresh = start(refresh_and_then(*state, c.listed, [](const NodeTable&, Ino) { return Expected<void, Errno>{}; }));
  ASSERT_TRUE(gate->wait_arrived(1));

  {
    auto opened = run(open(*state, ino, kAppend));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(write_at(opened->fh, 7, "line 1\n"));
    if (c.slots_dropped_first) run(clear_inode_slots(*state));
    ASSERT_EQ(release_errno(opened->fh), 0);
  }
  ASSERT_EQ(emulator->read_file("/d/log"), "line 0\nline 1\n");

  gate->open();
  ASSERT_TRUE(refresh.get());
  EXPECT_EQ(cached_size(ino), 14u) << "the held listing rolled the uploaded size back";

  append(ino, 14, "line 2\n");
  EXPECT_EQ(emulator->read_file("/d/log"), "line 0\nline 1\nline 2\n");
  EXPECT_EQ(cached_size(ino), 21u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldListing,
                         ::testing::Values(HeldListingCase{"file_listing", "/d/log", false},
                                           HeldListingCase{"parent_listing", "/d", false},
                                           HeldListingCase{"file_listing_after_slots_dropped", "/d/log", true},
                                           HeldListingCase{"parent_listing_after_slots_dropped", "/d", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The remote body changed after the session took its size from the cache (another writer, or
// a cache that missed an upload); the kernel writes where it knows the end to be.
struct StaleSizeCase {
  const char* name;
  emulator::Body at_open;
  emulator::Body remote_at_close;
  std::uint64_t offset;
  std::string bytes;
  friend void PrintTo(const StaleSizeCase& c, std::ostream* os) { *os << c.name; }
};

class StaleSessionSize : public AppendRace, public ::testing::WithParamInterface<StaleSizeCase> {};

TEST_P(StaleSessionSize, CompletionFetchesTheWholeRemoteBodyBeforeTheUpload) {
  const StaleSizeCase& c = GetParam();
  emulator->with_tree([&](emulator::Tree& tree) { tree.put_object("/d/log", c.at_open, "text/plain", tree.new_version_id()); });
  const std::uint64_t fh = open_ok("/d/log", kAppend);
  emulator->with_tree(
      [&](emulator::Tree& tree) { tree.put_object("/d/log", c.remote_at_close, "text/plain", tree.new_version_id()); });

  ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(c.offset), c.bytes).value(), c.bytes.size());
  ASSERT_EQ(release_errno(fh), 0);

  std::string expected = c.remote_at_close.read_all();
  if (expected.size() < c.offset + c.bytes.size()) expected.resize(c.offset + c.bytes.size(), '\0');
  expected.replace(c.offset, c.bytes.size(), c.bytes);
  const auto stored = emulator->read_file("/d/log");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), expected.size());
  EXPECT_TRUE(*stored == expected) << "the upload lost remote bytes";
}

using emulator::Body;
constexpr std::uint64_t kOverOneRange = 10'485'760 + 300;

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleSessionSize,
    ::testing::Values(
        StaleSizeCase{"append_after_remote_grew", Body::bytes("line 0\n"), Body::bytes("line 0\nline 1\n"), 14,
                      "line 2\n"},
        StaleSizeCase{"overwrite_before_the_grown_tail", Body::bytes("line 0\n"), Body::bytes("line 0\nline 1\n"), 0,
                      "LINE"},
        StaleSizeCase{"append_to_a_file_empty_at_open", Body::bytes(""), Body::bytes("line 0\n"), 7, "line 1\n"},
        StaleSizeCase{"write_past_the_end_of_a_still_empty_file", Body::bytes(""), Body::bytes(""), 4, "x"},
        StaleSizeCase{"append_after_growth_past_one_range", Body::generated(100, 3), Body::generated(kOverOneRange, 3),
                      kOverOneRange, "tail\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::fs::testing
