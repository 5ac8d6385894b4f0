// Namespace changes against the service emulator: what is sent, what the cache keeps, and what
// a refusal or a remote failure leaves behind.
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fs/fs_state.hpp"
#include "fs/namespace.hpp"
#include "fs/operations.hpp"
#include "fs/table_invariants.hpp"
#include "rest/get_subtree.hpp"
#include "support/service_fixture.hpp"
#include "support/eventually.hpp"
#include "tracing/capture.hpp"
#include "tracing/spawn.hpp"

namespace vorn::fs {
namespace {

using emulator::Fault;
using emulator::RouteKind;
using tracing::CaptureSink;

// What a slot is, for comparing whole tables: kind letter and, for a listed directory, its
// children's names.
std::string describe(const NodeEntry& entry) {
  if (std::holds_alternative<Missing>(entry)) return "missing";
  if (std::holds_alternative<File>(entry)) return "file";
  if (std::holds_alternative<StaleDir>(entry)) return "stale";
  std::string out = "dir[";
  for (const auto& [name, ino] : std::get<Dir>(entry).children) out.append(name).append(",");
  return out + "]";
}

// Tree: /a (file), /d (directory) holding /d/x (file) and /d/sub (directory) holding
// /d/sub/y (file). Account 7.
class Namespace : public vorn::testing::ServiceFixture {
 public:  // the operation table below drives the fixture from outside
  void SetUp() override {
    ServiceFixture::SetUp();
    emulator->add_file("/a", "abc");
    emulator->add_dir("/d");
    emulator->add_file("/d/x", "xx");
    emulator->add_dir("/d/sub");
    emulator->add_file("/d/sub/y", "y");
    state = make_fs_state(services(), false);
  }
  void make_read_only() { state = make_fs_state(services(), true); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.run(std::move(task));
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return tracing::spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  }
  static Errno errno_of(const Expected<void, Errno>& r) { return r ? 0 : r.error(); }
  static Errno errno_of(const Expected<NodeAttr, Errno>& r) { return r ? 0 : r.error(); }

  // Lists the root, /d and /d/sub so that every node has a slot.
  void cache_everything() {
    ASSERT_TRUE(run(lookup_node(*state, kRootIno, "a")));
    ASSERT_TRUE(run(lookup_node(*state, ino("/d"), "x")));
    ASSERT_TRUE(run(lookup_node(*state, ino("/d/sub"), "y")));
  }
  Ino ino(std::string_view path) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return table ? (*table)->paths.ino_of(path).value_or(0) : 0;
  }
  bool retired(Ino number) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return table && (*table)->paths.is_retired(number);
  }
  // Path -> slot description, for every slot of the table.
  std::map<std::string, std::string> slots() {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    std::map<std::string, std::string> out;
    for (const auto& [ino, entry] : (*table)->slots) out[*(*table)->paths.path_of(ino)] = describe(entry);
    return out;
  }
  std::vector<std::string> violations() {
    auto table = state->table.try_read();
    return vorn::fs::testing::table_violations(**table);
  }
  std::size_t creating() {
    auto table = state->table.try_read();
    return (*table)->creating_paths.size();
  }
  std::string last_graphql_body() {
    auto requests = emulator->requests(RouteKind::graphql);
    return requests.empty() ? std::string() : requests.back().body;
  }
  std::uint64_t listings() const { return emulator->request_count(RouteKind::get_subtree); }

  std::shared_ptr<FsState> state;
};

using Operation = std::function<Errno(Namespace&)>;

Operation mkdir_op(std::string name) {
  return [name](Namespace& t) { return Namespace::errno_of(t.run(mknod(*t.state, kRootIno, name, S_IFDIR | 0755))); };
}
Operation mkfile_op(std::string name) {
  return [name](Namespace& t) { return Namespace::errno_of(t.run(mknod(*t.state, kRootIno, name, S_IFREG | 0644))); };
}
Operation create_op(std::string name) {
  return [name](Namespace& t) { return Namespace::errno_of(t.run(create_file(*t.state, kRootIno, name))); };
}
Operation rmdir_op(std::string parent, std::string name) {
  return [=](Namespace& t) { return Namespace::errno_of(t.run(rmdir(*t.state, t.ino(parent), name))); };
}
Operation unlink_op(std::string parent, std::string name) {
  return [=](Namespace& t) { return Namespace::errno_of(t.run(unlink(*t.state, t.ino(parent), name))); };
}
Operation rename_op(std::string parent, std::string name, std::string newparent, std::string newname) {
  return [=](Namespace& t) {
    return Namespace::errno_of(t.run(rename(*t.state, t.ino(parent), name, t.ino(newparent), newname)));
  };
}

struct OperationCase {
  const char* label;
  Operation op;
};

TEST_F(Namespace, ReadOnlyMountRefusesEveryChangeWithoutTraffic) {
  make_read_only();
  const OperationCase cases[] = {
      {"mkdir", mkdir_op("n")},           {"mknod file", mkfile_op("n")},
      {"create_file", create_op("n")},    {"rmdir", rmdir_op("/", "d")},
      {"unlink", unlink_op("/", "a")},    {"rename", rename_op("/", "a", "/", "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.op(*this), EPERM);
  }
  EXPECT_TRUE(emulator->requests().empty());
  EXPECT_EQ(creating(), 0u);
}

TEST_F(Namespace, ParentWithoutPathIsEioWithoutTraffic) {
  constexpr Ino never = 9999;
  auto mkdir_never = [](Namespace& t) { return errno_of(t.run(mknod(*t.state, never, "n", S_IFDIR))); };
  auto create_never = [](Namespace& t) { return errno_of(t.run(create_file(*t.state, never, "n"))); };
  auto rmdir_never = [](Namespace& t) { return errno_of(t.run(rmdir(*t.state, never, "n"))); };
  auto unlink_never = [](Namespace& t) { return errno_of(t.run(unlink(*t.state, never, "n"))); };
  auto rename_from = [](Namespace& t) { return errno_of(t.run(rename(*t.state, never, "n", kRootIno, "m"))); };
  auto rename_to = [](Namespace& t) { return errno_of(t.run(rename(*t.state, kRootIno, "a", never, "m"))); };
  const OperationCase cases[] = {{"mkdir", mkdir_never},   {"create_file", create_never},
                                 {"rmdir", rmdir_never},   {"unlink", unlink_never},
                                 {"rename from", rename_from}, {"rename to", rename_to}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.op(*this), EIO);
  }
  EXPECT_TRUE(emulator->requests().empty());
}

// The mount's one name limit: names up to it are made, found and moved to; a longer one is
// refused before any request, whatever the call.
TEST_F(Namespace, NamesOverTheLimitAreRefusedWithoutTraffic) {
  cache_everything();
  emulator->clear_requests();
  const std::string too_long(kMaxNameBytes + 1, 'n');
  auto lookup_op = [too_long](Namespace& t) { return errno_of(t.run(lookup_node(*t.state, kRootIno, too_long))); };
  const OperationCase cases[] = {
      {"mkdir", mkdir_op(too_long)},
      {"mknod file", mkfile_op(too_long)},
      {"create_file", create_op(too_long)},
      {"rename a file to it", rename_op("/", "a", "/", too_long)},
      {"rename a directory to it", rename_op("/", "d", "/", too_long)},
      {"lookup", lookup_op},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.op(*this), ENAMETOOLONG);
  }
  EXPECT_TRUE(emulator->requests().empty());
  EXPECT_EQ(creating(), 0u);
  EXPECT_TRUE(emulator->find("/a"));
  EXPECT_TRUE(emulator->find("/d/x"));
}

TEST_F(Namespace, NamesUpToTheLimitAreMadeFoundAndMovedTo) {
  const std::string longest(kMaxNameBytes, 'n');
  const std::string dir(kMaxNameBytes, 'd');
  EXPECT_EQ(mkfile_op(longest)(*this), 0);
  EXPECT_EQ(mkdir_op(dir)(*this), 0);
  EXPECT_TRUE(emulator->find("/" + longest));
  EXPECT_TRUE(emulator->find("/" + dir));
  auto found = run(lookup_node(*state, kRootIno, longest));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->kind, FileKind::RegularFile);
  EXPECT_EQ(rename_op("/", longest, "/", "short")(*this), 0);
  EXPECT_EQ(rename_op("/", "a", "/", longest)(*this), 0);
  EXPECT_EQ(emulator->read_file("/" + longest), "abc");
  found = run(lookup_node(*state, kRootIno, longest));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size, 3u);
}

// A directory inode whose path our own renames moved away: the kernel may still look names up
// under it for a moment, and a creation would not look its name up again after ESTALE. The
// lookup finds the name where the directory went (through later moves too). Once the directory
// is removed, the lookup answers ESTALE (the kernel, looking the moved name up again, finds it
// gone), even when another directory has been made in its place.
struct MovedDirCase {
  struct Change {
    const char* parent;
    const char* name;
    const char* newparent;
    const char* newname;
  };
  const char* label;
  const char* dir;             // the directory whose number the kernel keeps
  std::vector<Change> moves;   // our renames, in order
  const char* child;           // looked up under the kept number
  const char* now_at;          // where the child then is; null: the directory was removed
};
void PrintTo(const MovedDirCase& c, std::ostream* os) { *os << c.label; }

class MovedByUs : public Namespace, public ::testing::WithParamInterface<MovedDirCase> {};

TEST_P(MovedByUs, ALookupUnderTheOldNumberFindsTheNameWhereTheDirectoryWent) {
  const auto& c = GetParam();
  cache_everything();
  const Ino old_dir = ino(c.dir);
  ASSERT_NE(old_dir, 0u);
  for (const auto& m : c.moves) ASSERT_EQ(rename_op(m.parent, m.name, m.newparent, m.newname)(*this), 0);
  EXPECT_FALSE(emulator->find(c.dir));
  if (!c.now_at) {
    auto moved = run(lookup_node(*state, kRootIno, "s2"));
    ASSERT_TRUE(moved);
    ASSERT_TRUE(run(unlink(*state, moved->ino, "y")));
    ASSERT_TRUE(run(rmdir(*state, kRootIno, "s2")));
    // Another directory of that name is no place of the removed one.
    auto made = run(mknod(*state, kRootIno, "s2", S_IFDIR | 0755));
    ASSERT_TRUE(made);
    ASSERT_TRUE(run(mknod(*state, made->ino, "y", S_IFREG | 0644)));
    EXPECT_EQ(errno_of(run(lookup_node(*state, old_dir, c.child))), ESTALE);
    return;
  }
  auto found = run(lookup_node(*state, old_dir, c.child));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->ino, ino(c.now_at)) << "the child's number where it is now";
  EXPECT_EQ(errno_of(run(lookup_node(*state, old_dir, "absent"))), ENOENT) << "a name absent there";
  // A creation asked under the kept number is told to look the directory up again.
  EXPECT_EQ(errno_of(run(mknod(*state, old_dir, "w", S_IFDIR | 0755))), ESTALE);
  EXPECT_FALSE(emulator->find(std::string(c.now_at).substr(0, std::string(c.now_at).rfind('/')) + "/w"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovedByUs,
    ::testing::Values(
        MovedDirCase{"moved", "/d", {{"/", "d", "/", "e"}}, "x", "/e/x"},
        MovedDirCase{"moved_again", "/d", {{"/", "d", "/", "e"}, {"/", "e", "/", "f"}}, "x", "/f/x"},
        MovedDirCase{"below_the_moved_one", "/d/sub", {{"/", "d", "/", "e"}}, "y", "/e/sub/y"},
        MovedDirCase{"moved_then_its_parent", "/d/sub", {{"/d", "sub", "/d", "s2"}, {"/", "d", "/", "e"}}, "y",
                     "/e/s2/y"},
        MovedDirCase{"moved_then_removed", "/d/sub", {{"/d", "sub", "/", "s2"}}, "y", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// Directory /d/sub, whose number the kernel keeps (a working directory, a descriptor, an NFS
// handle), and our changes around the move of /d to /e. A lookup under that number may follow
// the move only to where /d/sub itself went: never into a directory that stands at /e/sub
// because ours was removed or moved on, before the move or after it.
struct AroundTheMoveCase {
  struct Step {
    enum Kind { mkdir, mkfile, rmdir, unlink, rename } kind;
    const char* path;
    const char* to = nullptr;
  };
  const char* label;
  std::vector<Step> steps;
  const char* now_at;  // where /d/sub/y then is; null: the lookup answers ESTALE
};
void PrintTo(const AroundTheMoveCase& c, std::ostream* os) { *os << c.label; }

class ChangesAroundOurMove : public Namespace, public ::testing::WithParamInterface<AroundTheMoveCase> {
 protected:
  // The number of `path`, looked up from the root as the kernel would.
  Ino walk(const std::string& path) {
    Ino at = kRootIno;
    for (std::size_t from = 1; from < path.size();) {
      const std::size_t end = std::min(path.find('/', from), path.size());
      auto found = run(lookup_node(*state, at, path.substr(from, end - from)));
      if (!found) return 0;
      at = found->ino;
      from = end + 1;
    }
    return at;
  }
  Errno apply(const AroundTheMoveCase::Step& step) {
    using Step = AroundTheMoveCase::Step;
    const auto split = split_path(step.path);
    if (!split) return EINVAL;
    const Ino parent = walk(std::string(split->first));
    const std::string name(split->second);
    switch (step.kind) {
      case Step::mkdir: return errno_of(run(mknod(*state, parent, name, S_IFDIR | 0755)));
      case Step::mkfile: return errno_of(run(mknod(*state, parent, name, S_IFREG | 0644)));
      case Step::rmdir: return errno_of(run(rmdir(*state, parent, name)));
      case Step::unlink: return errno_of(run(unlink(*state, parent, name)));
      case Step::rename: {
        const auto to = split_path(step.to);
        if (!to) return EINVAL;
        return errno_of(run(rename(*state, parent, name, walk(std::string(to->first)), std::string(to->second))));
      }
    }
    return EINVAL;
  }
};

TEST_P(ChangesAroundOurMove, ALookupUnderTheKeptNumberNeverEndsInADirectoryThatTookItsPlace) {
  const auto& c = GetParam();
  cache_everything();
  const Ino kept = ino("/d/sub");
  ASSERT_NE(kept, 0u);
  for (const auto& step : c.steps) ASSERT_EQ(apply(step), 0) << step.path;
  auto found = run(lookup_node(*state, kept, "y"));
  if (c.now_at) {
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->ino, walk(c.now_at));
  } else {
    EXPECT_EQ(errno_of(found), ESTALE) << "found number " << (found ? found->ino : 0) << ", /e/sub/y has "
                                      << walk("/e/sub/y");
  }
}

using Around = AroundTheMoveCase::Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesAroundOurMove,
    ::testing::Values(
        AroundTheMoveCase{"removed_before_the_move",
                          {{Around::unlink, "/d/sub/y"}, {Around::rmdir, "/d/sub"}, {Around::rename, "/d", "/e"},
                           {Around::mkdir, "/e/sub"}, {Around::mkfile, "/e/sub/y"}},
                          nullptr},
        AroundTheMoveCase{"removed_after_the_move",
                          {{Around::rename, "/d", "/e"}, {Around::unlink, "/e/sub/y"}, {Around::rmdir, "/e/sub"},
                           {Around::mkdir, "/e/sub"}, {Around::mkfile, "/e/sub/y"}},
                          nullptr},
        AroundTheMoveCase{"moved_on_after_the_move",
                          {{Around::rename, "/d", "/e"}, {Around::rename, "/e/sub", "/e/t"}, {Around::mkdir, "/e/sub"},
                           {Around::mkfile, "/e/sub/y"}},
                          nullptr},
        AroundTheMoveCase{"moved_on_with_a_directory_between",
                          {{Around::rename, "/d", "/e"}, {Around::mkdir, "/e/m"}, {Around::rename, "/e/sub", "/e/m/s"},
                           {Around::rename, "/e/m", "/e/sub"}, {Around::mkfile, "/e/sub/y"}},
                          nullptr},
        AroundTheMoveCase{"replaced_by_a_rename_over_it",
                          {{Around::rename, "/d", "/e"}, {Around::unlink, "/e/sub/y"}, {Around::mkdir, "/o"},
                           {Around::mkfile, "/o/y"}, {Around::rename, "/o", "/e/sub"}},
                          nullptr},
        // Changes beside it leave the place as it is.
        AroundTheMoveCase{"files_and_directories_beside_it_changed",
                          {{Around::rename, "/d", "/e"}, {Around::unlink, "/e/x"}, {Around::mkdir, "/e/subx"},
                           {Around::rename, "/e/subx", "/e/su"}, {Around::rmdir, "/e/su"}, {Around::mkdir, "/q"},
                           {Around::rename, "/q", "/e/q"}},
                          "/e/sub/y"},
        AroundTheMoveCase{"moved_back", {{Around::rename, "/d", "/e"}, {Around::rename, "/e", "/d"}}, "/d/sub/y"},
        AroundTheMoveCase{"changed_below_it", {{Around::rename, "/d", "/e"}, {Around::mkdir, "/e/sub/in"},
                          {Around::rename, "/e/sub/in", "/e/sub/out"}, {Around::rmdir, "/e/sub/out"}}, "/e/sub/y"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Namespace, OtherFileTypesAreNotSupported) {
  for (std::uint32_t type : {std::uint32_t{S_IFIFO}, std::uint32_t{S_IFSOCK}, std::uint32_t{S_IFCHR},
                             std::uint32_t{S_IFBLK}, std::uint32_t{S_IFLNK}, std::uint32_t{0}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(errno_of(run(mknod(*state, kRootIno, "n", type | 0644))), ENOSYS);
  }
  EXPECT_TRUE(emulator->requests().empty());
}

// The GraphQL variables each change sends: directory URIs end with "/", others do not.
TEST_F(Namespace, MutationsAddressTheRemoteUris) {
  struct Case {
    const char* label;
    Operation op;
    const char* operation;
    const char* variables;
  } cases[] = {
      {"mkdir under the root", mkdir_op("n"), "mutation Mkdir(", R"({"path":"zarnik://7.account/n/"})"},
      {"rmdir of it", rmdir_op("/", "n"), "mutation Rmdir(", R"({"path":"zarnik://7.account/n/"})"},
      {"unlink in a directory", unlink_op("/d", "x"), "mutation Unlink(", R"({"path":"zarnik://7.account/d/x"})"},
      {"rename of a directory", rename_op("/d", "sub", "/", "moved"), "mutation VornRenameFuse(",
       R"({"srcPath":"zarnik://7.account/d/sub","destPath":"zarnik://7.account/moved"})"},
  };
  cache_everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.op(*this), 0);
    const std::string body = last_graphql_body();
    EXPECT_TRUE(body.starts_with(std::string(R"({"query":")") + c.operation)) << body;
    EXPECT_TRUE(body.ends_with(std::string(R"(,"variables":)") + c.variables + "}")) << body;
  }
  EXPECT_FALSE(emulator->find("/d/x"));
  EXPECT_TRUE(emulator->find("/moved"));
}

TEST_F(Namespace, MkdirReturnsTheListedDirectoryInsideItsSpans) {
  auto capture = CaptureSink::install();
  auto made = run(mknod(*state, kRootIno, "n", S_IFDIR | 0700));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->kind, FileKind::Directory);
  EXPECT_EQ(made->perm, 0775) << "permissions come from the listing, not the mode";
  EXPECT_EQ(made->ino, ino("/n"));
  ASSERT_TRUE(emulator->find("/n"));

  auto mknod_span = capture->span_named("fs:mknod");
  auto refresh = capture->span_named("fs:refresh_and_then");
  auto mutation = capture->span_named("network:gql.mutation");
  ASSERT_TRUE(mknod_span && refresh && mutation);
  EXPECT_EQ(*tracing::find_field(*mknod_span, "name"), tracing::FieldValue(std::string("n")));
  EXPECT_EQ(*tracing::find_field(*mknod_span, "filetype"), tracing::FieldValue());
  EXPECT_EQ(*tracing::find_field(*refresh, "path"), tracing::FieldValue(std::string("/")));
  EXPECT_TRUE(CaptureSink::is_child(*refresh, *mknod_span));
  EXPECT_TRUE(CaptureSink::is_child(*mutation, *mknod_span));
  EXPECT_FALSE(capture->span_named("fs:create_file"));

  // The fresh listing answers lookups from memory.
  const auto before = listings();
  EXPECT_EQ(run(lookup_node(*state, kRootIno, "n"))->ino, made->ino);
  EXPECT_EQ(listings(), before);
}

TEST_F(Namespace, MknodOfAFileStoresAnEmptyObject) {
  auto capture = CaptureSink::install();
  auto made = run(mknod(*state, ino("/"), "new", S_IFREG | 0640));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->kind, FileKind::RegularFile);
  EXPECT_EQ(made->size, 0u);
  EXPECT_EQ(made->perm, 0777) << "the access level decides, not the mode";
  EXPECT_EQ(emulator->read_file("/new"), std::string());
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 1u);
  EXPECT_EQ(emulator->request_count(RouteKind::graphql), 0u);
  EXPECT_EQ(listings(), 2u) << "the parent is listed before and after the upload";
  EXPECT_EQ(creating(), 0u);

  auto mknod_span = capture->span_named("fs:mknod");
  auto create = capture->span_named("fs:create_file");
  ASSERT_TRUE(mknod_span && create);
  EXPECT_TRUE(CaptureSink::is_child(*create, *mknod_span));
  EXPECT_EQ(*tracing::find_field(*create, "parent"), tracing::FieldValue(std::uint64_t{kRootIno}));
  auto refreshes = capture->spans_named("fs:refresh_and_then");
  ASSERT_EQ(refreshes.size(), 2u);
  for (const auto& r : refreshes) EXPECT_TRUE(CaptureSink::is_child(r, *create));
}

TEST_F(Namespace, CreatingAListedNameIsEexistWithoutUpload) {
  emulator->add_file("/gone", "g");
  cache_everything();
  emulator->remove("/gone");
  struct Case {
    const char* name;
    Errno expected;
  } cases[] = {{"a", EEXIST}, {"d", EEXIST}, {"gone", 0} /* cached, but the fresh listing lacks it */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_of(run(create_file(*state, kRootIno, c.name))), c.expected);
  }
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 1u);
  EXPECT_EQ(emulator->read_file("/a"), "abc");
  EXPECT_EQ(creating(), 0u);
}

TEST_F(Namespace, ConcurrentCreationOfOnePathGivesOneEexist) {
  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::start_upload, Fault::stall(gate));
  auto first = start(create_file(*state, kRootIno, "n"));
  ASSERT_TRUE(gate->wait_arrived(1));

  const auto before = listings();
  EXPECT_EQ(errno_of(run(create_file(*state, kRootIno, "n"))), EEXIST);
  EXPECT_EQ(listings(), before) << "refused before any listing";
  EXPECT_EQ(creating(), 1u) << "the refused call leaves the first one's claim";
  EXPECT_TRUE(run(create_file(*state, kRootIno, "other"))) << "other paths are not held up";

  gate->open();
  auto made = first.get();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 2u);
  EXPECT_EQ(creating(), 0u);
  EXPECT_EQ(errno_of(run(create_file(*state, kRootIno, "n"))), EEXIST) << "now it is listed";
}

// A creation, or a rename into a directory, while our own rename moves that directory waits for
// it; the directory's number has no path then, so each answers ESTALE (the kernel looks the
// directory up again and finds it gone) and stores nothing. A rename
// into its own subtree waits for no one (its destination would be among what it waits for) and
// gets the store's refusal.
TEST_F(Namespace, ChangesIntoADirectoryBeingMovedWaitForItAndFindItGone) {
  auto capture = CaptureSink::install();
  cache_everything();
  const Ino d = ino("/d");
  const auto mutations = emulator->request_count(RouteKind::graphql);
  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::graphql, Fault::stall(gate));
  auto moved = start(rename(*state, kRootIno, "d", kRootIno, "e"));
  ASSERT_TRUE(gate->wait_arrived(1));

  auto made = start(create_file(*state, d, "f"));
  auto dir_made = start(mknod(*state, d, "g", S_IFDIR | 0755));
  auto moved_in = start(rename(*state, kRootIno, "a", d, "h"));
  const bool all_waiting = vorn::testing::eventually([&] {
    return capture->events_with_message("creation waits for a change of a directory above it").size() == 2 &&
           capture->events_with_message("rename waits for another change of its paths").size() == 1;
  });
  const auto uploads = emulator->request_count(RouteKind::start_upload);
  gate->open();
  ASSERT_TRUE(all_waiting);
  EXPECT_EQ(uploads, 0u);
  EXPECT_EQ(errno_of(moved.get()), 0);
  EXPECT_EQ(errno_of(made.get()), ESTALE);
  EXPECT_EQ(errno_of(dir_made.get()), ESTALE);
  EXPECT_EQ(errno_of(moved_in.get()), ESTALE);
  EXPECT_EQ(emulator->request_count(RouteKind::graphql), mutations + 1) << "only the rename reached the service";
  EXPECT_FALSE(emulator->find("/d"));
  EXPECT_TRUE(emulator->find("/a"));
  for (const char* name : {"/e/f", "/e/g", "/e/h"}) EXPECT_FALSE(emulator->find(name)) << name;

  ASSERT_TRUE(run(lookup_node(*state, kRootIno, "e")));
  ASSERT_TRUE(run(lookup_node(*state, ino("/e"), "sub")));
  ::testing::internal::CaptureStderr();
  EXPECT_NE(errno_of(run(rename(*state, kRootIno, "e", ino("/e/sub"), "inside"))), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(emulator->find("/e/sub/y"));
}

// A rename of a directory waits for the creations already under way in it, but creations that
// come while it waits go after it: a directory where files keep being made cannot hold the
// rename off for ever.
TEST_F(Namespace, ARenameWaitingForCreationsInItsDirectoryHoldsNewOnesBack) {
  auto capture = CaptureSink::install();
  cache_everything();
  const Ino d = ino("/d");
  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::start_upload, Fault::stall(gate));
  auto first = start(create_file(*state, d, "first"));
  ASSERT_TRUE(gate->wait_arrived(1));
  auto moved = start(rename(*state, kRootIno, "d", kRootIno, "e"));
  const bool rename_waits = vorn::testing::eventually(
      [&] { return capture->event_with_message("rename waits for another change of its paths").has_value(); });
  auto second = start(create_file(*state, d, "second"));
  const bool second_waits = vorn::testing::eventually(
      [&] { return capture->event_with_message("creation waits for a change of a directory above it").has_value(); });
  gate->open();
  ASSERT_TRUE(rename_waits);
  ASSERT_TRUE(second_waits);
  EXPECT_EQ(errno_of(first.get()), 0);
  EXPECT_EQ(errno_of(moved.get()), 0);
  EXPECT_EQ(errno_of(second.get()), ESTALE);
  EXPECT_TRUE(emulator->find("/e/first"));
  EXPECT_FALSE(emulator->find("/e/second"));
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 1u);
}

TEST_F(Namespace, FailedCreationReleasesThePathForANewAttempt) {
  struct Case {
    const char* label;
    RouteKind kind;
    std::uint64_t nth;  // which request of that kind fails
    Fault fault;
    Errno expected;
    bool stored;  // the empty object exists afterwards (nothing is rolled back)
  } cases[] = {
      {"listing refused", RouteKind::get_subtree, 1, Fault::status(403), EACCES, false},
      {"upload failed", RouteKind::start_upload, 1, Fault::status(500), EIO, false},
      {"second listing failed", RouteKind::get_subtree, 2, Fault::status(400), EIO, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string("n") + std::to_string(&c - cases);
    emulator->fault_nth(c.kind, c.nth, c.fault);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errno_of(run(create_file(*state, kRootIno, name))), c.expected);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(creating(), 0u);
    EXPECT_EQ(emulator->find("/" + name).has_value(), c.stored);
    emulator->clear_faults();
    EXPECT_EQ(errno_of(run(create_file(*state, kRootIno, name))), c.stored ? EEXIST : 0);
  }
}

TEST_F(Namespace, NameThatTurnsOutADirectoryAfterTheUploadIsEisdir) {
  auto gate = std::make_shared<emulator::Gate>();
  Fault answered = Fault::stall(gate);
  answered.response = emulator::ScriptedResponse{200, R"({"data":{"version_id":"v1"}})", {}};
  emulator->push_fault(RouteKind::start_upload, answered);
  auto made = start(create_file(*state, kRootIno, "n"));
  ASSERT_TRUE(gate->wait_arrived(1));
  emulator->add_dir("/n");
  gate->open();
  EXPECT_EQ(errno_of(made.get()), EISDIR);
  EXPECT_EQ(creating(), 0u);
}

// A remote change that failed for no reason of the names' leaves every slot as it was and
// lists nothing.
TEST_F(Namespace, RemoteFailureLeavesTheCacheUnchanged) {
  struct Case {
    const char* label;
    Operation op;
    Fault fault;
    Errno expected;
  } cases[] = {
      {"mkdir, server error", mkdir_op("n"), Fault::status(500), EIO},
      {"rmdir, dropped", rmdir_op("/d", "sub"), Fault::drop_connection(), EIO},
      {"unlink, server error", unlink_op("/", "a"), Fault::status(502), EIO},
      {"rename, server error", rename_op("/", "a", "/d", "b"), Fault::status(500), EIO},
  };
  cache_everything();
  const auto before = slots();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->push_fault(RouteKind::graphql, c.fault);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(*this), c.expected);
    ::testing::internal::GetCapturedStderr();
    // A look at the store, to learn whether the change was made after all, leaves the cache alone.
    EXPECT_EQ(slots(), before);
  }
  EXPECT_TRUE(emulator->find("/a"));
  EXPECT_TRUE(emulator->find("/d/sub/y"));
}

// The store made the change, but its answer was lost on the way (the connection closed, or a
// gateway gave up waiting): the store shows the change made, so it is reported made and the
// cache follows it. Where the store shows something else (another client's node at the name),
// the change stays failed, and the cache lists the names again to show what the store holds.
struct LostAnswerCase {
  const char* label;
  Operation op;
  Fault fault;
  Errno expected;
  std::vector<const char*> gone;   // from the store and the cache afterwards
  std::vector<const char*> there;  // in the store and the cache afterwards
  std::function<void(emulator::Tree&)> meanwhile = nullptr;  // another client, before the answer
  RouteKind route = RouteKind::graphql;
};
void PrintTo(const LostAnswerCase& c, std::ostream* os) { *os << c.label; }

class LostAnswer : public Namespace, public ::testing::WithParamInterface<LostAnswerCase> {
 protected:
  // Looked up name by name from the root, as the kernel does.
  Expected<NodeAttr, Errno> looked_up(std::string_view path) {
    Expected<NodeAttr, Errno> at = run(get_node(*state, kRootIno));
    for (std::size_t pos = 1; at && pos < path.size();) {
      const std::size_t slash = std::min(path.find('/', pos), path.size());
      at = run(lookup_node(*state, at->ino, std::string(path.substr(pos, slash - pos))));
      pos = slash + 1;
    }
    return at;
  }
};

TEST_P(LostAnswer, TheChangeIsReportedAsTheStoreShowsIt) {
  const LostAnswerCase& c = GetParam();
  emulator->add_dir("/e");
  cache_everything();
  for (const char* path : c.gone) ASSERT_TRUE(looked_up(path)) << path;
  Fault fault = c.fault;
  fault.apply = true;
  auto answer = std::make_shared<emulator::Gate>();
  if (c.meanwhile) fault.answer_gate = answer;
  emulator->push_fault(c.route, fault);

  ::testing::internal::CaptureStderr();
  auto done = std::async(std::launch::async, [&] { return c.op(*this); });
  if (c.meanwhile) {
    ASSERT_TRUE(answer->wait_arrived(1));
    emulator->with_tree(c.meanwhile);
    answer->open();
  }
  EXPECT_EQ(done.get(), c.expected);
  ::testing::internal::GetCapturedStderr();

  for (const char* path : c.gone) {
    EXPECT_FALSE(emulator->find(path)) << path;
    auto looked = looked_up(path);
    EXPECT_EQ(looked ? 0 : looked.error(), ENOENT) << path;
  }
  for (const char* path : c.there) {
    EXPECT_TRUE(emulator->find(path)) << path;
    EXPECT_TRUE(looked_up(path)) << path;
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostAnswer,
    ::testing::Values(
        LostAnswerCase{"rmdir_connection_closed", rmdir_op("/", "e"), Fault::drop_connection(), 0, {"/e"}, {"/d"}},
        LostAnswerCase{"unlink_connection_closed", unlink_op("/d", "x"), Fault::drop_connection(), 0, {"/d/x"},
                       {"/d/sub"}},
        LostAnswerCase{"rename_connection_closed", rename_op("/d", "x", "/", "z"), Fault::drop_connection(), 0,
                       {"/d/x"}, {"/z"}},
        LostAnswerCase{"rename_of_a_directory_gateway_timeout", rename_op("/", "d", "/", "m"), Fault::status(504),
                       0, {"/d"}, {"/m/x", "/m/sub/y"}},
        LostAnswerCase{"rename_onto_a_file_gateway_timeout", rename_op("/", "a", "/d", "x"), Fault::status(504), 0,
                       {"/a"}, {"/d/x"}},
        // The node there now could be another client's: the creation stays failed, and the
        // cache shows the node.
        LostAnswerCase{"mkdir_connection_closed", mkdir_op("n"), Fault::drop_connection(), EIO, {}, {"/n"}},
        LostAnswerCase{"create_gateway_timeout", create_op("n"), Fault::status(504), EIO, {}, {"/n"}, nullptr,
                       RouteKind::start_upload},
        LostAnswerCase{"unlink_of_a_name_made_anew_meanwhile", unlink_op("/", "a"), Fault::drop_connection(), EIO,
                       {}, {"/a"}, [](emulator::Tree& t) { t.add_file("/a", "other"); }},
        LostAnswerCase{"rename_onto_a_name_made_anew_meanwhile", rename_op("/d", "x", "/", "z"),
                       Fault::drop_connection(), EIO, {}, {"/z"},
                       [](emulator::Tree& t) {
                         t.unlink("/z");
                         t.add_file("/z", "other");
                       }}),
    [](const auto& info) { return std::string(info.param.label); });

// A removal lost on the way (a gateway that gave up before passing it on) while another client
// moved the directory it was in: the name shows nothing, yet the node is still in the store, at
// the directory's new place. Taken for made, an open file's writes would be dropped at its close.
TEST_F(Namespace, ARemovalWhoseAnswerWasLostIsNotTakenForMadeWhenItsDirectoryMovedAway) {
  emulator->add_dir("/p");
  emulator->add_dir("/p/s");
  cache_everything();
  ASSERT_TRUE(run(lookup_node(*state, ino("/p"), "s")));
  struct Case {
    const char* label;
    Operation op;
    const char* moved;  // by the other client, unannounced
    const char* to;
    const char* kept;  // still in the store afterwards
  } cases[] = {
      {"unlink", unlink_op("/d", "x"), "/d", "/q", "/q/x"},
      {"rmdir", rmdir_op("/p", "s"), "/p", "/r", "/r/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->with_tree([&](emulator::Tree& t) { ASSERT_FALSE(t.rename(c.moved, c.to)); });
    emulator->push_fault(RouteKind::graphql, Fault::status(502));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(*this), EIO);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(emulator->find(c.kept));
    EXPECT_EQ(violations(), std::vector<std::string>{});
  }
}

// A server closes a keep-alive connection once it has sat idle for a while, and that close may
// cross a change sent on it just then; a change cannot be sent again (a repeat after a change
// that was made would be refused), so it must not go out on a connection idle that long. Here
// the server closes as the next request arrives on the connection its last listing used.
TEST_F(Namespace, AChangeAfterAnIdlePauseIsNotLostToTheServersClose) {
  struct Case {
    const char* label;
    Operation op;
    const char* gone;  // from the store afterwards
    const char* made;  // in the store afterwards
  } cases[] = {
      {"mkdir", mkdir_op("n"), nullptr, "/n"},
      {"rmdir", rmdir_op("/", "n"), "/n", nullptr},
      {"unlink", unlink_op("/", "a"), "/a", nullptr},
      {"rename", rename_op("/d", "x", "/d", "z"), "/d/x", "/d/z"},
  };
  cache_everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->push_fault(RouteKind::get_subtree, Fault::closing_after_answer());
    ASSERT_TRUE(run(rest::get_subtree(services(), "/d/sub")));
    let_time_pass(std::chrono::seconds(5));
    const auto changes = emulator->request_count(RouteKind::graphql);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(*this), 0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(emulator->request_count(RouteKind::graphql), changes + 1);
    if (c.gone) {
      EXPECT_FALSE(emulator->find(c.gone));
    }
    if (c.made) {
      EXPECT_TRUE(emulator->find(c.made));
    }
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Changes made one after another share one connection: only an idle pause costs a new one.
TEST_F(Namespace, ChangesInARowShareOneConnection) {
  cache_everything();
  const auto connections = emulator->connections_accepted();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(mkdir_op("n")(*this), 0);
    ASSERT_EQ(rmdir_op("/", "n")(*this), 0);
  }
  EXPECT_EQ(emulator->connections_accepted(), connections);
  EXPECT_FALSE(emulator->find("/n"));
}

// A refusal for what the names are (taken, not empty, absent, of the other kind) may come from
// another client's changes that the cache has not heard of: the listings of the directories the
// change named are expired, to be fetched at their next use; nothing is listed now and no other
// slot changes.
TEST_F(Namespace, ARefusalForTheNamesExpiresTheListingsItNamed) {
  struct Case {
    const char* label;
    Operation op;
    Errno expected;
    std::vector<const char*> expired;
  } cases[] = {
      {"mkdir, name taken", mkdir_op("d"), EEXIST, {"/"}},
      {"rmdir, not empty", rmdir_op("/", "d"), ENOTEMPTY, {"/", "/d"}},
      {"rmdir, absent", rmdir_op("/d", "gone"), ENOENT, {"/d"}},
      {"unlink, not a file", unlink_op("/", "d"), EISDIR, {"/", "/d"}},
      {"rename, source absent", rename_op("/", "nothing", "/d", "b"), ENOENT, {"/", "/d"}},
      {"rename, a file onto a directory", rename_op("/d", "x", "/", "d"), EISDIR, {"/", "/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cache_everything();
    auto expected = slots();
    for (const char* path : c.expired) expected[path] = "stale";
    const auto listed = listings();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(*this), c.expected);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slots(), expected);
    EXPECT_EQ(listings(), listed);
  }
  EXPECT_TRUE(emulator->find("/a"));
  EXPECT_TRUE(emulator->find("/d/sub/y"));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(Namespace, RemovalDropsTheSubtreeAndStalesTheParent) {
  struct Case {
    const char* label;
    Operation op;
    std::vector<const char*> gone;  // slots dropped
    const char* parent;             // becomes stale
  } cases[] = {
      {"unlink", unlink_op("/d", "x"), {"/d/x"}, "/d"},
      {"rmdir of a listed directory", rmdir_op("/d/sub", "z"), {"/d/sub/z"}, "/d/sub"},
  };
  emulator->add_dir("/d/sub/z");
  cache_everything();
  ASSERT_EQ(run(lookup_node(*state, ino("/d/sub/z"), "w")).error(), ENOENT);  // lists z
  ASSERT_EQ(slots()["/d/sub/z"], "dir[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto expected = slots();
    for (auto gone : c.gone) {
      for (auto it = expected.begin(); it != expected.end();) {
        it = (it->first == gone || it->first.starts_with(std::string(gone) + "/")) ? expected.erase(it) : std::next(it);
      }
    }
    expected[c.parent] = "stale";
    const Ino kept = ino(c.gone.front());
    ASSERT_EQ(c.op(*this), 0);
    EXPECT_EQ(slots(), expected);
    // The kernel may hold the removed node's inode open: the path takes a new number when met
    // again, and the old one stands for no path any more.
    EXPECT_TRUE(retired(kept));
    EXPECT_EQ(ino(c.gone.front()), 0u);
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(Namespace, RemovingAPathTheCacheNeverSawDropsNothing) {
  cache_everything();
  emulator->add_dir("/d/unseen");
  emulator->add_file("/d/unseen-file", "u");
  const auto before = slots();
  const auto listed = listings();
  EXPECT_EQ(errno_of(run(rmdir(*state, ino("/d"), "unseen"))), 0);
  EXPECT_EQ(errno_of(run(unlink(*state, ino("/d"), "unseen-file"))), 0);
  EXPECT_EQ(emulator->request_count(RouteKind::graphql), 2u);
  EXPECT_EQ(slots(), before);
  EXPECT_EQ(listings(), listed);
  EXPECT_FALSE(emulator->find("/d/unseen"));
}

// Which slots a rename drops, and which parents go stale.
struct RenameCase {
  const char* label;
  const char* from_parent;
  const char* from_name;
  const char* to_parent;
  const char* to_name;
  std::vector<const char*> dropped;
  std::vector<const char*> stale;
  bool same_name = false;
};
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.label; }

class RenameSlots : public Namespace, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameSlots, DropsSourceAndDestinationAndStalesBothParents) {
  const RenameCase& c = GetParam();
  cache_everything();
  auto expected = slots();
  for (auto path : c.dropped) ASSERT_EQ(expected.erase(path), 1u) << path;
  for (auto path : c.stale) expected[path] = "stale";
  const std::string source = child_path(c.from_parent, c.from_name);
  const Ino source_ino = ino(source);

  ASSERT_EQ(errno_of(run(rename(*state, ino(c.from_parent), c.from_name, ino(c.to_parent), c.to_name))), 0);
  EXPECT_EQ(slots(), expected);
  // The moved node keeps its inode in the kernel: the source path lets go of that number (a
  // rename onto itself moves nothing).
  EXPECT_EQ(retired(source_ino), !c.same_name);
  EXPECT_EQ(ino(source), c.same_name ? source_ino : 0u);
  EXPECT_EQ(violations(), std::vector<std::string>{});

  // The next requests list afresh and see the move.
  auto moved = run(lookup_node(*state, ino(c.to_parent), c.to_name));
  ASSERT_TRUE(moved) << moved.error();
  if (!c.same_name) {
    EXPECT_EQ(run(lookup_node(*state, ino(c.from_parent), c.from_name)).error(), ENOENT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameSlots,
    ::testing::Values(RenameCase{"file_into_another_directory", "/", "a", "/d", "b", {"/a"}, {"/", "/d"}},
                      RenameCase{"directory_with_its_subtree", "/d", "sub", "/", "top", {"/d/sub", "/d/sub/y"},
                                 {"/d", "/"}},
                      RenameCase{"over_a_listed_file", "/", "a", "/d", "x", {"/a", "/d/x"}, {"/", "/d"}},
                      RenameCase{"within_one_directory", "/d", "x", "/d", "z", {"/d/x"}, {"/d"}},
                      RenameCase{"onto_itself", "/d", "x", "/d", "x", {"/d/x"}, {"/d"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Our own change that takes a directory away from its path, its contents included.
struct DirectoryGoneCase {
  const char* label;
  Operation change;
  bool emptied_elsewhere = false;
  // The cache had expired the listings of the directories (an announcement of a change in
  // them), so it no longer lists the children it has numbers for.
  bool listings_expired = false;
};
void PrintTo(const DirectoryGoneCase& c, std::ostream* os) { *os << c.label; }

class DirectoryGone : public Namespace, public ::testing::WithParamInterface<DirectoryGoneCase> {};

// The kernel keeps the inodes of a directory we moved or removed, and of what it held below it
// (a working directory, a cached entry): none of those numbers may stand for a node made later
// at the old path, and a change asked under one of them must not land in that new node.
TEST_P(DirectoryGone, NumbersAtAndBelowItNeverStandForNodesMadeThereLater) {
  cache_everything();
  const std::map<std::string, Ino> before{
      {"/d", ino("/d")}, {"/d/x", ino("/d/x")}, {"/d/sub", ino("/d/sub")}, {"/d/sub/y", ino("/d/sub/y")}};
  if (GetParam().emptied_elsewhere) {
    ASSERT_TRUE(emulator->remove("/d/x"));
    ASSERT_TRUE(emulator->remove("/d/sub"));
  }
  if (GetParam().listings_expired) {
    auto table = state->table.try_write();
    ASSERT_TRUE(table);
    for (const char* dir : {"/d", "/d/sub"}) ASSERT_TRUE(expire_listing(**table, before.at(dir)));
  }
  ASSERT_EQ(GetParam().change(*this), 0);
  const auto moved_x = emulator->read_file("/e/x");

  // The same paths made anew.
  auto d = run(mknod(*state, kRootIno, "d", S_IFDIR | 0755));
  ASSERT_TRUE(d) << d.error();
  auto sub = run(mknod(*state, d->ino, "sub", S_IFDIR | 0755));
  ASSERT_TRUE(sub) << sub.error();
  auto x = run(create_file(*state, d->ino, "x"));
  ASSERT_TRUE(x) << x.error();
  auto y = run(create_file(*state, sub->ino, "y"));
  ASSERT_TRUE(y) << y.error();
  const std::map<std::string, Ino> after{{"/d", d->ino}, {"/d/x", x->ino}, {"/d/sub", sub->ino}, {"/d/sub/y", y->ino}};

  for (const auto& [path, old] : before) {
    SCOPED_TRACE(path);
    EXPECT_NE(after.at(path), old);
    EXPECT_EQ(errno_of(run(get_node(*state, old))), ENOENT);
  }
  // The old file numbers reach neither the new files nor the moved ones: the kernel is told
  // they are stale and looks the names up again.
  for (const char* file : {"/d/x", "/d/sub/y"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(errno_of(run(truncate(*state, before.at(file), 1, std::nullopt))), ESTALE);
    auto opened = run(open(*state, before.at(file), kOpenReadWrite));
    if (opened) {
      ADD_FAILURE() << "opened";
      (void)run(release(*state, before.at(file), opened->fh, kOpenReadWrite));
    } else {
      EXPECT_EQ(opened.error(), ENOENT);
    }
  }
  EXPECT_EQ(emulator->read_file("/d/x"), "");
  EXPECT_EQ(emulator->read_file("/e/x"), moved_x);
  // Asked under the old directories: nothing is made in the new ones, and the answer says the
  // directory's number is stale (not an I/O error), so that the kernel looks its name up again.
  for (auto [dir, child] : {std::pair{"/d", "x"}, std::pair{"/d/sub", "y"}}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(errno_of(run(create_file(*state, before.at(dir), "z"))), ESTALE);
    EXPECT_EQ(errno_of(run(mknod(*state, before.at(dir), "w", S_IFDIR | 0755))), ESTALE);
    EXPECT_EQ(errno_of(run(rename(*state, before.at(dir), child, kRootIno, "moved"))), ESTALE);
    EXPECT_EQ(errno_of(run(unlink(*state, before.at(dir), child))), ESTALE);
    EXPECT_FALSE(emulator->find(std::string(dir) + "/z"));
    EXPECT_FALSE(emulator->find(std::string(dir) + "/w"));
  }
  EXPECT_FALSE(emulator->find("/moved"));
  EXPECT_TRUE(emulator->find("/d/x"));
  EXPECT_TRUE(emulator->find("/d/sub/y"));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryGone,
    ::testing::Values(DirectoryGoneCase{"renamed", rename_op("/", "d", "/", "e")},
                      DirectoryGoneCase{"renamed_with_its_listings_expired", rename_op("/", "d", "/", "e"), false,
                                        true},
                      // Emptied by another client first: the cache still binds what it held.
                      DirectoryGoneCase{"removed", rmdir_op("/", "d"), true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Namespace, RenameUnderAParentCachedAsAFileIsEnotdirAfterTheMove) {
  cache_everything();
  // Remotely /a became a directory; the cache still holds the file.
  emulator->remove("/a");
  emulator->add_dir("/a");
  EXPECT_EQ(errno_of(run(rename(*state, ino("/d"), "x", ino("/a"), "x"))), ENOTDIR);
  EXPECT_TRUE(emulator->find("/a/x")) << "nothing is rolled back";
  EXPECT_EQ(slots().count("/d/x"), 0u) << "the source was dropped before the check";
  EXPECT_EQ(slots()["/d"], "stale");
}

}  // namespace
}  // namespace vorn::fs
