// A real NFS client (libnfs) against vorn-nfs-serve over the service emulator: listings,
// reads, paging with small byte budgets, the read-only refusals and handles of another
// server instance.
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "emulator/digest.hpp"
#include "emulator/emulator.hpp"
#include "emulator/generated_body.hpp"
#include "libnfs_client.hpp"
#include "support/eventually.hpp"

namespace vorn::nfs_server::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBigSize = 64 * kMiB;
constexpr std::uint64_t kBigSeed = 5;
constexpr int kManyEntries = 5000;
constexpr std::uint32_t kNfs3ErrNoent = 2;
constexpr std::uint32_t kNfs3ErrIo = 5;
constexpr std::uint32_t kNfs3ErrRofs = 30;
constexpr std::uint32_t kNfs3ErrStale = 70;
constexpr std::uint32_t kNfs3ErrBadHandle = 10001;
constexpr std::uint32_t kNf3Reg = 1;
constexpr std::uint32_t kNf3Dir = 2;

std::string many_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d", i);
  return name;
}

class LibnfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    emu = emulator::Emulator::start({}, &error);
    ASSERT_TRUE(emu) << error;
    emu->add_file("/docs/readme.txt", "hello world");
    emu->add_file("/docs/locked.txt", "locked!");
    emu->with_tree([](emulator::Tree& tree) { tree.find_mutable("/docs/locked.txt")->access_level = "read_only"; });
    emu->add_file("/docs/guide/intro.md", "# Intro\n");
    emu->add_dir("/docs/empty");
    emu->add_file("/top.txt", "top");
    emu->add_generated_file("/big.bin", kBigSize, kBigSeed);
    emu->add_dir("/many");
    emu->with_tree([](emulator::Tree& tree) {
      for (int i = 0; i < kManyEntries; ++i) tree.add_file("/many/" + many_name(i), "x");
    });
    start_server();
  }

  void start_server() {
    server = std::make_unique<e2e::Program>(
        VORN_NFS_SERVE_BINARY,
        std::vector<std::string>{"--token", "test-token", "--workspace-id", std::to_string(emu->account_id()),
                                 "--listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"VORN_FUSE_ENDPOINTS", emu->endpoints()},
                                           // Nothing listens there: spans stay on this machine.
                                           {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}});
    const std::string prefix = "listening on 127.0.0.1:";
    // Polled until the line appears; the limit only keeps a broken server from hanging.
    for (int i = 0; i < 6000 && server->out().find('\n') == std::string::npos && server->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string out = server->out();
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << "stdout: " << out << "\nstderr: " << server->err();
    port = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
  }

  std::unique_ptr<NfsMount> mount() {
    std::string error;
    auto m = NfsMount::connect(port, &error);
    EXPECT_TRUE(m) << error;
    return m;
  }
  std::unique_ptr<RawNfs> raw() {
    std::string error;
    auto r = RawNfs::connect(port, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }
  // A raw client of a server whose change subscription is up, so remote changes reach it.
  std::unique_ptr<RawNfs> subscribed_raw() {
    EXPECT_TRUE(emu->wait_for_subscribes(1));
    return raw();
  }
  std::string read_all(NfsMount& m, const std::string& path) {
    std::string out;
    const auto n = m.read(path, 1 << 20, [&](std::span<const char> bytes) { out.append(bytes.data(), bytes.size()); });
    EXPECT_GE(n, 0) << m.last_error();
    return out;
  }
  // The handle of the directory `name` at the export's root, through a MOUNT and a LOOKUP.
  static std::optional<std::string> root_child(RawNfs& r, const std::string& name) {
    auto root = r.mount("/");
    return root ? r.lookup(*root, name) : std::nullopt;
  }
  // The handle of `name` in the directory `dir` at the export's root.
  static std::optional<std::string> in_root_child(RawNfs& r, const std::string& dir, const std::string& name) {
    auto parent = root_child(r, dir);
    return parent ? r.lookup(*parent, name) : std::nullopt;
  }
  // Another client removes `dir_path`/`name` and the subscription reports it. Returns once the
  // server has taken the change in: until then, a lookup of the name in `dir` still finds it.
  bool remove_remotely(RawNfs& r, const std::string& dir, const std::string& dir_path, const std::string& name) {
    const std::string path = dir_path + "/" + name;
    const auto node = emu->find(path);
    if (!node) return false;
    const std::uint64_t id = node->id;
    if (!emu->remove(path)) return false;
    emu->push_node_change({std::to_string(id)});
    return vorn::testing::eventually([&] {
      std::uint32_t status = 0;
      return !r.lookup(dir, name, &status) && status == kNfs3ErrNoent;
    });
  }

  std::unique_ptr<emulator::Emulator> emu;
  std::unique_ptr<e2e::Program> server;
  std::uint16_t port = 0;
};

struct Listed {
  std::string name;
  std::uint32_t type;
  std::uint32_t mode;
  std::uint64_t size;
  std::uint32_t nlink;
};

void expect_listing(NfsMount& m, const std::string& path, const std::vector<Listed>& expected) {
  SCOPED_TRACE(path);
  auto [rc, entries] = m.list(path);
  ASSERT_EQ(rc, 0) << m.last_error();
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_EQ(entries[i].mode, expected[i].mode);
    EXPECT_EQ(entries[i].size, expected[i].size);
    EXPECT_EQ(entries[i].nlink, expected[i].nlink);
  }
}

TEST_F(LibnfsTest, ListsTheRootAndNestedDirectoriesWithTypesSizesAndModes) {
  auto m = mount();
  ASSERT_TRUE(m);
  expect_listing(*m, "/",
                 {{"big.bin", kNf3Reg, 0777, kBigSize, 1},
                  {"docs", kNf3Dir, 0775, 0, 2},
                  {"many", kNf3Dir, 0775, 0, 2},
                  {"top.txt", kNf3Reg, 0777, 3, 1}});
  expect_listing(*m, "/docs",
                 {{"empty", kNf3Dir, 0775, 0, 2},
                  {"guide", kNf3Dir, 0775, 0, 2},
                  {"locked.txt", kNf3Reg, 0555, 7, 1},
                  {"readme.txt", kNf3Reg, 0777, 11, 1}});
  expect_listing(*m, "/docs/guide", {{"intro.md", kNf3Reg, 0777, 8, 1}});
  expect_listing(*m, "/docs/empty", {});
  EXPECT_EQ(read_all(*m, "/docs/guide/intro.md"), "# Intro\n");
}

TEST_F(LibnfsTest, ReadsA64MiBFileWhoseHashMatches) {
  auto m = mount();
  ASSERT_TRUE(m);
  emulator::Sha256 digest;
  const auto n = m->read("/big.bin", 4 << 20, [&](std::span<const char> bytes) {
    digest.update(std::string_view(bytes.data(), bytes.size()));
  });
  ASSERT_EQ(n, static_cast<std::int64_t>(kBigSize)) << m->last_error();
  EXPECT_EQ(digest.hex_digest(), emulator::generated_sha256(kBigSeed, kBigSize));
}

// A client probing for a name that is not there learns that it is absent, not that the server
// failed.
TEST_F(LibnfsTest, AMissingNameAnswersNoent) {
  auto m = mount();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stat("/docs/nope"), -ENOENT);
  EXPECT_EQ(m->stat("/docs/readme.txt"), 0);

  auto r = raw();
  ASSERT_TRUE(r);
  auto root = r->mount("/");
  ASSERT_TRUE(root);
  std::uint32_t status = 0;
  EXPECT_FALSE(r->lookup(*root, "nope", &status));
  EXPECT_EQ(status, kNfs3ErrNoent);
}

struct PagingCase {
  const char* name;
  bool plus;
  std::uint32_t dircount;
  std::uint32_t count;  // READDIR count, READDIRPLUS maxcount
  std::size_t min_pages;
};

class LibnfsPaging : public LibnfsTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(LibnfsPaging, ListsFiveThousandEntriesEachExactlyOnce) {
  const PagingCase& c = GetParam();
  auto r = raw();
  ASSERT_TRUE(r);
  auto root = r->mount("/");
  ASSERT_TRUE(root);
  auto many = r->lookup(*root, "many");
  ASSERT_TRUE(many);

  std::multiset<std::string> seen;
  std::uint64_t cookie = 0;
  std::size_t pages = 0;
  for (;;) {
    ASSERT_LT(++pages, 10u * kManyEntries) << "the listing does not end";
    RawNfs::Page page = c.plus ? r->readdirplus(*many, cookie, c.dircount, c.count) : r->readdir(*many, cookie, c.count);
    ASSERT_EQ(page.status, 0u);
    if (!page.eof) {
      ASSERT_FALSE(page.entries.empty());
    }
    for (const auto& [id, name] : page.entries) seen.insert(name);
    if (!page.entries.empty()) cookie = page.entries.back().first;
    if (page.eof) break;
  }
  // Small budgets need many pages; the largest are answered with the server's own size.
  EXPECT_GE(pages, c.min_pages);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kManyEntries));
  int i = 0;
  for (const std::string& name : seen) EXPECT_EQ(name, many_name(i++));
}

INSTANTIATE_TEST_SUITE_P(Budgets, LibnfsPaging,
                         ::testing::Values(PagingCase{"readdir_512", false, 0, 512, 100},
                                           PagingCase{"readdir_200", false, 0, 200, 100},
                                           PagingCase{"readdirplus_1024", true, 512, 1024, 100},
                                           PagingCase{"readdirplus_small_dircount", true, 64, 8192, 100},
                                           PagingCase{"readdir_largest", false, 0, 0xffffffffu, 2},
                                           PagingCase{"readdirplus_largest", true, 0xffffffffu, 0xffffffffu, 2},
                                           PagingCase{"readdirplus_one_mib", true, 1u << 20, 1u << 20, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another client removes the entry that the listing's cookie names, between two pages: the
// subscription reports it and the server lists the directory afresh. The rest of the directory
// is still listed, each name once.
TEST_F(LibnfsTest, AListingGoesOnWhenTheEntryItsCookieNamesIsRemovedBetweenPages) {
  auto r = subscribed_raw();
  ASSERT_TRUE(r);
  auto many = root_child(*r, "many");
  ASSERT_TRUE(many);

  RawNfs::Page first = r->readdir(*many, 0, 512);
  ASSERT_EQ(first.status, 0u);
  ASSERT_FALSE(first.eof);
  ASSERT_FALSE(first.entries.empty());
  const auto [cookie_id, removed] = first.entries.back();
  std::set<std::string> seen;
  for (const auto& [id, name] : first.entries) seen.insert(name);

  ASSERT_TRUE(remove_remotely(*r, *many, "/many", removed));

  std::uint64_t cookie = cookie_id;
  for (std::size_t pages = 1;; ++pages) {
    ASSERT_LT(pages, 10u * kManyEntries) << "the listing does not end";
    RawNfs::Page page = r->readdir(*many, cookie, 512);
    ASSERT_EQ(page.status, 0u);
    for (const auto& [id, name] : page.entries) EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    if (page.eof) break;
    ASSERT_FALSE(page.entries.empty());
    cookie = page.entries.back().first;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kManyEntries));
  EXPECT_TRUE(seen.contains(many_name(kManyEntries - 1)));
}

// A directory that another client removed, once the subscription has reported it: its listing
// answers NFS3ERR_NOENT, as the listing itself finds, while its attributes answer NFS3ERR_IO.
TEST_F(LibnfsTest, AListingOfADirectoryRemovedRemotelyAnswersNoent) {
  auto r = subscribed_raw();
  ASSERT_TRUE(r);
  auto docs = root_child(*r, "docs");
  ASSERT_TRUE(docs);
  auto guide = r->lookup(*docs, "guide");
  ASSERT_TRUE(guide);
  ASSERT_EQ(r->readdir(*guide, 0, 4096).status, 0u);

  ASSERT_TRUE(remove_remotely(*r, *docs, "/docs", "guide"));

  EXPECT_EQ(r->readdir(*guide, 0, 4096).status, kNfs3ErrNoent);
  EXPECT_EQ(r->readdirplus(*guide, 0, 4096, 4096).status, kNfs3ErrNoent);
  EXPECT_EQ(r->getattr(*guide), kNfs3ErrIo);
  // The directory that held it lists on.
  RawNfs::Page docs_page = r->readdir(*docs, 0, 4096);
  ASSERT_EQ(docs_page.status, 0u);
  EXPECT_TRUE(docs_page.eof);
  std::vector<std::string> names;
  for (const auto& [id, name] : docs_page.entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "locked.txt", "readme.txt"}));
}

TEST_F(LibnfsTest, TheHighLevelClientListsFiveThousandEntries) {
  auto m = mount();
  ASSERT_TRUE(m);
  auto [rc, entries] = m->list("/many");
  ASSERT_EQ(rc, 0) << m->last_error();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kManyEntries));
  EXPECT_EQ(entries.front().name, many_name(0));
  EXPECT_EQ(entries.back().name, many_name(kManyEntries - 1));
}

TEST_F(LibnfsTest, WritesAndCreatesAreRefusedReadOnlyAndTheStoreIsUnchanged) {
  auto m = mount();
  auto r = raw();
  ASSERT_TRUE(m && r);
  auto root = r->mount("/");
  ASSERT_TRUE(root);
  auto docs = r->lookup(*root, "docs");
  ASSERT_TRUE(docs);
  auto readme = r->lookup(*docs, "readme.txt");
  ASSERT_TRUE(readme);

  EXPECT_EQ(r->write(*readme, 0, "HELLO"), kNfs3ErrRofs);
  EXPECT_EQ(r->create(*docs, "new.txt"), kNfs3ErrRofs);
  EXPECT_EQ(m->create("/docs/made.txt"), -EROFS);
  EXPECT_EQ(m->mkdir("/newdir"), -EROFS);
  EXPECT_EQ(m->unlink("/top.txt"), -EROFS);
  EXPECT_EQ(m->rename("/top.txt", "/moved.txt"), -EROFS);

  EXPECT_EQ(emu->read_file("/docs/readme.txt"), "hello world");
  EXPECT_EQ(emu->read_file("/top.txt"), "top");
  for (const char* path : {"/docs/new.txt", "/docs/made.txt", "/newdir", "/moved.txt"}) {
    EXPECT_FALSE(emu->find(path)) << path;
  }
  EXPECT_EQ(emu->request_count(emulator::RouteKind::graphql), 0u);
  EXPECT_EQ(emu->request_count(emulator::RouteKind::start_upload), 0u);
  EXPECT_EQ(emu->request_count(emulator::RouteKind::part_put), 0u);

  auto fresh = mount();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_all(*fresh, "/docs/readme.txt"), "hello world");
  expect_listing(*fresh, "/", {{"big.bin", kNf3Reg, 0777, kBigSize, 1},
                               {"docs", kNf3Dir, 0775, 0, 2},
                               {"many", kNf3Dir, 0775, 0, 2},
                               {"top.txt", kNf3Reg, 0777, 3, 1}});
}

TEST_F(LibnfsTest, GarbledHandlesAndHandlesOfAnEarlierServerAreRefused) {
  auto r = raw();
  ASSERT_TRUE(r);
  auto root = r->mount("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(r->getattr(*root), 0u);
  EXPECT_EQ(r->getattr("abc"), kNfs3ErrBadHandle);
  EXPECT_EQ(r->getattr(std::string(64, '\x5a')), kNfs3ErrBadHandle);
  std::string flipped = *root;
  flipped[0] ^= 0x01;
  EXPECT_EQ(r->getattr(flipped), kNfs3ErrBadHandle);

  // The same workspace served again: the old handle is stale, a new one works.
  r.reset();
  server.reset();
  start_server();
  auto again = raw();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getattr(*root), kNfs3ErrStale);
  auto new_root = again->mount("/");
  ASSERT_TRUE(new_root);
  EXPECT_NE(*new_root, *root);
  EXPECT_EQ(again->getattr(*new_root), 0u);
}


// A client may send any 64-bit offset: where no file reaches, a read ends the file like any read
// past its end, and the server has nothing to report of it.
TEST_F(LibnfsTest, ReadsFromAnyOffsetPastTheEndAnswerEndOfFile) {
  auto r = raw();
  ASSERT_TRUE(r);
  auto readme = in_root_child(*r, "docs", "readme.txt");
  ASSERT_TRUE(readme);
  constexpr std::uint64_t kLast = ~std::uint64_t{0};
  for (const std::uint64_t offset :
       {std::uint64_t{11}, std::uint64_t{1} << 32, std::uint64_t{1} << 63, kLast - 5, kLast}) {
    SCOPED_TRACE(offset);
    // Once while the body is still to come, then from the whole file.
    for (int pass = 0; pass < 2; ++pass) {
      RawNfs::Read got = r->read(*readme, offset, 10);
      ASSERT_EQ(got.status, 0u);
      EXPECT_EQ(got.data, "");
      EXPECT_TRUE(got.eof);
      EXPECT_EQ(got.size, 11u);
    }
  }
  RawNfs::Read head = r->read(*readme, 0, 5);
  EXPECT_EQ(head.data, "hello");
  EXPECT_FALSE(head.eof);
  EXPECT_EQ(server->err().find("failed"), std::string::npos) << server->err();
}

// Another client has rewritten a file and the change is not announced yet: the server's cache
// still shows the earlier version. A client reading the file gets the bytes the store holds, and
// its attributes come to show their size.
class LibnfsUnannouncedRewrite : public LibnfsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LibnfsUnannouncedRewrite, IsReadAsTheStoreHoldsIt) {
  const std::string stored = GetParam();
  auto m = mount();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->stat("/docs/readme.txt"), 0);
  emu->with_tree([&](emulator::Tree& tree) {
    emulator::Node* node = tree.find_mutable("/docs/readme.txt");
    node->body = emulator::Body::bytes(stored);
    node->version_id = "unannounced";
  });
  EXPECT_EQ(read_all(*m, "/docs/readme.txt"), stored);
  auto r = raw();
  ASSERT_TRUE(r);
  auto readme = in_root_child(*r, "docs", "readme.txt");
  ASSERT_TRUE(readme);
  // Once the download that found the cache out of date has ended.
  EXPECT_TRUE(vorn::testing::eventually([&] { return r->size(*readme) == stored.size(); })) << *r->size(*readme);
  RawNfs::Read again = r->read(*readme, 0, 4096);
  EXPECT_EQ(again.data, stored);
  EXPECT_TRUE(again.eof);
  EXPECT_EQ(again.size, stored.size());
}

INSTANTIATE_TEST_SUITE_P(Bodies, LibnfsUnannouncedRewrite, ::testing::Values("hello", "hello world, and then some"),
                         [](const auto& info) { return info.index == 0 ? "shorter" : "longer"; });

}  // namespace
}  // namespace vorn::nfs_server::testing
