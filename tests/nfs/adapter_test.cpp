// The NFS adapter over the filesystem core and the service emulator: the status of every
// operation, listings that refresh, and the read path's handles with their delayed release.
#include "nfs/nfs_adapter.hpp"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "emulator/generated_body.hpp"
#include "fs/session_fixture.hpp"
#include "manual_release_clock.hpp"
#include "support/eventually.hpp"
#include "tracing/capture.hpp"

namespace vorn::nfs {
namespace {

using emulator::RouteKind;
using nfs_server::FileType;
using nfs_server::NfsStatus;
using namespace std::chrono_literals;

const std::string kNotUtf8 = "bad\xff";

template <class T>
NfsStatus status_of(const nfs_server::NfsResult<T>& result) {
  return result ? NfsStatus::ok : result.error();
}

class NfsAdapterTest : public fs::testing::SessionTest {
 public:
  // Open to the tables of cases below.
  using SessionTest::count;
  using SessionTest::emulator;
  using SessionTest::run;
  using SessionTest::state;

 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_file("/docs/readme.txt", "hello world");
    emulator->add_dir("/docs/sub");
    emulator->add_file("/top.txt", "top");
    emulator->add_dir("/empty");
    use_state(state);
  }


 public:
  void use_state(std::shared_ptr<fs::FsState> s) {
    state = std::move(s);
    adapter = std::make_shared<NfsAdapter>(runtime.executor(), state, clock);
  }

  fs::Ino ino(std::string_view path) { return resolve(path); }

  nfs_server::NfsResult<nfs_server::ReadResult> read(fs::Ino file, std::uint64_t offset, std::uint32_t count) {
    return run(adapter->read(file, offset, count));
  }
  std::string read_text(fs::Ino file, std::uint64_t offset = 0, std::uint32_t count = 4096) {
    auto got = read(file, offset, count);
    EXPECT_TRUE(got) << static_cast<int>(got.error());
    return got ? std::string(got->data.begin(), got->data.end()) : std::string();
  }
  std::size_t open_handles() {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return table ? (*table)->file_handles.size() : 0;
  }
  std::vector<std::uint64_t> handle_numbers() {
    auto table = state->table.try_read();
    std::vector<std::uint64_t> out;
    for (const auto& [fh, h] : (*table)->file_handles) out.push_back(fh);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs every release that is due once the clock has moved on by `by`.
  std::size_t advance(std::chrono::milliseconds by) {
    auto due = clock->advance(by);
    for (auto& release : due) run(std::move(release));
    return due.size();
  }

  // A 4 MiB generated file (seed kBigSeed) whose body's first answer breaks after 1 MiB, and
  // whose retry waits at the gate returned.
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kBigSeed = 7;
  std::shared_ptr<emulator::Gate> add_big_file_whose_rest_is_held(const std::string& path) {
    emulator->add_generated_file(path, 4 * kMiB, kBigSeed);
    auto held = std::make_shared<emulator::Gate>();
    emulator->fault_nth(RouteKind::blob_get, 1, emulator::Fault::blob(emulator::BodyShape::cut_after, kMiB));
    emulator::Fault retry;
    retry.gate = held;
    emulator->fault_nth(RouteKind::blob_get, 2, std::move(retry));
    return held;
  }
  // The handle's releases once its reads have stopped: after two whole delays it is gone, and
  // nothing more is scheduled.
  void expect_released_after_two_idle_delays() {
    advance(std::chrono::seconds(300));
    advance(std::chrono::seconds(300));
    EXPECT_EQ(open_handles(), 0u);
    EXPECT_EQ(clock->pending(), 0u);
  }

  std::shared_ptr<testing::ManualReleaseClock> clock = std::make_shared<testing::ManualReleaseClock>();
  std::shared_ptr<NfsAdapter> adapter;
};

// ---- every operation's status ----

struct StatusCase {
  const char* name;
  bool read_only;
  std::function<NfsStatus(NfsAdapterTest&)> call;
  NfsStatus expected;
  // Requests of these kinds that the call must not have sent.
  std::vector<RouteKind> untouched = {};
};

class AdapterStatuses : public NfsAdapterTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AdapterStatuses, MapTheCoreToNfsStatuses) {
  const StatusCase& c = GetParam();
  use_state(fs::make_fs_state(services(), c.read_only));
  // Warm the cache so that a refusal shows in the counters as no request at all.
  ASSERT_NE(ino("/docs"), 0u);
  emulator->clear_requests();
  std::map<RouteKind, std::uint64_t> before;
  for (RouteKind kind : c.untouched) before[kind] = count(kind);
  EXPECT_EQ(c.call(*this), c.expected);
  for (RouteKind kind : c.untouched) EXPECT_EQ(count(kind), before[kind]) << emulator::route_kind_name(kind);
}

#define CALL(body) [](NfsAdapterTest & t) -> NfsStatus { body }

INSTANTIATE_TEST_SUITE_P(
    Operations, AdapterStatuses,
    ::testing::Values(
        StatusCase{"root_dir_is_one", true, CALL(return t.adapter->root_dir() == 1 ? NfsStatus::ok : NfsStatus::io;),
                   NfsStatus::ok},
        StatusCase{"lookup_found", true, CALL({
                     auto id = t.run(t.adapter->lookup(1, "docs"));
                     if (id && *id != t.ino("/docs")) return NfsStatus::serverfault;
                     return status_of(id);
                   }),
                   NfsStatus::ok},
        StatusCase{"lookup_missing_name", true, CALL(return status_of(t.run(t.adapter->lookup(1, "nope")));),
                   NfsStatus::noent},
        StatusCase{"lookup_name_removed_remotely", true, CALL({
                     t.emulator->remove("/docs/readme.txt");
                     t.run(fs::clear_inode_slots(*t.state));
                     return status_of(t.run(t.adapter->lookup(t.ino("/docs"), "readme.txt")));
                   }),
                   NfsStatus::noent},
        StatusCase{"lookup_dot", true, CALL(return status_of(t.run(t.adapter->lookup(t.ino("/docs"), ".")));),
                   NfsStatus::io},
        StatusCase{"lookup_dot_dot", true, CALL(return status_of(t.run(t.adapter->lookup(t.ino("/docs"), "..")));),
                   NfsStatus::io},
        StatusCase{"lookup_not_utf8", true, CALL(return status_of(t.run(t.adapter->lookup(1, kNotUtf8)));),
                   NfsStatus::io, {RouteKind::get_subtree}},
        StatusCase{"lookup_in_a_file", true,
                   CALL(return status_of(t.run(t.adapter->lookup(t.ino("/top.txt"), "x")));), NfsStatus::io},
        StatusCase{"getattr_root", true, CALL({
                     auto attr = t.run(t.adapter->getattr(1));
                     if (attr && (attr->fileid != 1 || attr->type != FileType::dir || attr->mode != 0775))
                       return NfsStatus::serverfault;
                     return status_of(attr);
                   }),
                   NfsStatus::ok},
        StatusCase{"getattr_unknown_inode", true, CALL(return status_of(t.run(t.adapter->getattr(9999)));),
                   NfsStatus::io},
        StatusCase{"read_a_directory", true, CALL(return status_of(t.read(t.ino("/docs"), 0, 10));), NfsStatus::io},
        StatusCase{"read_unknown_inode", true, CALL(return status_of(t.read(9999, 0, 10));), NfsStatus::io},
        StatusCase{"read_removed_file", true, CALL({
                     const fs::Ino file = t.ino("/top.txt");
                     t.emulator->remove("/top.txt");
                     t.run(fs::clear_inode_slots(*t.state));
                     return status_of(t.read(file, 0, 10));
                   }),
                   NfsStatus::io},
        StatusCase{"mkdir_read_only_before_the_name", true,
                   CALL(return status_of(t.run(t.adapter->mkdir(1, kNotUtf8)));), NfsStatus::acces,
                   {RouteKind::graphql}},
        StatusCase{"mkdir_read_only", true, CALL(return status_of(t.run(t.adapter->mkdir(1, "new")));),
                   NfsStatus::acces, {RouteKind::graphql}},
        StatusCase{"mkdir_not_utf8", false, CALL(return status_of(t.run(t.adapter->mkdir(1, kNotUtf8)));),
                   NfsStatus::inval, {RouteKind::graphql}},
        StatusCase{"mkdir_existing_name", false, CALL(return status_of(t.run(t.adapter->mkdir(1, "docs")));),
                   NfsStatus::io},
        StatusCase{"mkdir_made", false, CALL({
                     auto made = t.run(t.adapter->mkdir(1, "fresh"));
                     if (made && (!t.emulator->find("/fresh") || made->attr.type != FileType::dir ||
                                  made->attr.fileid != made->fileid || made->fileid != t.ino("/fresh")))
                       return NfsStatus::serverfault;
                     return status_of(made);
                   }),
                   NfsStatus::ok},
        StatusCase{"remove_not_utf8", false, CALL(return status_of(t.run(t.adapter->remove(1, kNotUtf8)));),
                   NfsStatus::inval, {RouteKind::graphql}},
        StatusCase{"remove_read_only", true, CALL({
                     auto removed = t.run(t.adapter->remove(1, "top.txt"));
                     if (!t.emulator->find("/top.txt")) return NfsStatus::serverfault;
                     return status_of(removed);
                   }),
                   NfsStatus::io, {RouteKind::graphql}},
        StatusCase{"remove_missing", false, CALL(return status_of(t.run(t.adapter->remove(1, "nope")));),
                   NfsStatus::io},
        StatusCase{"remove_done", false, CALL({
                     auto removed = t.run(t.adapter->remove(1, "top.txt"));
                     if (t.emulator->find("/top.txt")) return NfsStatus::serverfault;
                     return status_of(removed);
                   }),
                   NfsStatus::ok},
        StatusCase{"rename_both_names_invalid", false,
                   CALL(return status_of(t.run(t.adapter->rename(1, kNotUtf8, 1, kNotUtf8 + "2")));),
                   NfsStatus::inval, {RouteKind::graphql}},
        StatusCase{"rename_target_invalid", false,
                   CALL(return status_of(t.run(t.adapter->rename(1, "top.txt", 1, kNotUtf8)));), NfsStatus::inval,
                   {RouteKind::graphql}},
        StatusCase{"rename_read_only", true, CALL(return status_of(t.run(t.adapter->rename(1, "top.txt", 1, "x")));),
                   NfsStatus::io, {RouteKind::graphql}},
        StatusCase{"rename_done", false, CALL({
                     auto renamed = t.run(t.adapter->rename(1, "top.txt", t.ino("/docs"), "moved.txt"));
                     if (!t.emulator->find("/docs/moved.txt")) return NfsStatus::serverfault;
                     return status_of(renamed);
                   }),
                   NfsStatus::ok},
        StatusCase{"setattr", false, CALL(return status_of(t.run(t.adapter->setattr(1, {})));), NfsStatus::notsupp},
        StatusCase{"write", false, CALL(return status_of(t.run(t.adapter->write(t.ino("/top.txt"), 0, {'x'})));),
                   NfsStatus::notsupp, {RouteKind::start_upload}},
        StatusCase{"create", false, CALL(return status_of(t.run(t.adapter->create(1, "n", {})));),
                   NfsStatus::notsupp, {RouteKind::start_upload}},
        StatusCase{"create_exclusive", false, CALL(return status_of(t.run(t.adapter->create_exclusive(1, "n")));),
                   NfsStatus::notsupp, {RouteKind::start_upload}},
        StatusCase{"symlink", false, CALL(return status_of(t.run(t.adapter->symlink(1, "l", "/top.txt", {})));),
                   NfsStatus::notsupp},
        StatusCase{"readlink", false, CALL(return status_of(t.run(t.adapter->readlink(t.ino("/top.txt"))));),
                   NfsStatus::notsupp},
        StatusCase{"readdir_a_file", true, CALL(return status_of(t.run(t.adapter->readdir(t.ino("/top.txt"), 0, 10)));),
                   NfsStatus::notdir},
        StatusCase{"readdir_unknown_inode", true, CALL(return status_of(t.run(t.adapter->readdir(9999, 0, 10)));),
                   NfsStatus::io},
        StatusCase{"readdir_gone_remotely", true, CALL({
                     const fs::Ino sub = t.ino("/docs/sub");  // known, children not listed
                     t.emulator->remove("/docs/sub");
                     return status_of(t.run(t.adapter->readdir(sub, 0, 10)));
                   }),
                   NfsStatus::noent},
        StatusCase{"readdir_refused_by_the_service", true, CALL({
                     const fs::Ino sub = t.ino("/docs/sub");
                     t.emulator->push_fault(RouteKind::get_subtree, emulator::Fault::status(403));
                     return status_of(t.run(t.adapter->readdir(sub, 0, 10)));
                   }),
                   NfsStatus::io}),
    [](const auto& info) { return std::string(info.param.name); });

#undef CALL

// ---- listings ----

TEST_F(NfsAdapterTest, ListingRefreshesADirectoryWhoseChildrenAreNotCached) {
  const fs::Ino docs = ino("/docs");
  run(fs::clear_inode_slots(*state));
  emulator->add_file("/docs/later.txt", "1234567");
  const auto before = count(RouteKind::get_subtree);
  auto page = run(adapter->readdir(docs, 0, 10));
  ASSERT_TRUE(page);
  EXPECT_EQ(count(RouteKind::get_subtree), before + 1);
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_TRUE(page->end);
  EXPECT_EQ(page->entries[0].name, "later.txt");
  EXPECT_EQ(page->entries[0].attr.size, 7u);
  EXPECT_EQ(page->entries[0].attr.mode, 0777u);
  EXPECT_EQ(page->entries[1].name, "readme.txt");
  EXPECT_EQ(page->entries[2].name, "sub");
  EXPECT_EQ(page->entries[2].attr.type, FileType::dir);
  EXPECT_EQ(page->entries[2].attr.mode, 0775u);
  EXPECT_EQ(page->entries[2].attr.nlink, 2u);
  // A listed directory pages from the cache.
  auto next = run(adapter->readdir(docs, page->entries[0].fileid, 1));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->entries.size(), 1u);
  EXPECT_EQ(next->entries[0].name, "readme.txt");
  EXPECT_FALSE(next->end);
  EXPECT_EQ(count(RouteKind::get_subtree), before + 1);
}

// A client pages through a directory while the store changes it: the child its cookie names
// may be gone (removed, or renamed away) by the next page, and the children after it in name
// order must still be listed, none twice. Ending the listing there would hide them.
TEST_F(NfsAdapterTest, AListingWhoseCookieChildLeftMeanwhileGoesOnAfterItsName) {
  const fs::Ino docs = ino("/docs");
  emulator->add_file("/docs/b.txt", "b");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> rest;
  };
  auto remotely = [this](std::function<void(emulator::Tree&)> change) {
    return [this, change] { emulator->with_tree(change); };
  };
  for (const Case& c :
       {Case{"removed", remotely([](emulator::Tree& tree) { ASSERT_TRUE(tree.remove("/docs/a.txt")); }),
             {"b.txt", "readme.txt", "sub"}},
        Case{"renamed_after_the_rest",
             remotely([](emulator::Tree& tree) { ASSERT_FALSE(tree.rename("/docs/a.txt", "/docs/z.txt")); }),
             {"b.txt", "readme.txt", "sub", "z.txt"}},
        // As `rm -r` does between pages: our own removal lets go of the child's number.
        Case{"removed_by_us", [&] { ASSERT_TRUE(run(fs::unlink(*state, docs, "a.txt"))); },
             {"b.txt", "readme.txt", "sub"}},
        Case{"renamed_by_us", [&] { ASSERT_TRUE(run(fs::rename(*state, docs, "a.txt", docs, "z.txt"))); },
             {"b.txt", "readme.txt", "sub", "z.txt"}}}) {
    SCOPED_TRACE(c.name);
    emulator->add_file("/docs/a.txt", "a");
    run(fs::clear_inode_slots(*state));
    auto first = run(adapter->readdir(docs, 0, 1));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 1u);
    ASSERT_EQ(first->entries[0].name, "a.txt");
    ASSERT_FALSE(first->end);

    c.change();
    // The directory's children are listed afresh before the next page.
    run(fs::clear_inode_slots(*state));
    std::vector<std::string> rest;
    fs::Ino cookie = first->entries[0].fileid;
    for (int page = 0; page < 10; ++page) {
      auto next = run(adapter->readdir(docs, cookie, 1));
      ASSERT_TRUE(next);
      for (const auto& entry : next->entries) rest.push_back(entry.name);
      if (next->end) break;
      ASSERT_FALSE(next->entries.empty());
      cookie = next->entries.back().fileid;
    }
    EXPECT_EQ(rest, c.rest);
    emulator->remove("/docs/z.txt");
  }
}

// ---- the read path ----

TEST_F(NfsAdapterTest, ReadsAnswerEndOfFileOnlyWhenShort) {
  const fs::Ino file = ino("/docs/readme.txt");  // 11 bytes
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
    std::string bytes;
    bool eof;
  };
  for (const Case& c : {Case{0, 11, "hello world", false}, Case{0, 100, "hello world", true},
                        Case{6, 5, "world", false}, Case{6, 6, "world", true}, Case{11, 10, "", true},
                        Case{50, 10, "", true}, Case{3, 0, "", false}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    auto got = read(file, c.offset, c.count);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), c.bytes);
    EXPECT_EQ(got->eof, c.eof);
  }
  EXPECT_EQ(clock->scheduled(), 1u) << "one handle serves every read of the version";
}

// A client may ask from any 64-bit offset; no file holds a byte at or past the largest file
// size the server reports, so such reads end the file like any read past its end.
TEST_F(NfsAdapterTest, ReadsWhereNoFileReachesAnswerEndOfFile) {
  const fs::Ino file = ino("/docs/readme.txt");
  ASSERT_EQ(read_text(file), "hello world");
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t count;
  };
  for (const Case& c : {Case{"at the largest size", kLargest, 10}, Case{"spanning the largest size", kLargest - 4, 10},
                        Case{"past it", kLargest + 1, 10}, Case{"running over 64 bits", kLast - 5, 10},
                        Case{"at the last offset", kLast, 1}, Case{"nothing at the last offset", kLast, 0}}) {
    SCOPED_TRACE(c.name);
    auto got = read(file, c.offset, c.count);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_TRUE(got->data.empty());
    EXPECT_EQ(got->eof, c.count > 0);
    if (auto at_once = adapter->try_read(file, c.offset, c.count)) {
      ASSERT_TRUE(at_once->read) << static_cast<int>(at_once->read.error());
      EXPECT_TRUE(at_once->read->data.empty());
      EXPECT_EQ(at_once->read->eof, c.count > 0);
    }
  }
  EXPECT_EQ(status_of(read(ino("/docs/sub"), kLargest, 10)), NfsStatus::io) << "a directory is still no file";
  EXPECT_EQ(read_text(file, 6), "world");
}

// Another client has rewritten the file and the change is not announced yet, so the cache still
// shows the earlier version. A read must serve the body the store holds, whether it is longer or
// shorter than the cache expected: the client has no open to do again.
TEST_F(NfsAdapterTest, AReadOfAFileRewrittenUnannouncedServesTheStoresBody) {
  for (const std::string stored : {"hello world, and then some", "hello", ""}) {
    SCOPED_TRACE("\"" + stored + "\"");
    emulator->add_file("/docs/readme.txt", "hello world");
    run(fs::clear_inode_slots(*state));
    const fs::Ino file = ino("/docs/readme.txt");
    ASSERT_EQ(run(adapter->getattr(file))->size, 11u);
    emulator->add_file("/docs/readme.txt", stored);

    auto got = read(file, 0, 4096);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), stored);
    EXPECT_TRUE(got->eof);
    EXPECT_EQ(read_text(file), stored) << "and the next read too";
    // The store's size, once the download that showed the cache out of date has ended.
    EXPECT_TRUE(vorn::testing::eventually([&] { return run(adapter->getattr(file))->size == stored.size(); }))
        << run(adapter->getattr(file))->size;
  }
}

TEST_F(NfsAdapterTest, ReadsAreAnsweredAtOnceFromAnOpenHandleWhoseBytesAreLocalExactlyAsByATask) {
  const fs::Ino file = ino("/docs/readme.txt");
  EXPECT_FALSE(adapter->try_read(file, 0, 5)) << "no handle holds the file yet";
  EXPECT_EQ(open_handles(), 0u) << "answering at once opens nothing";
  EXPECT_EQ(read_text(file), "hello world");
  const auto downloads = count(RouteKind::blob_get);
  const std::uint64_t fh = handle_numbers().at(0);
  ASSERT_TRUE(downloaded(session_of(fh)));
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
  };
  for (const Case& c : {Case{0, 11}, Case{0, 100}, Case{6, 5}, Case{6, 6}, Case{11, 10}, Case{50, 10}, Case{3, 0}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    auto at_once = adapter->try_read(file, c.offset, c.count);
    ASSERT_TRUE(at_once);
    ASSERT_TRUE(at_once->read);
    auto by_task = read(file, c.offset, c.count);
    ASSERT_TRUE(by_task);
    EXPECT_EQ(at_once->read->data, by_task->data);
    EXPECT_EQ(at_once->read->eof, by_task->eof);
    ASSERT_TRUE(at_once->attr);
    EXPECT_EQ(at_once->attr->fileid, file);
    EXPECT_EQ(at_once->attr->size, 11u);
    EXPECT_EQ(handle(fh)->in_flight.load(), 0u) << "the read's count ends with it";
  }
  EXPECT_EQ(count(RouteKind::blob_get), downloads);
  EXPECT_EQ(clock->scheduled(), 1u);
  EXPECT_EQ(open_handles(), 1u);
}

// The server hands each READ's data back once the reply is written, and later READs fill those
// buffers again: each still carries exactly its own bytes and end-of-file flag.
TEST_F(NfsAdapterTest, ReadsFillingDataHandedBackByEarlierRepliesCarryOnlyTheirOwnBytes) {
  constexpr std::size_t kSize = 300 * 1024 + 7;
  std::string stored(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) stored[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  emulator->add_file("/docs/large.bin", stored);
  const fs::Ino file = ino("/docs/large.bin");
  ASSERT_EQ(read_text(file, 0, 1 << 20), stored);
  ASSERT_TRUE(downloaded(session_of(handle_numbers().at(0))));
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
  };
  // Each after a READ of the whole file, whose data went back first.
  for (const Case& c : {Case{kSize - 10, 128 * 1024}, Case{kSize, 128 * 1024}, Case{5, 128 * 1024},
                        Case{0, 1 << 20}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    const std::string want = c.offset < kSize ? stored.substr(c.offset, c.count) : std::string();
    for (const bool at_once : {true, false}) {
      auto whole = adapter->try_read(file, 0, 1 << 20);
      ASSERT_TRUE(whole && whole->read);
      adapter->reuse_read_data(std::move(whole->read->data));
      nfs_server::NfsResult<nfs_server::ReadResult> got = unexpected(nfs_server::NfsStatus::io);
      if (at_once) {
        auto answered = adapter->try_read(file, c.offset, c.count);
        ASSERT_TRUE(answered);
        got = std::move(answered->read);
      } else {
        got = read(file, c.offset, c.count);
      }
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::string(got->data.begin(), got->data.end()) == want) << (at_once ? "at once" : "by a task");
      EXPECT_EQ(got->eof, want.size() < c.count);
      adapter->reuse_read_data(std::move(got->data));
    }
  }
}

TEST_F(NfsAdapterTest, ReadsThatWouldWaitAreNotAnsweredAtOnce) {
  const fs::Ino file = ino("/docs/readme.txt");
  EXPECT_EQ(read_text(file), "hello world");
  auto session = session_of(handle_numbers().at(0));
  ASSERT_TRUE(downloaded(session));
  {
    auto busy = session->try_write();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(adapter->try_read(file, 0, 5)) << "its session is busy";
  }
  {
    auto table = state->table.try_write();
    ASSERT_TRUE(table);
    EXPECT_FALSE(adapter->try_read(file, 0, 5)) << "the node table is busy";
  }
  ASSERT_TRUE(adapter->try_read(file, 0, 5));

  // A new version whose slot is not cached yet: the listing it needs is a wait, and the old
  // version's handle must not answer for it.
  emulator->add_file("/docs/readme.txt", "second version");
  run(fs::clear_inode_slots(*state));
  EXPECT_FALSE(adapter->try_read(file, 0, 6));
  EXPECT_EQ(read_text(file), "second version");
  {
    const auto handles = handle_numbers();
    ASSERT_EQ(handles.size(), 2u);
    ASSERT_TRUE(downloaded(session_of(handles.back())));
    auto busy = session_of(handles.back())->try_write();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(adapter->try_read(file, 0, 6)) << "only the old version's handle is free";
  }
  auto second = adapter->try_read(file, 0, 6);
  ASSERT_TRUE(second && second->read);
  EXPECT_EQ(std::string(second->read->data.begin(), second->read->data.end()), "second");

  // A handle of a file whose bytes are not local yet: the download is a wait, and none starts.
  const fs::Ino other = ino("/top.txt");
  (void)open_ok("/top.txt", 0);
  const auto downloads = count(RouteKind::blob_get);
  EXPECT_FALSE(adapter->try_read(other, 0, 3));
  EXPECT_EQ(count(RouteKind::blob_get), downloads);
  EXPECT_EQ(read_text(other), "top");
  // Answered once its bytes were in; the download's own task may still hold the session for a
  // moment after that, and then the bytes are answered at once.
  EXPECT_TRUE(vorn::testing::eventually([&] { return adapter->try_read(other, 0, 3).has_value(); }));
}

TEST_F(NfsAdapterTest, AHandleServesReadsUntilThreeHundredSecondsPassWithoutOne) {
  const fs::Ino file = ino("/docs/readme.txt");
  EXPECT_EQ(read_text(file), "hello world");
  // The download's task lets go of the session just after the answer; a read that found the
  // session busy then would open a second handle.
  ASSERT_TRUE(downloaded(session_of(handle_numbers().at(0))));
  const auto downloads = count(RouteKind::blob_get);
  EXPECT_EQ(read_text(file, 6), "world");
  EXPECT_EQ(clock->scheduled(), 1u);
  EXPECT_EQ(open_handles(), 1u);
  EXPECT_EQ(count(RouteKind::blob_get), downloads);

  EXPECT_EQ(advance(299s), 0u);
  EXPECT_EQ(read_text(file), "hello world");  // reused, no release of its own
  EXPECT_EQ(clock->pending(), 1u);
  // The delay ran out on a handle read meanwhile: another delay begins.
  EXPECT_EQ(advance(1s), 1u);
  EXPECT_EQ(open_handles(), 1u);
  EXPECT_EQ(clock->pending(), 1u);
  // A whole delay without a read.
  EXPECT_EQ(advance(299s), 0u);
  EXPECT_EQ(advance(1s), 1u);
  EXPECT_EQ(open_handles(), 0u);
  EXPECT_EQ(clock->pending(), 0u);

  EXPECT_EQ(read_text(file), "hello world");
  EXPECT_EQ(clock->pending(), 1u);
  EXPECT_EQ(open_handles(), 1u);
}
// An NFS client never closes a file: the handle its reads share stands for the file being open,
// and goes only once the reads have stopped for a whole delay. Released while the client still
// reads, it would take the unfinished download with it (the session's last handle), and the
// next read would fetch the body again from its first byte.
TEST_F(NfsAdapterTest, AHandleStillReadOutlivesTheDelayAndItsDownloadGoesOn) {
  constexpr std::uint32_t kReadSize = 64 * 1024;
  auto held = add_big_file_whose_rest_is_held("/docs/big.bin");
  const fs::Ino file = ino("/docs/big.bin");
  auto read_at = [&](std::uint64_t offset) {
    SCOPED_TRACE(offset);
    auto got = read(file, offset, kReadSize);
    EXPECT_TRUE(got);
    EXPECT_TRUE(got && std::string(got->data.begin(), got->data.end()) ==
                           emulator::generated_bytes(kBigSeed, offset, kReadSize));
  };

  read_at(0);
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
  EXPECT_EQ(advance(299s), 0u);
  read_at(512 * 1024);
  advance(1s);
  EXPECT_EQ(open_handles(), 1u) << "read within the delay";
  held->open();
  read_at(3 * kMiB);
  EXPECT_EQ(count(RouteKind::get_signed_url), 1u) << "one download serves every read";
  EXPECT_EQ(count(RouteKind::blob_get), 2u);

  expect_released_after_two_idle_delays();
}

// A read far into a file waits until the download reaches it, which may take longer than the
// delay. The handle is in use all that while: released once the read ends, it would stop the
// download, and the client's next read would fetch the body again from its first byte.
TEST_F(NfsAdapterTest, AHandleWhoseReadIsStillWaitingOutlivesTheDelay) {
  constexpr std::uint32_t kReadSize = 64 * 1024;
  auto held = add_big_file_whose_rest_is_held("/docs/big.bin");
  const fs::Ino file = ino("/docs/big.bin");
  auto expect_bytes = [&](const nfs_server::NfsResult<nfs_server::ReadResult>& got, std::uint64_t offset) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::string(got->data.begin(), got->data.end()) ==
                emulator::generated_bytes(kBigSeed, offset, kReadSize));
  };

  expect_bytes(read(file, 0, kReadSize), 0);
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
  auto far = start(adapter->read(file, 3 * kMiB, kReadSize));
  ASSERT_TRUE(vorn::testing::eventually([&] {
    auto table = state->table.try_read();
    return table && (*table)->file_handles.size() == 1 &&
           (*table)->file_handles.begin()->second->in_flight.load() == 1;
  })) << "the far read waits on the handle";
  // Two whole delays pass while the far read waits; each look at the handle runs beside it.
  std::vector<std::future<void>> looks;
  for (int delay = 0; delay < 2; ++delay) {
    for (auto& look : clock->advance(300s)) looks.push_back(start(std::move(look)));
    if (delay == 0) {
      ASSERT_EQ(looks.size(), 1u);
      looks.back().get();  // a read began since the open: another delay
      EXPECT_EQ(clock->pending(), 1u);
    }
  }
  EXPECT_FALSE(finished(far));
  held->open();
  expect_bytes(far.get(), 3 * kMiB);
  for (auto& look : looks) {
    if (look.valid()) look.get();
  }
  EXPECT_EQ(open_handles(), 1u) << "released although its read was in flight";

  expect_bytes(read(file, 3 * kMiB + kReadSize, kReadSize), 3 * kMiB + kReadSize);
  EXPECT_EQ(count(RouteKind::get_signed_url), 1u) << "one download serves every read";
  EXPECT_EQ(count(RouteKind::blob_get), 2u);
  expect_released_after_two_idle_delays();
}

TEST_F(NfsAdapterTest, ANewVersionGetsItsOwnHandleAndTheOldOneStaysUntilItsRelease) {
  const fs::Ino file = ino("/docs/readme.txt");
  EXPECT_EQ(read_text(file), "hello world");
  const auto first = handle_numbers();
  ASSERT_EQ(first.size(), 1u);

  emulator->add_file("/docs/readme.txt", "second version");
  run(fs::clear_inode_slots(*state));
  ASSERT_EQ(ino("/docs/readme.txt"), file);
  EXPECT_EQ(read_text(file), "second version");
  EXPECT_EQ(clock->scheduled(), 2u);
  const auto both = handle_numbers();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], first[0]);
  EXPECT_NE(session_of(both[0]), session_of(both[1]));

  EXPECT_EQ(advance(300s), 2u);
  EXPECT_EQ(open_handles(), 0u);
}

TEST_F(NfsAdapterTest, AReadOfAFileWhoseSessionIsBusyWaitsOnTheOpenHandleInsteadOfOpeningAnother) {
  const fs::Ino file = ino("/docs/readme.txt");
  EXPECT_EQ(read_text(file), "hello world");
  const std::uint64_t first = handle_numbers().at(0);
  auto session = session_of(first);
  ASSERT_TRUE(downloaded(session));
  // As a download writing its chunks, or an upload, holds it.
  auto busy = session->try_write();
  ASSERT_TRUE(busy);

  auto reading = start(adapter->read(file, 0, 5));
  // The read counts itself on the open handle, then waits for the session's lock. (Polled: the
  // limit only keeps a broken build from hanging.)
  for (int i = 0; i < 60000 && handle(first)->in_flight.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handle(first)->in_flight.load(), 1u);
  busy.reset();
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "hello");
  EXPECT_EQ(handle_numbers(), std::vector<std::uint64_t>{first});
  EXPECT_EQ(clock->scheduled(), 1u);
}

TEST_F(NfsAdapterTest, AReusedHandleCountsTheReadInFlightSoItsReleaseWaits) {
  const fs::Ino file = ino("/docs/readme.txt");
  // A handle of this version that is open but has downloaded nothing yet.
  const std::uint64_t fh = open_ok("/docs/readme.txt", 0);
  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::blob_get, emulator::Fault::stall(gate));

  auto reading = start(adapter->read(file, 0, 5));
  ASSERT_TRUE(gate->wait_arrived(1));
  EXPECT_EQ(clock->scheduled(), 0u) << "the open handle should have been reused";
  EXPECT_EQ(handle(fh)->in_flight.load(), 1u);

  auto releasing = start(fs::release(*state, file, fh, 0));
  gate->open();
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "hello");
  EXPECT_TRUE(releasing.get());
  EXPECT_EQ(open_handles(), 0u);
}

TEST_F(NfsAdapterTest, ReadSpansNestUnderNfsRead) {
  auto capture = tracing::CaptureSink::install();
  const fs::Ino file = ino("/top.txt");
  EXPECT_EQ(read_text(file), "top");
  auto read_span = capture->span_named("fs:nfs-read");
  ASSERT_TRUE(read_span);
  EXPECT_TRUE(read_span->fields.empty());
  for (const char* name : {"fs:ensure_entry", "fs:open", "fs:read"}) {
    const auto spans = capture->spans_named(name);
    EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                            [&](const auto& inner) { return capture->is_descendant(inner, *read_span); }))
        << name;
  }
}

// The handle that a read opens is released long after the read has been answered, by a task
// of its own: the read's span ends with the read, so that the trace shows the read as it was.
TEST_F(NfsAdapterTest, AReadsSpanEndsWithTheReadAndNotWithTheDelayedRelease) {
  adapter = std::make_shared<NfsAdapter>(runtime.executor(), state, sleeping_release_scheduler());
  auto capture = tracing::CaptureSink::install();
  EXPECT_EQ(read_text(ino("/top.txt")), "top");
  EXPECT_EQ(open_handles(), 1u) << "the release is still to come";
  EXPECT_TRUE(capture->span_named("fs:nfs-read"));
}

}  // namespace
}  // namespace vorn::nfs
