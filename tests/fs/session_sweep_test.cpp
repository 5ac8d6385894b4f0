// Entries of the session map whose sessions are gone are swept out as the map fills. A sweep
// must never drop the entry of a session that something still uses (an open handle, an upload
// in flight after its handle closed, a read whose download is running), or the next open of
// that file would get a second session beside it; and a file whose entry was swept opens afresh
// with its latest bytes.
#include <string>

#include "fs/operations.hpp"
#include "fs/session_fixture.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;

constexpr std::string_view kBody = "hello, remote world";
// Files opened and closed only to leave dead entries behind; more than any sweep needs.
constexpr int kChurnFiles = 400;

class SessionSweep : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/f", std::string(kBody));
    emulator->add_dir("/churn");
    for (int i = 0; i < kChurnFiles; ++i) emulator->add_file("/churn/c" + std::to_string(i), "c");
  }

  SessionKey key_of_file(std::string_view path) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    const Ino ino = *(*table)->paths.ino_of(path);
    const auto* file = std::get_if<File>((*table)->slots.find(ino));
    EXPECT_NE(file, nullptr) << path;
    return file ? SessionKey{std::string(path), file->info.node_id(), file->info.version()} : SessionKey{};
  }
  bool filed(const SessionKey& key) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return (*table)->sessions.contains(key);
  }

  // Opens and closes files never opened before, each leaving a dead entry, until the entry of
  // `dead` (a session that is gone) has been swept: a sweep ran after everything before it.
  void churn_until_swept(const SessionKey& dead) {
    ASSERT_TRUE(filed(dead)) << "the dead entry to watch is not there to begin with";
    while (filed(dead)) {
      ASSERT_LT(churned_, kChurnFiles) << "no sweep ran";
      const std::uint64_t fh = open_ok("/churn/c" + std::to_string(churned_++), 0);
      ASSERT_EQ(release_errno(fh), 0);
    }
  }
  // A dead entry made first, so that `churn_until_swept` can tell when a sweep has run.
  SessionKey dead_entry() {
    const std::string path = "/churn/c" + std::to_string(churned_++);
    const std::uint64_t fh = open_ok(path, 0);
    EXPECT_EQ(release_errno(fh), 0);
    return key_of_file(path);
  }

 private:
  int churned_ = 0;
};

TEST_F(SessionSweep, ASessionWithAnOpenHandleIsKeptAndSharedByTheNextOpen) {
  const SessionKey watched = dead_entry();
  const std::uint64_t writer = open_ok("/d/f");
  ASSERT_EQ(write_at(writer, 0, "HELLO").value(), 5u);
  churn_until_swept(watched);

  const std::uint64_t reader = open_ok("/d/f", 0);
  EXPECT_EQ(session_of(reader).get(), session_of(writer).get());
  EXPECT_EQ(read_at(reader, 0, 64).value(), "HELLO, remote world") << "the unflushed write is seen";
  EXPECT_EQ(release_errno(reader), 0);
  EXPECT_EQ(release_errno(writer), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote world");
  EXPECT_EQ(count(RouteKind::start_upload), 1u);
}

TEST_F(SessionSweep, ASessionUploadingAfterItsLastCloseIsKeptAndSharedByTheNextOpen) {
  const SessionKey watched = dead_entry();
  const std::uint64_t writer = open_ok("/d/f");
  ASSERT_EQ(write_at(writer, 0, "HELLO").value(), 5u);
  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::part_put, Fault::stall(gate));
  // The handle leaves the table at once; only the release's upload holds the session now.
  auto released = start(release(*state, 0, writer, 0));
  ASSERT_TRUE(gate->wait_arrived(1));
  std::weak_ptr<SessionLock> uploading;
  {
    auto table = state->table.try_read();
    ASSERT_TRUE(table);
    ASSERT_FALSE((*table)->file_handles.contains(writer));
    uploading = find_session(**table, key_of_file("/d/f"));
  }
  churn_until_swept(watched);

  auto reopened = start(open(*state, resolve("/d/f"), 0));
  gate->open();
  ASSERT_TRUE(released.get());
  auto reader = reopened.get();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->session.get(), uploading.lock().get()) << "the open made a second session beside the upload";
  const auto downloads = count(RouteKind::blob_get);
  EXPECT_EQ(read_at(reader->fh, 0, 64).value(), "HELLO, remote world");
  EXPECT_EQ(count(RouteKind::blob_get), downloads) << "the shared session holds the bytes";
  EXPECT_EQ(release_errno(reader->fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote world");
  EXPECT_EQ(count(RouteKind::start_upload), 1u);
}

TEST_F(SessionSweep, ASessionWhoseReadIsDownloadingIsKeptAndSharedByTheNextOpen) {
  const SessionKey watched = dead_entry();
  const std::uint64_t first = open_ok("/d/f", 0);
  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::blob_get, Fault::stall(gate));
  auto counted = run(lookup_open_handle(*state, first));
  ASSERT_TRUE(counted);
  auto reading = start(read(*state, 0, *counted, 0, 64));
  ASSERT_TRUE(gate->wait_arrived(1));
  // Closed while its read runs: the handle leaves the table, the read still holds the session.
  auto released = start(release(*state, 0, first, 0));
  while (handle_listed(first)) std::this_thread::yield();
  churn_until_swept(watched);

  const std::uint64_t second = open_ok("/d/f", 0);
  EXPECT_EQ(session_of(second).get(), counted->session.get());
  gate->open();
  const auto bytes = reading.get();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kBody);
  counted->guard.reset();
  ASSERT_TRUE(released.get());
  EXPECT_EQ(read_at(second, 0, 64).value(), kBody);
  EXPECT_EQ(count(RouteKind::blob_get), 1u) << "one download fills the one session";
  EXPECT_EQ(release_errno(second), 0);
}

TEST_F(SessionSweep, AFileWhoseEntryWasSweptOpensAfreshWithItsLatestBytes) {
  const std::uint64_t writer = open_ok("/d/f");
  ASSERT_EQ(write_at(writer, 0, "HELLO").value(), 5u);
  std::weak_ptr<SessionLock> gone = session_of(writer);
  ASSERT_EQ(release_errno(writer), 0);
  ASSERT_TRUE(gone.expired());
  const SessionKey uploaded = key_of_file("/d/f");
  ASSERT_EQ(uploaded.version, version_of("/d/f")) << "the slot took the uploaded version";
  churn_until_swept(uploaded);

  const std::uint64_t appender = open_ok("/d/f");
  EXPECT_TRUE(filed(uploaded));
  const std::uint64_t sharer = open_ok("/d/f", 0);
  EXPECT_EQ(session_of(sharer).get(), session_of(appender).get());
  EXPECT_EQ(release_errno(sharer), 0);
  const SessionView fresh = view(session_of(appender));
  EXPECT_FALSE(fresh.has_backing);
  EXPECT_EQ(fresh.version, uploaded.version);
  ASSERT_EQ(write_at(appender, static_cast<std::int64_t>(kBody.size()), "!").value(), 1u);
  EXPECT_EQ(read_at(appender, 0, 64).value(), "HELLO, remote world!");
  ASSERT_EQ(release_errno(appender), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote world!");

  const std::uint64_t reader = open_ok("/d/f", 0);
  EXPECT_EQ(read_at(reader, 0, 64).value(), "HELLO, remote world!");
  EXPECT_EQ(release_errno(reader), 0);
}

}  // namespace
}  // namespace vorn::fs::testing
