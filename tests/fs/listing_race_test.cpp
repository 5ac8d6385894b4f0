// Listings that were fetched before a local change but applied after it: no append may turn into
// zeros, and no created, removed or moved name may be undone. Also sessions whose idea of the
// remote size is stale.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/generated_body.hpp"
#include "emulator/test_client.hpp"
#include "emulator/tree.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/dir_reply.hpp"
#include "fs/namespace.hpp"
#include "fs/operations.hpp"
#include "fs/remote_changes.hpp"
#include "fs/session_fixture.hpp"
#include "rest/get_subtree.hpp"
#include "rest/records.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;

constexpr std::int32_t kAppend = kOpenWriteOnly | 0x400;

// Listings held at the service while the test changes things, answered with what the service
// said when they were requested.
class HeldListings : public SessionTest {
 public:
  // What a held listing shows: the path as it is when the listing is requested, or as it is
  // when the gate opens (the service answered late, after changes made meanwhile).
  enum class Shows { as_requested, as_released };

 protected:
  // What the service answers for a listing of `path` right now, to be served later.
  std::string listing_now(const std::string& path) {
    emulator::testing::TestClient client(emulator->port());
    auto reply = client.send("POST", "/fuse/get-subtree", rest::to_json(rest::PathVars{rest::remote_uri(services(), path)}),
                             {{"Authorization", services().auth_value}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.body;
  }

  struct Held {
    std::shared_ptr<Gate> gate;
    std::future<Expected<void, Errno>> refresh;
  };
  // A refresh of `path` whose listing reaches the cache only once the gate opens.
  Held hold_listing(const std::string& path, Shows shows = Shows::as_requested) {
    auto gate = std::make_shared<Gate>();
    Fault stale = Fault::stall(gate);
    if (shows == Shows::as_requested) {
      stale.response = emulator::ScriptedResponse{200, listing_now(path), {{"Content-Type", "application/json"}}};
    }
    emulator->push_fault(RouteKind::get_subtree, stale);
    auto refresh = start(refresh_and_then(*state, path, [](const NodeTable&, Ino) { return Expected<void, Errno>{}; }));
    EXPECT_TRUE(gate->wait_arrived(1));
    return Held{std::move(gate), std::move(refresh)};
  }
};

class AppendRace : public HeldListings {
 protected:
  void SetUp() override {
    HeldListings::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/log", "line 0\n");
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

  // What a new open and read of `path` give, as another program would see the file.
  Expected<std::string, Errno> read_fresh(const std::string& path, std::int32_t flags = 0) {
    auto opened = run(open(*state, resolve(path), flags));
    if (!opened) return unexpected(opened.error());
    Expected<std::string, Errno> bytes = unexpected(EIO);
    if (opened->passthrough()) {
      std::string read(1 << 16, '\0');
      const ssize_t n = ::pread(opened->passthrough_fd.get(), read.data(), read.size(), 0);
      if (n >= 0) bytes = read.substr(0, static_cast<std::size_t>(n));
    } else {
      bytes = read_at(opened->fh, 0, 1 << 16);
    }
    EXPECT_EQ(release_errno(opened->fh), 0);
    return bytes;
  }
};

// A program appends to a file that it has read whole, and another client writes a new version of
// it before the close; the change subscription announces it. The file's attributes still show the
// local length, where the kernel puts the next append, so the appends stay in order and the close
// uploads them whole (over the other client's version: the last writer wins).
TEST_F(AppendRace, AnotherClientsVersionDoesNotMoveTheEndOfAFileBeingAppendedTo) {
  const Ino ino = resolve("/d/log");
  auto opened = run(open(*state, ino, kAppend | kOpenReadWrite));
  ASSERT_TRUE(opened) << opened.error();
  const std::uint64_t fh = opened->fh;
  ASSERT_EQ(read_at(fh, 0, 100).value(), "line 0\n");
  ASSERT_TRUE(downloaded(session_of(fh)));
  ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(cached_size(ino)), "line 1\n").value(), 7u);

  const std::string node = std::to_string(emulator->find("/d/log")->id);
  emulator->add_file("/d/log", "abc");
  run(refresh_changed_nodes(*state, std::vector<std::string>{node}));

  EXPECT_EQ(cached_size(ino), 14u);
  ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(cached_size(ino)), "line 2\n").value(), 7u);
  ASSERT_EQ(release_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/log"), "line 0\nline 1\nline 2\n");
  EXPECT_EQ(read_fresh("/d/log").value(), "line 0\nline 1\nline 2\n");
  EXPECT_EQ(cached_size(ino), 21u);
}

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
  auto [gate, refresh] = hold_listing(c.listed);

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

// A truncating open renews the file's slot locally; when the upload of the overwrite fails for
// good, that renewal shows a file that exists nowhere, and a listing fetched before the open
// must not be patched with it.
TEST_F(AppendRace, AFailedOverwriteLeavesALateListingShowingTheStoresFile) {
  const Ino ino = resolve("/d/log");
  ASSERT_NE(ino, 0u);
  auto [gate, refresh] = hold_listing("/d");

  emulator->push_fault(RouteKind::start_upload, Fault::status(500));
  {
    auto opened = run(open(*state, ino, kOpenWriteOnly | kOpenTruncate));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(write_at(opened->fh, 0, "new\n"));
    EXPECT_NE(release_errno(opened->fh), 0);
  }
  ASSERT_EQ(emulator->read_file("/d/log"), "line 0\n");

  gate->open();
  ASSERT_TRUE(refresh.get());
  EXPECT_EQ(cached_size(ino), 7u) << "the failed overwrite's size outlived its upload";
  append(ino, 7, "line 1\n");
  EXPECT_EQ(emulator->read_file("/d/log"), "line 0\nline 1\n");
}

// Listings requested before an append's upload but answered after another client wrote a newer
// version: the newer version is news, whatever the upload renewed. Two held listings of /d/log
// (the first shows the file as at its request, the second as at its release) are released in
// the listed order.
struct NewerVersionCase {
  const char* name;
  std::vector<std::pair<const char*, HeldListings::Shows>> held;
  bool written_by_another_client;  // after the upload, before the listings arrive
  friend void PrintTo(const NewerVersionCase& c, std::ostream* os) { *os << c.name; }
};

using Shows = HeldListings::Shows;

class ListingAfterTheUpload : public AppendRace, public ::testing::WithParamInterface<NewerVersionCase> {};

TEST_P(ListingAfterTheUpload, ShowsTheStoresVersion) {
  const NewerVersionCase& c = GetParam();
  const Ino ino = resolve("/d/log");
  ASSERT_NE(ino, 0u);
  std::vector<Held> held;
  for (const auto& [path, shows] : c.held) held.push_back(hold_listing(path, shows));

  append(ino, 7, "line 1\n");
  ASSERT_EQ(emulator->read_file("/d/log"), "line 0\nline 1\n");
  if (c.written_by_another_client) emulator->add_file("/d/log", "v3\n");
  const std::string stored = emulator->read_file("/d/log").value();

  for (auto& [gate, refresh] : held) {
    gate->open();
    ASSERT_TRUE(refresh.get());
  }
  EXPECT_EQ(cached_size(ino), stored.size());
  auto fresh = read_fresh("/d/log");
  EXPECT_EQ(fresh ? *fresh : "<errno " + std::to_string(fresh.error()) + ">", stored);

  // The next append goes after the store's bytes, and the store keeps them.
  append(ino, stored.size(), "line 2\n");
  EXPECT_EQ(emulator->read_file("/d/log"), stored + "line 2\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingAfterTheUpload,
    ::testing::Values(
        NewerVersionCase{"file_listing_of_another_clients_version", {{"/d/log", Shows::as_released}}, true},
        NewerVersionCase{"parent_listing_of_another_clients_version", {{"/d", Shows::as_released}}, true},
        NewerVersionCase{"file_listing_of_our_version", {{"/d/log", Shows::as_released}}, false},
        NewerVersionCase{"parent_listing_of_our_version", {{"/d", Shows::as_released}}, false},
        // The older listing, which shows the version the upload replaced, arrives last: the
        // renewal that the newer one overruled must not patch it.
        NewerVersionCase{"replaced_version_listed_after_another_clients",
                         {{"/d/log", Shows::as_released}, {"/d", Shows::as_requested}},
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that did not exist before: mknod stores an empty object, and the first upload replaces
// that version. A listing of the file requested in between shows the empty version (the
// renewal stands) or, answered late, another client's version (which wins).
struct NewFileCase {
  const char* name;
  bool written_by_another_client;  // after the upload, before the listing arrives
  friend void PrintTo(const NewFileCase& c, std::ostream* os) { *os << c.name; }
};

class NewFileListing : public AppendRace, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(NewFileListing, ShowsTheStoresVersion) {
  const NewFileCase& c = GetParam();
  ASSERT_TRUE(run(mknod(*state, resolve("/d"), "n", 0100644)));
  const Ino ino = resolve("/d/n");
  ASSERT_NE(ino, 0u);
  auto [gate, refresh] =
      hold_listing("/d/n", c.written_by_another_client ? Shows::as_released : Shows::as_requested);

  append(ino, 0, "mine\n");
  ASSERT_EQ(emulator->read_file("/d/n"), "mine\n");
  if (c.written_by_another_client) emulator->add_file("/d/n", "v3\n");
  const std::string stored = emulator->read_file("/d/n").value();

  gate->open();
  ASSERT_TRUE(refresh.get());
  EXPECT_EQ(cached_size(ino), stored.size());
  auto fresh = read_fresh("/d/n");
  EXPECT_EQ(fresh ? *fresh : "<errno " + std::to_string(fresh.error()) + ">", stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFileListing,
                         ::testing::Values(NewFileCase{"listing_of_the_empty_object", false},
                                           NewFileCase{"listing_of_another_clients_version", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The store's object is shorter than the cached size (another client's version that no event
// announced): the download finds the body short. The access that finds it may fail, and the
// next one lists the file afresh and reads the store's bytes.
struct ShortBodyCase {
  const char* name;
  std::string remote;  // what the store holds instead of the 14 cached bytes
  bool passthrough;    // the body is fetched by the open itself, else by the read
  friend void PrintTo(const ShortBodyCase& c, std::ostream* os) { *os << c.name; }
};

class ShorterRemoteBody : public AppendRace, public ::testing::WithParamInterface<ShortBodyCase> {};

TEST_P(ShorterRemoteBody, ExpiresTheCachedSize) {
  const ShortBodyCase& c = GetParam();
  emulator->add_file("/d/log", "line 0\nline 1\n");
  const Ino ino = resolve("/d/log");
  ASSERT_EQ(cached_size(ino), 14u);
  emulator->add_file("/d/log", c.remote);
  state->passthrough.store(c.passthrough);

  auto first = read_fresh("/d/log");
  if (!first) {
    EXPECT_EQ(first.error(), EIO);
  }
  auto second = read_fresh("/d/log");
  EXPECT_EQ(second ? *second : "<errno " + std::to_string(second.error()) + ">", c.remote);
  EXPECT_EQ(cached_size(ino), c.remote.size());
  EXPECT_EQ(emulator->read_file("/d/log"), c.remote);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShorterRemoteBody,
                         ::testing::Values(ShortBodyCase{"read_of_a_shorter_body", "v3\n", false},
                                           ShortBodyCase{"read_of_an_empty_body", "", false},
                                           ShortBodyCase{"passthrough_open_of_a_shorter_body", "v3\n", true},
                                           ShortBodyCase{"passthrough_open_of_an_empty_body", "", true}),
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
                      kOverOneRange, "tail\n"},
        // Another client wrote a shorter version: the local writes go on top of what the store
        // holds now, and the file ends where either ends.
        StaleSizeCase{"append_after_remote_shrank", Body::bytes("line 0\nline 1\n"), Body::bytes("v3\n"), 14,
                      "line 2\n"},
        StaleSizeCase{"append_at_the_end_of_a_shrunk_body", Body::bytes("line 0\nline 1\n"), Body::bytes("v3\n"), 3,
                      "line 2\n"},
        StaleSizeCase{"overwrite_inside_a_shrunk_body", Body::bytes("line 0\nline 1\n"), Body::bytes("v3\nabc"), 0,
                      "V"},
        StaleSizeCase{"append_after_remote_emptied", Body::bytes("line 0\nline 1\n"), Body::bytes(""), 14,
                      "line 2\n"},
        StaleSizeCase{"append_after_shrinking_below_one_range", Body::generated(kOverOneRange, 3),
                      Body::generated(100, 4), kOverOneRange, "tail\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The session's backing file holds the head of the version it was opened on, which a download
// brought before it failed. Another client then writes a shorter version, and the local append
// lands past its end. Between the store's new end and the append the file holds zeros, as when
// nothing was fetched before: never bytes of the version that the other client replaced.
TEST_F(AppendRace, BytesOfTheReplacedVersionStayOutOfTheGapBeforeAnAppendPastAShorterBody) {
  constexpr std::uint64_t kAtOpen = 1 << 20;
  constexpr std::uint64_t kBroughtBeforeTheCut = kAtOpen / 2;
  emulator->add_generated_file("/d/log", kAtOpen, 5);
  const std::uint64_t fh = open_ok("/d/log", kAppend | kOpenReadWrite);
  emulator->fault_nth(RouteKind::blob_get, 1,
                      emulator::Fault::blob(emulator::BodyShape::cut_after, kBroughtBeforeTheCut));
  for (std::uint64_t attempt = 2; attempt <= 3; ++attempt) {
    emulator->fault_nth(RouteKind::blob_get, attempt, Fault::status(500));
  }
  EXPECT_EQ(read_at(fh, 0, 4).value(), emulator::generated_bytes(5, 0, 4));
  auto tail = read_at(fh, kAtOpen - 4, 4);
  ASSERT_FALSE(tail) << "the body's download was to fail after its first half";
  EXPECT_EQ(tail.error(), EIO);
  emulator->add_file("/d/log", "v3\n");

  ASSERT_EQ(write_at(fh, kAtOpen, "line 2\n").value(), 7u);
  ASSERT_EQ(release_errno(fh), 0);

  const std::string expected = "v3\n" + std::string(kAtOpen - 3, '\0') + "line 2\n";
  const auto stored = emulator->read_file("/d/log");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == expected) << "the upload carried bytes of the replaced version";
  const std::uint64_t fresh = open_ok("/d/log", 0);
  EXPECT_EQ(read_at(fresh, 0, 64).value(), expected.substr(0, 64));
  EXPECT_EQ(read_at(fresh, kAtOpen - 57, 64).value(), expected.substr(kAtOpen - 57));
  EXPECT_EQ(release_errno(fresh), 0);
}

// Listings requested before a local namespace change, applied after it: the change stands.
// Tree: /d holding /d/a ("aaa"), /d/b ("bbb"), /d/f ("fff") and the empty directory /d/e.
class LateListingOfAChange : public HeldListings {
 protected:
  void SetUp() override {
    HeldListings::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/a", "aaa");
    emulator->add_file("/d/b", "bbb");
    emulator->add_file("/d/f", "fff");
    emulator->add_dir("/d/e");
  }
  Ino d() { return resolve("/d"); }
  static Errno errno_of(const Expected<void, Errno>& r) { return r ? 0 : r.error(); }
  static Errno errno_of(const Expected<NodeAttr, Errno>& r) { return r ? 0 : r.error(); }

 public:  // the case table below drives the fixture from outside
  // The changes, each in /d.
  Errno mkdir_in_d(std::string name) { return errno_of(run(mknod(*state, d(), std::move(name), 0040755))); }
  Errno create_in_d(std::string name) { return errno_of(run(mknod(*state, d(), std::move(name), 0100644))); }
  Errno rmdir_in_d(std::string name) { return errno_of(run(rmdir(*state, d(), std::move(name)))); }
  Errno unlink_in_d(std::string name) { return errno_of(run(unlink(*state, d(), std::move(name)))); }
  Errno rename_in_d(std::string from, std::string to) {
    return errno_of(run(rename(*state, d(), std::move(from), d(), std::move(to))));
  }
  // Creates /d/<name> and leaves `bytes` in it through an open, a write and a close.
  Errno write_new_file(const std::string& name, std::string_view bytes) {
    if (Errno e = create_in_d(name)) return e;
    return overwrite("/d/" + name, bytes);
  }
  Errno overwrite(const std::string& path, std::string_view bytes) {
    const std::uint64_t fh = open_ok(path, kOpenWriteOnly);
    if (auto written = write_at(fh, 0, bytes); !written) return written.error();
    return release_errno(fh);
  }
  // A listing of /d fetched now, as `ls` would make after the change.
  Errno list_d() { return names_in("/d").empty() ? EIO : 0; }
  // Another client removes `path`, and a listing of /d shows it before the held one arrives.
  Errno removed_remotely_and_listed(const std::string& path) {
    if (!emulator->remove(path)) return EIO;
    return errno_of(run(refresh_and_then(*state, "/d", [](const NodeTable&, Ino) { return Expected<void, Errno>{}; })));
  }
  // Another client changes the store through `edit`, and the change subscription announces the
  // nodes at `announced` (as they were before the edit): the consumer refreshes the cached paths
  // that show them before the held listing arrives.
  Errno changed_remotely(const std::function<void(emulator::Tree&)>& edit, const std::vector<std::string>& announced) {
    std::vector<std::string> row_ids;
    for (const auto& path : announced) {
      auto node = emulator->find(path);
      if (!node) return EIO;
      row_ids.push_back(std::to_string(node->id));
    }
    emulator->with_tree(edit);
    run(refresh_changed_nodes(*state, row_ids));
    return 0;
  }
  // What the end of a subscription session does to the cache.
  Errno slots_dropped() {
    run(clear_inode_slots(*state));
    return 0;
  }

 protected:
  // What a lookup of `name` in `dir` answers: its kind, or the errno.
  Expected<FileKind, Errno> looked_up(const std::string& dir, const std::string& name) {
    auto attr = run(lookup_node(*state, resolve(dir), name));
    if (!attr) return unexpected(attr.error());
    return attr->kind;
  }
  std::vector<std::string> names_in(const std::string& dir) {
    const Ino ino = resolve(dir);
    std::vector<std::string> names;
    auto fh = run(opendir(*state, ino));
    EXPECT_TRUE(fh) << dir;
    if (!fh) return names;
    auto listed = run(readdir_into(*state, ino, *fh, 0));
    EXPECT_TRUE(listed) << dir;
    if (listed) {
      for (const auto& entry : listed->entries) names.push_back(entry.name);
    }
    run(releasedir(*state, *fh));
    return names;
  }
  // What a getattr of the inode that `path` had answers, as a stat through a cached inode does.
  Errno getattr_errno(const std::string& path) {
    std::optional<Ino> ino;
    if (auto table = state->table.try_read()) ino = (*table)->paths.ino_of(path);
    if (!ino) return ENOENT;
    auto attr = run(get_node(*state, *ino));
    return attr ? 0 : attr.error();
  }
  std::string read_fresh(const std::string& path) {
    const std::uint64_t fh = open_ok(path, 0);
    auto bytes = read_at(fh, 0, 1 << 16);
    EXPECT_EQ(release_errno(fh), 0);
    return bytes ? *bytes : "<read failed: " + std::to_string(bytes.error()) + ">";
  }
};

struct ChangeCase {
  const char* name;
  const char* held;  // the path whose listing is requested before the change
  std::function<Errno(LateListingOfAChange&)> change;
  std::vector<const char*> gone;                                       // names in /d
  std::vector<std::pair<const char*, std::optional<std::string>>> present;  // name in /d, bytes or a directory
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class LateListingAfter : public LateListingOfAChange, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LateListingAfter, DoesNotUndoTheChange) {
  const ChangeCase& c = GetParam();
  ASSERT_EQ(names_in("/d"), (std::vector<std::string>{".", "..", "a", "b", "e", "f"}));
  auto [gate, refresh] = hold_listing(c.held);
  ASSERT_EQ(c.change(*this), 0);
  gate->open();
  ASSERT_TRUE(refresh.get());

  // Checked twice: as the late listing left the cache, and after a fresh listing of /d.
  for (const char* when : {"after the late listing", "after a fresh listing"}) {
    SCOPED_TRACE(when);
    const auto names = names_in("/d");
    for (const char* name : c.gone) {
      auto kind = looked_up("/d", name);
      EXPECT_EQ(kind ? 0 : kind.error(), ENOENT) << name;
      EXPECT_EQ(getattr_errno(std::string("/d/") + name), ENOENT) << name;
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
      EXPECT_FALSE(emulator->find(std::string("/d/") + name)) << name;
    }
    for (const auto& [name, bytes] : c.present) {
      const std::string path = std::string("/d/") + name;
      auto kind = looked_up("/d", name);
      ASSERT_TRUE(kind) << name << ": " << kind.error();
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
      if (bytes) {
        EXPECT_EQ(*kind, FileKind::RegularFile) << name;
        EXPECT_EQ(emulator->read_file(path), *bytes) << name;
        EXPECT_EQ(read_fresh(path), *bytes) << name;
        auto attr = run(lookup_node(*state, d(), name));
        EXPECT_EQ(attr ? attr->size : 0, bytes->size()) << name;
      } else {
        EXPECT_EQ(*kind, FileKind::Directory) << name;
      }
    }
    ASSERT_TRUE(run(refresh_and_then(*state, "/d", [](const NodeTable&, Ino) { return Expected<void, Errno>{}; })));
  }
}

// The changes of a single name, listed through the parent or (as a refresh from the change
// subscription does) through the name itself.
INSTANTIATE_TEST_SUITE_P(
    NamespaceChanges, LateListingAfter,
    ::testing::Values(
        ChangeCase{"mkdir", "/d", [](auto& t) { return t.mkdir_in_d("m"); }, {}, {{"m", std::nullopt}}},
        ChangeCase{"rmdir", "/d", [](auto& t) { return t.rmdir_in_d("e"); }, {"e"}, {}},
        ChangeCase{"unlink", "/d", [](auto& t) { return t.unlink_in_d("a"); }, {"a"}, {{"b", "bbb"}}},
        ChangeCase{"unlink_listed_by_its_own_path", "/d/a",
                   [](auto& t) {
                     if (Errno e = t.unlink_in_d("a")) return e;
                     return t.list_d();
                   },
                   {"a"}, {}},
        ChangeCase{"create", "/d", [](auto& t) { return t.create_in_d("g"); }, {}, {{"g", ""}}},
        ChangeCase{"rename", "/d", [](auto& t) { return t.rename_in_d("a", "c"); }, {"a"}, {{"c", "aaa"}}},
        ChangeCase{"rename_listed_by_its_own_path", "/d/a",
                   [](auto& t) {
                     if (Errno e = t.rename_in_d("a", "c")) return e;
                     return t.list_d();
                   },
                   {"a"}, {{"c", "aaa"}}},
        ChangeCase{"rename_onto_a_listed_file", "/d", [](auto& t) { return t.rename_in_d("a", "b"); }, {"a"},
                   {{"b", "aaa"}}},
        ChangeCase{"unlink_and_create_again", "/d",
                   [](auto& t) {
                     if (Errno e = t.unlink_in_d("f")) return e;
                     return t.write_new_file("f", "new f");
                   },
                   {}, {{"f", "new f"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file written while a listing from before it was on its way, then removed or moved: the
// upload's renewal of its slot must not bring it back.
INSTANTIATE_TEST_SUITE_P(
    WrittenFiles, LateListingAfter,
    ::testing::Values(
        ChangeCase{"written_then_unlinked", "/d",
                   [](auto& t) {
                     if (Errno e = t.write_new_file("w", "written")) return e;
                     return t.unlink_in_d("w");
                   },
                   {"w"}, {}},
        ChangeCase{"written_then_renamed", "/d",
                   [](auto& t) {
                     if (Errno e = t.write_new_file("w", "written")) return e;
                     return t.rename_in_d("w", "v");
                   },
                   {"w"}, {{"v", "written"}}},
        // The upload's renewal, once a newer listing has shown it, no longer shapes an older
        // one: the file that another client removed meanwhile stays gone.
        ChangeCase{"rewritten_then_removed_remotely", "/d",
                   [](auto& t) {
                     if (Errno e = t.overwrite("/d/f", "FFF")) return e;
                     return t.removed_remotely_and_listed("/d/f");
                   },
                   {"f"}, {{"a", "aaa"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another client's changes, announced by the store while a listing requested before them was on
// its way: the refresh of the announced node lands first, and the late listing must not bring the
// older view back.
INSTANTIATE_TEST_SUITE_P(
    RemoteChanges, LateListingAfter,
    ::testing::Values(
        // The store announces a removal as a change of the parent directory.
        ChangeCase{"removed_remotely", "/d",
                   [](auto& t) {
                     return t.changed_remotely([](emulator::Tree& tree) { tree.unlink("/d/a"); }, {"/d"});
                   },
                   {"a"}, {{"b", "bbb"}}},
        ChangeCase{"removed_remotely_listed_by_its_own_path", "/d/a",
                   [](auto& t) {
                     return t.changed_remotely([](emulator::Tree& tree) { tree.unlink("/d/a"); }, {"/d"});
                   },
                   {"a"}, {{"b", "bbb"}}},
        ChangeCase{"rewritten_remotely", "/d",
                   [](auto& t) {
                     return t.changed_remotely([](emulator::Tree& tree) { tree.add_file("/d/a", "a newer body"); },
                                               {"/d/a"});
                   },
                   {}, {{"a", "a newer body"}}},
        ChangeCase{"moved_remotely", "/d",
                   [](auto& t) {
                     return t.changed_remotely([](emulator::Tree& tree) { tree.rename("/d/a", "/d/c"); },
                                               {"/d", "/d/a"});
                   },
                   {"a"}, {{"c", "aaa"}}},
        // A removal while the subscription was down is never announced; the cache drops every
        // slot at the reconnection instead, and lists afresh whatever it needs next.
        ChangeCase{"removed_while_the_subscription_was_down", "/d",
                   [](auto& t) {
                     if (Errno e = t.changed_remotely([](emulator::Tree& tree) { tree.unlink("/d/a"); }, {})) return e;
                     return t.slots_dropped();
                   },
                   {"a"}, {{"b", "bbb"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another client keeps rewriting a file in /d, and each announced change lists the file before
// a listing of /d that was requested earlier arrives. That listing is fetched again a few times,
// but it does land: a busy directory never keeps its listing from ending.
TEST_F(LateListingOfAChange, AListingThatNewerOnesKeepOvertakingStillLands) {
  ASSERT_EQ(names_in("/d"), (std::vector<std::string>{".", "..", "a", "b", "e", "f"}));
  auto [gate, refresh] = hold_listing("/d");
  std::vector<std::shared_ptr<Gate>> gates{gate};
  for (int round = 0; round < 8 && !finished(refresh); ++round) {
    const std::string body = "round " + std::to_string(round);
    ASSERT_EQ(changed_remotely([&body](emulator::Tree& tree) { tree.add_file("/d/a", body); }, {"/d/a"}), 0);
    auto next = std::make_shared<Gate>();
    emulator->push_fault(RouteKind::get_subtree, Fault::stall(next));
    gates.back()->open();
    gates.push_back(next);
    // Fetched again (and held at the next gate), or landed.
    ASSERT_TRUE(vorn::testing::eventually([&] { return finished(refresh) || next->arrived() > 0; }));
  }
  const bool landed = finished(refresh);
  for (const auto& g : gates) g->open();
  emulator->clear_faults();
  ASSERT_TRUE(refresh.get());
  EXPECT_TRUE(landed) << "fetched again " << gates.size() - 1 << " times";
  EXPECT_LT(gates.size(), 8u);
}

// A listing of a directory above a file drops the file's slot. An open that found the slot just
// before, and then waits for the write lock to register its handle, looks the file up again
// instead of failing.
TEST_F(LateListingOfAChange, OpenWhoseSlotIsDroppedBeforeItRegistersSucceeds) {
  emulator->add_dir("/d/sub");
  emulator->add_file("/d/sub/x", "xx");
  const Ino sub = resolve("/d/sub");
  const Ino file = resolve("/d/sub/x");
  ASSERT_NE(file, 0u);

  auto held = state->table.try_read();
  ASSERT_TRUE(held);
  auto opening = start(open(*state, file, 0));
  // Readers queue behind a waiting writer: once none gets in, the open has passed its slot
  // check and waits for the write lock.
  while (state->table.try_read()) std::this_thread::yield();
  // What applying a listing of /d does to /d/sub's subtree. The test's guard is the only one
  // held and the open only waits, so nothing else touches the table meanwhile.
  ASSERT_TRUE(invalidate_subtree(const_cast<NodeTable&>(**held), sub, false));
  held.reset();

  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_at(opened->fh, 0, 10).value(), "xx");
  EXPECT_EQ(release_errno(opened->fh), 0);
}

}  // namespace
}  // namespace vorn::fs::testing
