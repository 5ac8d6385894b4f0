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

}  // namespace
}  // namespace vorn::fs::testing
