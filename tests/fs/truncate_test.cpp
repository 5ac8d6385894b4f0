// Setting file lengths, and open files following renames and unlinks, against the emulator.
#include <cerrno>
#include <functional>

#include "fs/namespace.hpp"
#include "fs/operations.hpp"
#include "fs/session_fixture.hpp"
#include "fs/truncate.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::RouteKind;
using tracing::CaptureSink;

constexpr std::string_view kBody = "0123456789abcdef";

class Truncation : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/f", std::string(kBody));
  }
};

TEST_F(Truncation, SetsTheLengthUploadsAndAnswersWithTheServicesAttributes) {
  struct Case {
    const char* name;
    bool through_handle;
    std::uint64_t size;
    std::string expected;
  };
  const Case cases[] = {
      {"handle, to zero", true, 0, ""},
      {"handle, shorter", true, 5, "01234"},
      {"handle, longer", true, 20, std::string(kBody) + std::string(4, '\0')},
      {"no handle, to zero", false, 0, ""},
      {"no handle, shorter", false, 5, "01234"},
      {"no handle, longer", false, 20, std::string(kBody) + std::string(4, '\0')},
  };
  // One file per case, all there before the first listing of their directory.
  for (std::size_t i = 0; i < std::size(cases); ++i) emulator->add_file("/d/t" + std::to_string(i), std::string(kBody));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/d/t" + std::to_string(index++);
    const Ino ino = resolve(path);
    // Another handle on the file sees the new length at once, whichever way it was set.
    const std::uint64_t other = open_ok(path, 0);
    const std::optional<std::uint64_t> fh =
        c.through_handle ? std::optional<std::uint64_t>(open_ok(path)) : std::nullopt;
    const auto downloads = count(RouteKind::blob_get);
    const auto uploads = count(RouteKind::start_upload);
    emulator->clear_requests();

    auto attr = run(truncate(*state, ino, c.size, fh));
    ASSERT_TRUE(attr) << attr.error();
    EXPECT_EQ(attr->size, c.size);
    EXPECT_EQ(attr->ino, ino);
    EXPECT_EQ(emulator->read_file(path), c.expected);
    EXPECT_GT(count(RouteKind::blob_get), downloads) << "the whole body is fetched first, whatever the size";
    EXPECT_EQ(count(RouteKind::start_upload), uploads + 1);
    const auto listings = emulator->requests(RouteKind::get_subtree);
    ASSERT_FALSE(listings.empty()) << "the node is read back after the upload";
    EXPECT_NE(listings.back().body.find(emulator->remote_uri(path)), std::string::npos);

    EXPECT_EQ(run(get_node_for_handle(*state, ino, other))->size, c.size);
    EXPECT_EQ(read_at(other, 0, 64).value(), c.expected);
    const SessionView after = view(session_of(other));
    EXPECT_FALSE(after.dirty);
    EXPECT_EQ(after.version, version_of(path));
    EXPECT_EQ(filed_under(SessionKey{path, emulator->find(path)->id, version_of(path)}), session_of(other));

    if (fh) {
      EXPECT_EQ(release_errno(*fh), 0);
    }
    EXPECT_EQ(release_errno(other), 0);
    auto table = state->table.try_read();
    EXPECT_TRUE((*table)->file_handles.empty()) << "the internal handle is released too";
  }
}

TEST_F(Truncation, WithoutAHandleItOpensTruncatesInANestedSpanAndReleases) {
  const Ino ino = resolve("/d/f");
  const std::uint64_t before = open_ok("/d/f", 0);
  auto capture = CaptureSink::install();
  ASSERT_TRUE(run(truncate(*state, ino, 3, std::nullopt)));
  const std::uint64_t after = open_ok("/d/f", 0);
  EXPECT_EQ(after, before + 2) << "the truncation used one handle number";

  const auto spans = capture->spans_named("fs:truncate");
  ASSERT_EQ(spans.size(), 2u);
  const auto& inner = spans[0];
  const auto& outer = spans[1];
  EXPECT_TRUE(CaptureSink::is_child(inner, outer));
  EXPECT_EQ(*tracing::find_field(outer, "fh"), tracing::FieldValue(std::string("None")));
  EXPECT_EQ(*tracing::find_field(inner, "fh"), tracing::FieldValue("Some(" + std::to_string(before + 1) + ")"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*tracing::find_field(outer, "size")));
}

// Another client wrote a shorter version after the open took the file's size: the truncation
// cuts the body the store holds now, and so does every later one through the same handle.
TEST_F(Truncation, ThroughAHandleWhoseRemoteBodyShrankCutsTheStoresBody) {
  const Ino ino = resolve("/d/f");
  const std::uint64_t fh = open_ok("/d/f");
  emulator->add_file("/d/f", "ABCDEFG");

  auto attr = run(truncate(*state, ino, 5, fh));
  ASSERT_TRUE(attr) << attr.error();
  EXPECT_EQ(attr->size, 5u);
  EXPECT_EQ(emulator->read_file("/d/f"), "ABCDE");
  attr = run(truncate(*state, ino, 3, fh));
  ASSERT_TRUE(attr) << attr.error();
  EXPECT_EQ(emulator->read_file("/d/f"), "ABC");
  EXPECT_EQ(read_at(fh, 0, 64).value(), "ABC");
  EXPECT_EQ(release_errno(fh), 0);
}

TEST_F(Truncation, RefusesInOrderBeforeAnyUpload) {
  emulator->add_file("/d/gone", "x");
  const Ino gone = resolve("/d/gone");
  emulator->remove("/d/gone");
  {
    auto table = state->table.try_write();
    ASSERT_TRUE(table);
    ASSERT_TRUE(invalidate_subtree(**table, gone, false));
  }
  const Ino file = resolve("/d/f");
  const Ino dir = resolve("/d");
  const std::uint64_t open_fh = open_ok("/d/f");

  struct Case {
    const char* name;
    bool read_only;
    Ino ino;
    std::uint64_t size;
    std::optional<std::uint64_t> fh;
    Errno expected;
    bool downloads;
  };
  const Case cases[] = {
      {"read-only mount, even without a path", true, 9999, 1, std::nullopt, EPERM, false},
      {"read-only mount, open handle", true, file, 1, open_fh, EPERM, false},
      {"a directory", false, dir, 1, std::nullopt, EISDIR, false},
      {"gone remotely", false, gone, 1, std::nullopt, ENOENT, false},
      {"no slot and no path", false, 9999, 1, std::nullopt, EIO, false},
      {"a handle never opened", false, file, 1, open_fh + 1000, EBADF, false},
      {"a size past 2^63 - 1", false, file, std::uint64_t{1} << 63, open_fh, EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = c.read_only ? make_fs_state(services(), true) : state;
    emulator->clear_requests();
    auto attr = run(truncate(*target, c.ino, c.size, c.fh));
    ASSERT_FALSE(attr);
    EXPECT_EQ(attr.error(), c.expected);
    EXPECT_EQ(count(RouteKind::start_upload), 0u);
    EXPECT_EQ(count(RouteKind::blob_get) > 0, c.downloads);
    if (c.read_only) {
      EXPECT_TRUE(emulator->requests().empty()) << "refused before any traffic";
    }
  }
  EXPECT_EQ(emulator->read_file("/d/f"), kBody);
}

class OpenFilesFollowTheNamespace : public Truncation {};

TEST_F(OpenFilesFollowTheNamespace, WriteRenameCloseUploadsUnderTheNewName) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "NEW"));
  ASSERT_TRUE(run(rename(*state, resolve("/d"), "f", kRootIno, "moved")));
  EXPECT_EQ(view(session_of(fh)).path, "/moved");
  EXPECT_EQ(release_errno(fh), 0);

  EXPECT_EQ(emulator->read_file("/moved"), "NEW3456789abcdef");
  EXPECT_FALSE(emulator->find("/d/f")) << "the old name stays absent";
  EXPECT_EQ(run(lookup_node(*state, resolve("/d"), "f")).error(), ENOENT);
}

TEST_F(OpenFilesFollowTheNamespace, AnOpenFileMovesWithItsDirectory) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "X"));
  ASSERT_TRUE(run(rename(*state, kRootIno, "d", kRootIno, "e")));
  EXPECT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/e/f"), "X123456789abcdef");
  EXPECT_EQ(release_errno(fh), 0);
}

TEST_F(OpenFilesFollowTheNamespace, WriteUnlinkCloseUploadsNothing) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "LOST"));
  ASSERT_TRUE(run(unlink(*state, resolve("/d"), "f")));
  EXPECT_EQ(read_at(fh, 0, 4).value(), "LOST") << "the open file keeps its bytes until closed";
  EXPECT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), 0u);
  EXPECT_FALSE(emulator->find("/d/f"));
}

// A file removed while open, whose body a read was still fetching: the sync that finds nothing to
// upload leaves the bytes written through the handle in place, so the rest of the old body that
// arrives afterwards does not overwrite them.
TEST_F(OpenFilesFollowTheNamespace, AnUnlinkedFilesWritesOutliveItsSyncAndTheArrivingBody) {
  const std::uint64_t fh = open_ok("/d/f");
  auto gate = std::make_shared<emulator::Gate>();
  emulator::Fault held = emulator::Fault::stall(gate);
  held.hold_before_body = true;
  emulator->push_fault(RouteKind::blob_get, held);
  auto counted = run(lookup_open_handle(*state, fh));
  ASSERT_TRUE(counted);
  auto reading = start(read(*state, 0, *counted, 10, 4));
  ASSERT_TRUE(gate->wait_arrived(1));

  ASSERT_EQ(write_at(fh, 0, "LOCAL").value(), 5u);
  ASSERT_TRUE(run(unlink(*state, resolve("/d"), "f")));
  EXPECT_EQ(fsync_errno(fh), 0);
  gate->open();
  const auto head = reading.get();
  counted->guard.reset();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(std::string(head->begin(), head->end()), "abcd");
  ASSERT_TRUE(downloaded(session_of(fh)));

  EXPECT_EQ(read_at(fh, 0, 100).value(), "LOCAL56789abcdef");
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), 0u);
  EXPECT_FALSE(emulator->find("/d/f"));
}

// A close racing the removal of its file: the body that the close was fetching is gone with the
// file, and so is the need for it. The close succeeds and uploads nothing, as one that came
// after the removal does.
TEST_F(OpenFilesFollowTheNamespace, ACloseThatTheFilesRemovalOvertakesSucceedsWithoutUploading) {
  struct Case {
    const char* label;
    std::function<boost::asio::awaitable<Expected<void, Errno>>(std::uint64_t fh)> close;
  } cases[] = {
      {"flush", [this](std::uint64_t fh) { return fsync(*state, 0, fh, true); }},
      {"release", [this](std::uint64_t fh) { return release(*state, 0, fh, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->add_file("/d/f", std::string(kBody));
    const std::uint64_t fh = open_ok("/d/f");
    ASSERT_EQ(write_at(fh, 0, "X").value(), 1u);
    auto gate = std::make_shared<emulator::Gate>();
    emulator->push_fault(RouteKind::get_signed_url, emulator::Fault::stall(gate));
    auto closing = start(c.close(fh));
    ASSERT_TRUE(gate->wait_arrived(1));
    ASSERT_TRUE(run(unlink(*state, resolve("/d"), "f")));
    gate->open();
    const auto closed = closing.get();
    EXPECT_TRUE(closed) << closed.error();
    EXPECT_EQ(count(RouteKind::start_upload), 0u);
    EXPECT_FALSE(emulator->find("/d/f"));
    if (handle(fh)) {
      EXPECT_EQ(release_errno(fh), 0);
    }
  }
}

// The kernel asks for an open file's attributes by its inode alone (fstat once the cached ones
// have expired). A file our own unlink or rename took from its name is still open there: its
// inode has no path, but the open file answers for it until the last handle closes.
TEST_F(OpenFilesFollowTheNamespace, AnOpenFileTakenFromItsNameAnswersByItsInode) {
  struct Case {
    const char* label;
    std::function<boost::asio::awaitable<Expected<void, Errno>>()> take_away;
  } cases[] = {
      {"unlinked", [this] { return unlink(*state, resolve("/d"), "f"); }},
      {"renamed_away", [this] { return rename(*state, resolve("/d"), "f", kRootIno, "moved"); }},
      {"replaced_by_a_rename", [this] { return rename(*state, resolve("/d"), "t", resolve("/d"), "f"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->add_file("/d/f", std::string(kBody));
    emulator->add_file("/d/t", "the replacement");
    const Ino ino = resolve("/d/f");
    const std::uint64_t fh = open_ok("/d/f");
    ASSERT_EQ(write_at(fh, kBody.size(), "+more").value(), 5u);
    ASSERT_TRUE(run(c.take_away()));

    EXPECT_EQ(run(get_node(*state, ino)).error(), ENOENT);
    auto attr = run(get_open_node(*state, ino));
    ASSERT_TRUE(attr) << attr.error();
    EXPECT_EQ(attr->ino, ino);
    EXPECT_EQ(attr->kind, FileKind::RegularFile);
    EXPECT_EQ(attr->size, kBody.size() + 5);

    EXPECT_EQ(release_errno(fh), 0);
    EXPECT_EQ(run(get_open_node(*state, ino)).error(), ENOENT) << "gone with its last handle";
    emulator->remove("/moved");
    emulator->remove("/d/f");
  }
}

// A file replaced by a rename while open: a truncation through its old handle cuts only the
// handle's own bytes. The name now holds another file, which keeps its content and its own
// session, so a fresh open reads it and its writes reach the store.
TEST_F(OpenFilesFollowTheNamespace, TruncatingAReplacedFileLeavesTheFileNowAtItsName) {
  emulator->add_file("/d/t", "the replacement");
  const Ino ino = resolve("/d/f");
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_EQ(read_at(fh, 0, 100).value(), kBody);
  ASSERT_TRUE(downloaded(session_of(fh)));
  ASSERT_TRUE(run(rename(*state, resolve("/d"), "t", resolve("/d"), "f")));

  auto cut = run(truncate(*state, ino, 4, fh));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->size, 4u);
  EXPECT_EQ(read_at(fh, 0, 100).value(), "0123");
  EXPECT_EQ(count(RouteKind::start_upload), 0u);
  EXPECT_EQ(emulator->read_file("/d/f"), "the replacement");

  const std::uint64_t fresh = open_ok("/d/f");
  EXPECT_NE(session_of(fresh), session_of(fh));
  EXPECT_EQ(read_at(fresh, 0, 100).value(), "the replacement");
  ASSERT_EQ(write_at(fresh, 0, "THE").value(), 3u);
  EXPECT_EQ(release_errno(fresh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "THE replacement");
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "THE replacement");
}

}  // namespace
}  // namespace vorn::fs::testing
