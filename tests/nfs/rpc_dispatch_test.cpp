// From a call record to its reply, without sockets: the RPC header's refusals, the MOUNT and
// NFS procedures over an in-memory filesystem, file handles, the read-only refusals and the
// READDIR byte budgets.
#include "nfs/server/rpc_dispatch.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_filesystem.hpp"
#include "nfs/server/file_handle.hpp"
#include "nfs/server/mount_path.hpp"
#include "nfs/server/nfs3_program.hpp"
#include "rpc_wire.hpp"
#include "support/test_runtime.hpp"

namespace vorn::nfs_server {
namespace {

using testing::call_record;
using testing::CallFields;
using testing::MemoryFilesystem;
using testing::parse_reply;
using testing::ParsedReply;

// Server instance baked into every file handle; a handle made for any other instance is answered
// as stale.
constexpr std::uint64_t kInstance = 0x1122334455667788ull;
// reply_stat values: 0 for an accepted reply, 1 for a denied one.
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kDenied = 1;

// Serialises the procedure arguments that `write` produces into XDR bytes.
std::vector<char> args_of(const std::function<void(XdrWriter&)>& write) {
  XdrWriter w;
  write(w);
  return w.take();
}

class DispatchTest : public ::testing::Test {
 protected:
  // The filesystem is read-only unless a subclass asks otherwise. `fs` is declared before
  // `context`, so it already exists when the context is built from it.
  explicit DispatchTest(Capabilities capabilities = Capabilities::read_only)
      : fs(std::make_shared<MemoryFilesystem>(capabilities)), context(fs, kInstance) {}

  // Answers one call record as if it came from 127.0.0.1. An empty result means the server gives
  // no reply at all; a reply is flattened with its record mark, which parse_reply skips by
  // default.
  std::optional<std::vector<char>> answer(const std::vector<char>& record) {
    auto reply = runtime.run(answer_record(context, record, "127.0.0.1"));
    if (!reply) return std::nullopt;
    return reply->flatten();
  }
  // Sends a call with the default fields: xid 1, version 3 and an AUTH_SYS credential. A missing
  // reply fails the test but still returns an all-zero ParsedReply, so the caller does not crash.
  ParsedReply call(std::uint32_t program, std::uint32_t procedure, const std::vector<char>& args = {}) {
    CallFields fields;
    fields.program = program;
    fields.procedure = procedure;
    auto reply = answer(call_record(fields, args));
    EXPECT_TRUE(reply);
    return reply ? parse_reply(*reply) : ParsedReply{};
  }
  ParsedReply nfs(Nfs3Proc proc, const std::function<void(XdrWriter&)>& write) {
    return call(kNfsProgram, static_cast<std::uint32_t>(proc), args_of(write));
  }
  // Writes the handle of file `id` for this server instance as an XDR variable-length opaque.
  static void handle(XdrWriter& w, FileId id) { w.var_opaque(make_file_handle(kInstance, id)); }

  vorn::testing::TestRuntime runtime{2};
  // Shared with the context, so tests can add files before calling and count the filesystem calls
  // afterwards.
  std::shared_ptr<MemoryFilesystem> fs;
  ServerContext context;
};

// ---- the RPC header and the routing to programs ----

struct HeaderCase {
  const char* name;
  CallFields fields;
  std::vector<char> args;
  std::uint32_t reply_stat;
  // accept_stat when accepted, reject_stat when denied.
  std::uint32_t stat;
  std::vector<std::uint32_t> detail;  // words after the status (mismatch ranges)
};

CallFields call_fields(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
              std::uint32_t flavor = testing::kAuthSys, std::uint32_t rpc_version = 2) {
  // The xid is always 9, which each case then checks is echoed back.
  return CallFields{9, program, version, procedure, flavor, rpc_version};
}

class HeaderRefusals : public DispatchTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderRefusals, AnswersAsTheRpcStandardSays) {
  const HeaderCase& c = GetParam();
  auto reply = answer(call_record(c.fields, c.args));
  ASSERT_TRUE(reply);
  ParsedReply p = parse_reply(*reply);
  EXPECT_EQ(p.xid, 9u);
  EXPECT_EQ(p.reply_stat, c.reply_stat);
  EXPECT_EQ(p.stat, c.stat);
  XdrReader rest = p.results();
  // Reads the detail words in order; nothing may follow them.
  for (std::uint32_t word : c.detail) EXPECT_EQ(rest.u32(), word);
  EXPECT_EQ(rest.remaining(), 0u);
  // None of these calls may touch the filesystem, whether they are NULL procedures or refusals.
  EXPECT_EQ(fs->calls(), 0);
}

// Program 100003 is NFS and 100005 is MOUNT. Accepted stat 1 is PROG_UNAVAIL, 2 is PROG_MISMATCH
// followed by the lowest and highest supported versions (3 and 3), 3 is PROC_UNAVAIL and 4 is
// GARBAGE_ARGS. A denied stat of 0 is RPC_MISMATCH with versions 2 to 2, and 1 is AUTH_ERROR with
// AUTH_BADCRED (1). The truncated GETATTR declares 20 opaque bytes but sends only two.
INSTANTIATE_TEST_SUITE_P(
    Calls, HeaderRefusals,
    ::testing::Values(
        HeaderCase{"nfs_null_with_auth_sys", call_fields(100003, 3, 0), {}, kAccepted, 0, {}},
        HeaderCase{"mount_null_with_auth_none", call_fields(100005, 3, 0, testing::kAuthNone), {}, kAccepted, 0, {}},
        HeaderCase{"unknown_program", call_fields(100004, 3, 0), {}, kAccepted, 1, {}},
        HeaderCase{"nfs_version_2", call_fields(100003, 2, 0), {}, kAccepted, 2, {3, 3}},
        HeaderCase{"nfs_version_4", call_fields(100003, 4, 0), {}, kAccepted, 2, {3, 3}},
        HeaderCase{"mount_version_1", call_fields(100005, 1, 0), {}, kAccepted, 2, {3, 3}},
        HeaderCase{"nfs_procedure_22", call_fields(100003, 3, 22), {}, kAccepted, 3, {}},
        HeaderCase{"mount_procedure_6", call_fields(100005, 3, 6), {}, kAccepted, 3, {}},
        HeaderCase{"truncated_getattr", call_fields(100003, 3, 1), {0, 0, 0, 20, 'V', 'N'}, kAccepted, 4, {}},
        HeaderCase{"getattr_without_arguments", call_fields(100003, 3, 1), {}, kAccepted, 4, {}},
        HeaderCase{"handle_over_64_bytes", call_fields(100003, 3, 1),
                   args_of([](XdrWriter& w) { w.var_opaque(std::vector<char>(65, 'x')); }), kAccepted, 4, {}},
        HeaderCase{"rpc_version_3", call_fields(100003, 3, 0, testing::kAuthSys, 3), {}, kDenied, 0, {2, 2}},
        HeaderCase{"auth_flavour_dh", call_fields(100003, 3, 0, 3), {}, kDenied, 1, {1}},
        HeaderCase{"auth_flavour_gss", call_fields(100003, 3, 0, 6), {}, kDenied, 1, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  std::vector<char> record;
};

class MalformedHeaders : public DispatchTest, public ::testing::WithParamInterface<MalformedCase> {};

// A record that cannot be read as a call gets no reply, and the filesystem is never consulted.
TEST_P(MalformedHeaders, GetNoReplySoTheConnectionCloses) {
  EXPECT_FALSE(answer(GetParam().record));
  EXPECT_EQ(fs->calls(), 0);
}

// A valid NULL call cut down to its first `bytes` bytes. At 8 only xid and msg_type remain; at 20
// the cut falls after the version word, before the procedure.
std::vector<char> header_cut(std::size_t bytes) {
  auto record = call_record(call_fields(100003, 3, 0));
  record.resize(bytes);
  return record;
}

std::vector<char> reply_not_call() {
  auto record = call_record(call_fields(100003, 3, 0));
  // Byte 7 is the low byte of the big-endian second word, msg_type.
  record[7] = 1;  // msg_type REPLY
  return record;
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedHeaders,
                         ::testing::Values(MalformedCase{"three_bytes", {0, 0, 1}},
                                           MalformedCase{"xid_and_type_only", header_cut(8)},
                                           MalformedCase{"cut_before_procedure", header_cut(20)},
                                           MalformedCase{"a_reply", reply_not_call()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, GarbledAuthSysCredentialIsABadCredential) {
  // Built by hand because call_record always writes a well-formed credential.
  XdrWriter w;
  w.u32(9);
  w.u32(0);
  w.u32(2);
  w.u32(100003);
  w.u32(3);
  w.u32(0);
  w.u32(testing::kAuthSys);
  XdrWriter body;
  body.u32(1);
  body.u32(300);  // a machine name longer than 255 bytes, cut short
  // The body holds a stamp and a name length of 300 with no name bytes, so the AUTH_SYS credential
  // cannot be decoded.
  w.var_opaque(body.bytes());
  // An AUTH_NONE verifier with an empty body.
  w.u32(0);
  w.u32(0);
  auto reply = answer(w.take());
  ASSERT_TRUE(reply);
  ParsedReply p = parse_reply(*reply);
  EXPECT_EQ(p.reply_stat, kDenied);
  EXPECT_EQ(p.stat, 1u);  // AUTH_ERROR
  EXPECT_EQ(p.results().u32(), 1u);  // AUTH_BADCRED
}

// ---- file handles ----

struct HandleCase {
  const char* name;
  std::vector<char> handle;
  NfsStatus status;
};

// The handle for `id` under `instance`, as a byte vector for the test cases.
std::vector<char> handle_bytes(std::uint64_t instance, FileId id) {
  auto h = make_file_handle(instance, id);
  return {h.begin(), h.end()};
}

class HandleChecks : public DispatchTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleChecks, AreAnsweredBeforeTheFilesystemIsAsked) {
  ParsedReply p = nfs(Nfs3Proc::getattr, [](XdrWriter& w) { w.var_opaque(GetParam().handle); });
  ASSERT_EQ(p.stat, 0u);
  EXPECT_EQ(p.results().u32(), static_cast<std::uint32_t>(GetParam().status));
  // Handles are validated before the filesystem is asked: only a good handle produces exactly one
  // filesystem call.
  EXPECT_EQ(fs->calls(), GetParam().status == NfsStatus::ok ? 1 : 0);
}

// A valid handle with its first byte overwritten, which must be refused as a bad handle.
std::vector<char> flipped_magic() {
  auto h = handle_bytes(kInstance, 1);
  h[0] = 'X';
  return h;
}

// A well-formed handle from another instance is stale. An empty handle, one that is a byte short,
// one with a damaged first byte, and one naming file id 0 are all bad handles.
INSTANTIATE_TEST_SUITE_P(
    Handles, HandleChecks,
    ::testing::Values(HandleCase{"this_instance", handle_bytes(kInstance, 1), NfsStatus::ok},
                      HandleCase{"other_instance", handle_bytes(kInstance + 1, 1), NfsStatus::stale},
                      HandleCase{"empty", {}, NfsStatus::badhandle},
                      HandleCase{"one_byte_short", std::vector<char>(kFileHandleBytes - 1, 'V'), NfsStatus::badhandle},
                      HandleCase{"wrong_magic", flipped_magic(), NfsStatus::badhandle},
                      HandleCase{"file_id_zero", handle_bytes(kInstance, 0), NfsStatus::badhandle}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the read-only refusals ----

struct ModifyingCase {
  const char* name;
  Nfs3Proc proc;
  std::function<void(XdrWriter&)> args;
  // The number of absent optional fields in the procedure's NFSv3 failure result. For example,
  // RENAME carries two wcc_data, each with absent pre- and post-operation attributes, hence 4;
  // LINK carries a post_op_attr plus one wcc_data, hence 3.
  int absent;  // FALSE words after the status
};

// Directory operation arguments naming `name` in file 1, which MNT of "/" resolves to.
void diropargs(XdrWriter& w, const char* name) {
  w.var_opaque(make_file_handle(kInstance, 1));
  w.string(name);
}
// An sattr3 that changes nothing: set_mode, set_uid, set_gid and set_size all false, then atime
// and mtime as DONT_CHANGE (0).
void empty_sattr3(XdrWriter& w) {
  for (int i = 0; i < 4; ++i) w.boolean(false);
  w.u32(0);
  w.u32(0);
}

class ReadOnlyRefusals : public DispatchTest, public ::testing::WithParamInterface<ModifyingCase> {};

TEST_P(ReadOnlyRefusals, AnswerRofsWithoutCallingTheFilesystem) {
  const ModifyingCase& c = GetParam();
  ParsedReply p = nfs(c.proc, c.args);
  ASSERT_EQ(p.stat, 0u);
  XdrReader r = p.results();
  EXPECT_EQ(r.u32(), static_cast<std::uint32_t>(NfsStatus::rofs));
  // r.ok() confirms the reader never ran past the end, so the reply holds exactly the status and
  // the absent fields.
  for (int i = 0; i < c.absent; ++i) EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(fs->calls(), 0);
}

// The arguments are complete and well-formed, so the only reason for the refusal is the read-only
// filesystem. WRITE uses stable mode 2 (FILE_SYNC); CREATE uses mode 0 (UNCHECKED, with sattr3) or
// 2 (EXCLUSIVE, with an 8-byte verifier); MKNOD type 7 is a FIFO.
INSTANTIATE_TEST_SUITE_P(
    Procedures, ReadOnlyRefusals,
    ::testing::Values(
        ModifyingCase{"setattr", Nfs3Proc::setattr,
                      [](XdrWriter& w) {
                        w.var_opaque(make_file_handle(kInstance, 1));
                        empty_sattr3(w);
                        w.boolean(false);
                      },
                      2},
        ModifyingCase{"write", Nfs3Proc::write,
                      [](XdrWriter& w) {
                        w.var_opaque(make_file_handle(kInstance, 1));
                        w.u64(0);
                        w.u32(3);
                        w.u32(2);
                        w.string("abc");
                      },
                      2},
        ModifyingCase{"create_unchecked", Nfs3Proc::create,
                      [](XdrWriter& w) {
                        diropargs(w, "new");
                        w.u32(0);
                        empty_sattr3(w);
                      },
                      2},
        ModifyingCase{"create_exclusive", Nfs3Proc::create,
                      [](XdrWriter& w) {
                        diropargs(w, "new");
                        w.u32(2);
                        w.u64(42);
                      },
                      2},
        ModifyingCase{"mkdir", Nfs3Proc::mkdir,
                      [](XdrWriter& w) {
                        diropargs(w, "d");
                        empty_sattr3(w);
                      },
                      2},
        ModifyingCase{"symlink", Nfs3Proc::symlink,
                      [](XdrWriter& w) {
                        diropargs(w, "l");
                        empty_sattr3(w);
                        w.string("/target");
                      },
                      2},
        ModifyingCase{"mknod_fifo", Nfs3Proc::mknod,
                      [](XdrWriter& w) {
                        diropargs(w, "p");
                        w.u32(7);
                        empty_sattr3(w);
                      },
                      2},
        ModifyingCase{"remove", Nfs3Proc::remove, [](XdrWriter& w) { diropargs(w, "f"); }, 2},
        ModifyingCase{"rmdir", Nfs3Proc::rmdir, [](XdrWriter& w) { diropargs(w, "d"); }, 2},
        ModifyingCase{"rename", Nfs3Proc::rename,
                      [](XdrWriter& w) {
                        diropargs(w, "a");
                        diropargs(w, "b");
                      },
                      4},
        ModifyingCase{"link", Nfs3Proc::link,
                      [](XdrWriter& w) {
                        w.var_opaque(make_file_handle(kInstance, 1));
                        diropargs(w, "l");
                      },
                      3},
        ModifyingCase{"commit", Nfs3Proc::commit,
                      [](XdrWriter& w) {
                        w.var_opaque(make_file_handle(kInstance, 1));
                        w.u64(0);
                        w.u32(0);
                      },
                      2}),
    [](const auto& info) { return std::string(info.param.name); });

class WritableDispatchTest : public DispatchTest {
 protected:
  WritableDispatchTest() : DispatchTest(Capabilities::read_write) {}
};

// The result is read as status, then a present post_op_fh3 handle, then present attributes whose
// first word is the file type.
TEST_F(WritableDispatchTest, ModifyingProceduresReachTheFilesystem) {
  ParsedReply made = nfs(Nfs3Proc::mkdir, [](XdrWriter& w) {
    diropargs(w, "fresh");
    empty_sattr3(w);
  });
  XdrReader r = made.results();
  ASSERT_EQ(r.u32(), 0u);
  ASSERT_TRUE(r.boolean());  // handle follows
  auto handle = r.var_opaque(64);
  // The returned handle must decode back to a file id for this instance.
  auto id = file_id_of(handle, kInstance);
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.boolean());  // attributes follow
  EXPECT_EQ(r.u32(), static_cast<std::uint32_t>(FileType::dir));

  ParsedReply found = nfs(Nfs3Proc::lookup, [](XdrWriter& w) { diropargs(w, "fresh"); });
  XdrReader l = found.results();
  ASSERT_EQ(l.u32(), 0u);
  auto looked_up = l.var_opaque(64);
  // LOOKUP's success result opens directly with the object handle. Only the MKDIR is counted as a
  // modifying call.
  EXPECT_EQ(file_id_of(looked_up, kInstance).value(), *id);
  EXPECT_EQ(fs->modifying_calls(), 1);
}

// ---- reads and the file-system information ----

TEST_F(DispatchTest, ReadAsksNoMoreThanTheAdvertisedMaximum) {
  // The file is larger than the maximum by 300000 bytes, so a full-size read cannot reach the end.
  const FileId file = fs->add_file(1, "big", std::string(kMaxReadBytes + 300000, 'z'));
  ParsedReply p = nfs(Nfs3Proc::read, [&](XdrWriter& w) {
    handle(w, file);
    w.u64(0);
    w.u32(kMaxReadBytes * 2);
  });
  XdrReader r = p.results();
  ASSERT_EQ(r.u32(), 0u);
  // Skips the optional post-operation attributes, an 84-byte fattr3 when present.
  if (r.boolean()) (void)r.fixed_opaque(84);
  // A request for twice the maximum is clamped: the count, eof false and the data length all equal
  // exactly kMaxReadBytes.
  EXPECT_EQ(r.u32(), kMaxReadBytes);
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.var_opaque(kMaxReadBytes * 2).size(), kMaxReadBytes);
}

TEST_F(DispatchTest, FsinfoAdvertisesReadsOf1MiB) {
  // File 1 is the root. The result's first two words after its attributes are rtmax and rtpref.
  ParsedReply p = nfs(Nfs3Proc::fsinfo, [&](XdrWriter& w) { handle(w, 1); });
  XdrReader r = p.results();
  ASSERT_EQ(r.u32(), 0u);
  ASSERT_TRUE(r.boolean());
  (void)r.fixed_opaque(84);
  EXPECT_EQ(r.u32(), 1048576u);  // rtmax
  EXPECT_EQ(r.u32(), 1048576u);  // rtpref
}

// ---- MOUNT ----

class MountTest : public DispatchTest {
 protected:
  // Calls a MOUNT procedure whose only argument is a dirpath: 1 is MNT and 3 is UMNT.
  ParsedReply mount(std::uint32_t procedure, const std::string& path) {
    return call(100005, procedure, args_of([&](XdrWriter& w) { w.string(path); }));
  }
};

TEST_F(MountTest, MntResolvesPathsToDirectoryHandles) {
  const FileId a = fs->add_dir(1, "a");
  const FileId b = fs->add_dir(a, "b");
  fs->add_file(a, "f", "x");
  struct Case {
    std::string path;
    std::uint32_t status;
    FileId id;
  };
  // "" and "/" both resolve to the root (id 1), and extra slashes are ignored. A path ending at a
  // file fails with 20 (NOTDIR), and a missing name with 2 (NOENT).
  for (const Case& c : {Case{"/", 0, 1}, Case{"", 0, 1}, Case{"/a/b", 0, b}, Case{"a//b/", 0, b},
                        Case{"/a/f", 20, 0}, Case{"/missing", 2, 0}}) {
    SCOPED_TRACE(c.path);
    ParsedReply p = mount(1, c.path);
    ASSERT_EQ(p.stat, 0u);
    XdrReader r = p.results();
    ASSERT_EQ(r.u32(), c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(file_id_of(r.var_opaque(64), kInstance).value(), c.id);
    // After the handle come two accepted flavours, AUTH_SYS first and then AUTH_NONE.
    ASSERT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), testing::kAuthSys);
    EXPECT_EQ(r.u32(), testing::kAuthNone);
  }
}

// Walks DUMP's mountlist: a TRUE before each entry, then a hostname of at most 255 bytes and a
// directory of at most 1024; FALSE ends the list.
std::vector<std::pair<std::string, std::string>> dump_entries(const ParsedReply& reply) {
  XdrReader r = reply.results();
  std::vector<std::pair<std::string, std::string>> out;
  while (r.boolean()) {
    std::string host = r.string(255);
    out.emplace_back(std::move(host), r.string(1024));
  }
  return out;
}

TEST_F(MountTest, DumpListsMountsUntilUnmounted) {
  fs->add_dir(1, "a");
  mount(1, "/");
  mount(1, "/a");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Entries appear in mount order, under the host address passed to answer_record.
  EXPECT_EQ(dump_entries(call(100005, 2)), (Entries{{"127.0.0.1", "/"}, {"127.0.0.1", "/a"}}));
  mount(3, "/");
  EXPECT_EQ(dump_entries(call(100005, 2)), (Entries{{"127.0.0.1", "/a"}}));
  // Procedure 4, UMNTALL, drops the remaining entry for this host.
  call(100005, 4);
  EXPECT_TRUE(dump_entries(call(100005, 2)).empty());
}

TEST_F(MountTest, DumpKeepsEachPathOnceInItsNormalForm) {
  fs->add_dir(fs->add_dir(1, "a"), "b");
  // Eleven spellings of three paths produce only three entries, each in its normal form.
  for (const char* spelling : {"/a", "//a", "/a/", "a", "///a//", "/a/b", "a//b/", "//a/b//", "", "/", "//"}) {
    mount(1, spelling);
  }
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dump_entries(call(100005, 2)),
            (Entries{{"127.0.0.1", "/a"}, {"127.0.0.1", "/a/b"}, {"127.0.0.1", "/"}}));
  mount(3, "//a/b/");  // UMNT of another spelling of the same path
  EXPECT_EQ(dump_entries(call(100005, 2)), (Entries{{"127.0.0.1", "/a"}, {"127.0.0.1", "/"}}));
}

TEST_F(MountTest, DumpHoldsTheNewestMountsUpToItsBound) {
  // Ten more mounts than the list holds, so the ten oldest (d0 to d9) are dropped and d10 becomes
  // the first entry.
  const std::size_t n = MountList::kDefaultMaxEntries + 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "d" + std::to_string(i);
    fs->add_dir(1, name);
    mount(1, "/" + name);
  }
  const auto entries = dump_entries(call(100005, 2));
  ASSERT_EQ(entries.size(), MountList::kDefaultMaxEntries);
  EXPECT_EQ(entries.front().second, "/d10");
  EXPECT_EQ(entries.back().second, "/d" + std::to_string(n - 1));
}

TEST_F(MountTest, RepliesStayWithinTheirEstimateWithTheListFullOfTheLongestEntries) {
  const std::string longest_host(255, 'h');
  auto mount_as = [&](const std::string& host, std::uint32_t procedure, const std::vector<char>& args) {
    CallFields fields;
    fields.program = 100005;
    fields.procedure = procedure;
    const std::vector<char> record = call_record(fields, args);
    auto reply = runtime.run(answer_record(context, record, host));
    EXPECT_TRUE(reply);
    // The flattened reply size, record mark included, alongside reply_estimate for the same
    // record.
    return std::pair{reply ? reply->flatten().size() : 0, reply_estimate(context, record)};
  };
  // Names without a leading slash: the list keeps them with one, a byte past what was sent.
  auto longest_path = [](std::size_t i) {
    std::string name = std::to_string(i);
    // A unique 1024-byte name: the decimal index padded with 'p', e.g. "0" followed by 1023 'p'.
    return name + std::string(1024 - name.size(), 'p');
  };
  // Fills the list to its bound with 255-byte hosts and the longest paths, checking each MNT reply
  // against its estimate along the way.
  for (std::size_t i = 0; i < MountList::kDefaultMaxEntries; ++i) {
    fs->add_dir(1, longest_path(i));
    const auto [size, estimate] =
        mount_as(longest_host, 1, args_of([&](XdrWriter& w) { w.string(longest_path(i)); }));
    EXPECT_LE(size, estimate) << "MNT";
  }
  ASSERT_EQ(context.mounts.entries().size(), MountList::kDefaultMaxEntries);
  // With the list at its largest, the procedures that take no arguments must still stay within
  // their estimates.
  for (const auto& [procedure, name] : {std::pair{0u, "NULL"}, std::pair{2u, "DUMP"}, std::pair{4u, "UMNTALL"},
                                        std::pair{5u, "EXPORT"}}) {
    const auto [size, estimate] = mount_as("127.0.0.1", procedure, {});
    EXPECT_LE(size, estimate) << name;
  }
}

TEST(MountPath, NormalForm) {
  struct Case {
    const char* path;
    const char* normal;
  };
  for (const Case& c : {Case{"", "/"}, Case{"/", "/"}, Case{"///", "/"}, Case{"a", "/a"}, Case{"/a/", "/a"},
                        Case{"//a//b///", "/a/b"}, Case{"/a/./b", "/a/./b"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normal_mount_path(c.path), c.normal);
  }
}

TEST_F(MountTest, ExportListsTheRootForEveryone) {
  // EXPORT (procedure 5) returns a single export, "/", with an empty group list, followed by the
  // end of the list.
  ParsedReply p = call(100005, 5);
  XdrReader r = p.results();
  ASSERT_TRUE(r.boolean());
  EXPECT_EQ(r.string(1024), "/");
  EXPECT_FALSE(r.boolean());  // no groups
  EXPECT_FALSE(r.boolean());  // no further export
  EXPECT_EQ(r.remaining(), 0u);
}

// ---- READDIR and READDIRPLUS budgets ----

struct Page {
  std::vector<std::pair<FileId, std::string>> entries;
  bool eof = false;
  NfsStatus status = NfsStatus::ok;
  // Counted from the word after accept_stat.
  std::size_t reply_bytes = 0;  // after the RPC header
};

struct BudgetCase {
  const char* name;
  bool plus;
  // The byte budget checked against each reply.
  std::uint32_t count;     // READDIR count, READDIRPLUS maxcount
  std::uint32_t dircount;  // READDIRPLUS only
};

class ReaddirBudgets : public DispatchTest, public ::testing::WithParamInterface<BudgetCase> {
 protected:
  void SetUp() override {
    // Names of every length from 1 to 40 bytes, so entries of many sizes share a page.
    for (int i = 0; i < 120; ++i) {
      // Names are the numbers 1000 to 1119 followed by i % 37 'n's, so each is unique and 4 to 40
      // bytes long; for example, i = 38 gives "1038n".
      std::string name = std::to_string(1000 + i) + std::string(static_cast<std::size_t>(i % 37), 'n');
      names.insert(name);
      fs->add_file(dir_id(), name, "x");
    }
  }
  FileId dir_id() {
    // Created on first use, so the directory exists before SetUp adds any file to it.
    if (dir == 0) dir = fs->add_dir(1, "dir");
    return dir;
  }

  // Requests one page starting after `cookie`. SetUp has already set `dir`.
  Page page(FileId cookie) {
    const BudgetCase& c = GetParam();
    ParsedReply p = nfs(c.plus ? Nfs3Proc::readdirplus : Nfs3Proc::readdir, [&](XdrWriter& w) {
      handle(w, dir);
      w.u64(cookie);
      // A cookie verifier of zero.
      w.u64(0);
      if (c.plus) w.u32(c.dircount);
      w.u32(c.count);
    });
    Page out;
    out.reply_bytes = p.rest.size();
    XdrReader r = p.results();
    out.status = static_cast<NfsStatus>(r.u32());
    // Skips the directory's optional attributes, which are present on failure as well.
    if (r.boolean()) (void)r.fixed_opaque(84);
    if (out.status != NfsStatus::ok) return out;
    (void)r.fixed_opaque(8);
    while (r.boolean()) {
      const FileId id = r.u64();
      std::string name = r.string(255);
      EXPECT_EQ(r.u64(), id);  // the cookie is the entry's file id
      if (c.plus) {
        EXPECT_TRUE(r.boolean());
        EXPECT_EQ(static_cast<FileType>(r.u32()), FileType::reg);
        (void)r.fixed_opaque(80);
        EXPECT_TRUE(r.boolean());
        EXPECT_EQ(file_id_of(r.var_opaque(64), kInstance).value(), id);
      }
      out.entries.emplace_back(id, std::move(name));
    }
    out.eof = r.boolean();
    EXPECT_TRUE(r.ok());
    return out;
  }

  FileId dir = 0;
  std::set<std::string> names;
};

TEST_P(ReaddirBudgets, PageThroughEveryEntryOnceWithinTheByteCount) {
  const BudgetCase& c = GetParam();
  std::vector<std::string> seen;
  FileId cookie = 0;
  for (int pages = 0;; ++pages) {
    // Guards against a server that never sets eof.
    ASSERT_LT(pages, 1000) << "the listing does not end";
    Page p = page(cookie);
    ASSERT_EQ(p.status, NfsStatus::ok);
    // Every reply must fit within the requested count.
    EXPECT_LE(p.reply_bytes, c.count);
    if (!p.eof) {
      ASSERT_FALSE(p.entries.empty()) << "a page that is not the last must move on";
    }
    for (auto& [id, name] : p.entries) seen.push_back(name);
    // Cookies are file ids, so the next page resumes after the last entry of this one.
    if (!p.entries.empty()) cookie = p.entries.back().first;
    if (p.eof) break;
  }
  // Every name must appear exactly once, and in the set's sorted order.
  EXPECT_EQ(seen, std::vector<std::string>(names.begin(), names.end()));
  // The filesystem was never asked for more entries than a reply could carry.
  EXPECT_LE(fs->readdir_max_seen(), readdir_entry_bound(c.count, c.plus));
}

// One-entry budgets of 180 and 300 still fit a single entry of up to 40 bytes. A small dircount
// limits READDIRPLUS independently of its maxcount.
INSTANTIATE_TEST_SUITE_P(Budgets, ReaddirBudgets,
                         ::testing::Values(BudgetCase{"readdir_one_entry", false, 180, 0},
                                           BudgetCase{"readdir_small", false, 512, 0},
                                           BudgetCase{"readdir_large", false, 65536, 0},
                                           BudgetCase{"plus_one_entry", true, 300, 0},
                                           BudgetCase{"plus_small", true, 1024, 0},
                                           BudgetCase{"plus_small_dircount", true, 65536, 100},
                                           BudgetCase{"plus_large", true, 65536, 8192}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, ReaddirBelowOneEntryIsTooSmall) {
  const FileId dir = fs->add_dir(1, "d");
  fs->add_file(dir, std::string(40, 'a'), "");
  // With one 40-byte name, counts of 0, 100 and 130 are all too small to hold a reply carrying it.
  for (std::uint32_t count : {0u, 100u, 130u}) {
    SCOPED_TRACE(count);
    ParsedReply p = nfs(Nfs3Proc::readdir, [&](XdrWriter& w) {
      handle(w, dir);
      w.u64(0);
      w.u64(0);
      w.u32(count);
    });
    EXPECT_EQ(p.results().u32(), static_cast<std::uint32_t>(NfsStatus::toosmall));
  }
}

TEST_F(DispatchTest, ReaddirOfAFileIsNotADirectory) {
  const FileId file = fs->add_file(1, "f", "x");
  ParsedReply p = nfs(Nfs3Proc::readdir, [&](XdrWriter& w) {
    handle(w, file);
    w.u64(0);
    w.u64(0);
    w.u32(4096);
  });
  // READDIR on a regular file fails with NOTDIR.
  EXPECT_EQ(p.results().u32(), static_cast<std::uint32_t>(NfsStatus::notdir));
}

}  // namespace
}  // namespace vorn::nfs_server
