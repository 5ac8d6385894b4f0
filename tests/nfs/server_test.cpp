// The server over real loopback connections: binding, calls in flight together on one
// connection, calls cut into fragments and TCP segments, and the refusals that close one
// connection and leave the others served.
#include "nfs/server/nfs_server.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "memory_filesystem.hpp"
#include "nfs/server/file_handle.hpp"
#include "nfs/server/nfs3_program.hpp"
#include "rpc_wire.hpp"
#include "support/test_runtime.hpp"
#include "tracing/spawn.hpp"

namespace vorn::nfs_server {
namespace {

using testing::call_record;
using testing::CallFields;
using testing::MemoryFilesystem;
using testing::parse_reply;
using testing::RawClient;

// The instance id built into every file handle the tests make; SetUp gives the server the same id,
// so handles from make_file_handle name files of this server.
constexpr std::uint64_t kInstance = 77;

class ServerTest : public ::testing::Test {
 protected:
  // Binds to port 0 so the system picks a free port, which RawClient then uses, and starts serve
  // on the runtime; served holds the serve loop's final error code. The 4096-byte record cap is
  // the one the ClosingRecords cases cross by one byte.
  void SetUp() override {
    ServerOptions options;
    options.instance_id = kInstance;
    options.max_record_bytes = 4096;
    auto bound = NfsListener::bind(runtime.executor(), fs, "127.0.0.1:0", options);
    ASSERT_TRUE(bound) << bound.error();
    port = bound->port();
    EXPECT_EQ(bound->local_address(), "127.0.0.1:" + std::to_string(port));
    served = tracing::spawn(runtime.executor(), serve(std::move(*bound)), boost::asio::use_future);
  }

  // Builds a call for file `id` without a record mark; call_record wraps the handle with `xid`,
  // and read_call differs only in its last call field and in adding an offset and a count.
  static std::vector<char> getattr_call(std::uint32_t xid, FileId id) {
    XdrWriter args;
    args.var_opaque(make_file_handle(kInstance, id));
    return call_record(CallFields{xid, 100003, 3, 1}, args.take());
  }
  // Reads 100 bytes from offset 0; the ordering test expects a five-byte file to come back whole
  // with end of file set.
  static std::vector<char> read_call(std::uint32_t xid, FileId id) {
    XdrWriter args;
    args.var_opaque(make_file_handle(kInstance, id));
    args.u64(0);
    args.u32(100);
    return call_record(CallFields{xid, 100003, 3, 6}, args.take());
  }
  // The first word of the results, which the tests compare with 0 for a call that succeeded.
  static std::uint32_t nfs_status(const std::vector<char>& reply) {
    auto parsed = parse_reply(reply);
    return parsed.results().u32();
  }

  vorn::testing::TestRuntime runtime{2};
  std::shared_ptr<MemoryFilesystem> fs = std::make_shared<MemoryFilesystem>();
  std::uint16_t port = 0;
  std::future<std::error_code> served;
};

// Each case binds a fresh listener, and refusals are checked by prefix, since rfind from position
// 0 matches only at the start. Loopback addresses of both families bind, while the wildcard, other
// hosts, a missing port, a named port, a port over 65535 and a host name are refused.
TEST(ServerBind, AcceptsLoopbackOnly) {
  vorn::testing::TestRuntime runtime{1};
  auto fs = std::make_shared<MemoryFilesystem>();
  struct Case {
    const char* address;
    const char* error;  // beginning of the refusal, or null
  };
  for (const Case& c : {Case{"127.0.0.1:0", nullptr}, Case{"[::1]:0", nullptr},
                        Case{"0.0.0.0:0", "the NFS server listens on loopback addresses only, not 0.0.0.0:0"},
                        Case{"192.0.2.1:2049", "the NFS server listens on loopback addresses only"},
                        Case{"127.0.0.1", "invalid NFS listen address"},
                        Case{"127.0.0.1:port", "invalid NFS listen address"},
                        Case{"127.0.0.1:70000", "invalid NFS listen address"},
                        Case{"localhost:0", "invalid NFS listen address"}}) {
    SCOPED_TRACE(c.address);
    auto bound = NfsListener::bind(runtime.executor(), fs, c.address);
    if (!c.error) {
      EXPECT_TRUE(bound) << bound.error();
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().rfind(c.error, 0), 0u) << bound.error();
  }
}

// The first listener stays open while the second binds its exact address, so the second must fail
// and its message names that address before the system's own reason.
TEST(ServerBind, ReportsAPortInUse) {
  vorn::testing::TestRuntime runtime{1};
  auto fs = std::make_shared<MemoryFilesystem>();
  auto first = NfsListener::bind(runtime.executor(), fs, "127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string address = first->local_address();
  auto second = NfsListener::bind(runtime.executor(), fs, address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("failed to bind the NFS listener on " + address + ": ", 0), 0u) << second.error();
}

TEST_F(ServerTest, AnswersCallsOfOneConnectionInTheOrderTheyFinish) {
  const FileId file = fs->add_file(1, "f", "hello");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  fs->hold_reads();
  ASSERT_TRUE(client.send_call(read_call(1, file)));
  ASSERT_TRUE(client.send_call(getattr_call(2, file)));

  // The read waits at the gate, so the later getattr must be answered first.
  auto first = client.next_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(parse_reply(*first).xid, 2u);
  EXPECT_EQ(nfs_status(*first), 0u);

  fs->open_reads();
  auto second = client.next_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(parse_reply(*second).xid, 1u);
  auto parsed = parse_reply(*second);
  // The results hold the status, then an attributes flag whose block is skipped as 84 bytes when
  // present, then count 5, end of file set because five bytes fall short of the 100 asked, then
  // the data.
  XdrReader r = parsed.results();
  ASSERT_EQ(r.u32(), 0u);
  if (r.boolean()) (void)r.fixed_opaque(84);
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_TRUE(r.boolean());
  auto data = r.var_opaque(100);
  EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
}

TEST_F(ServerTest, ReassemblesCallsSentInFragmentsAndSmallSegments) {
  RawClient client(port);
  // One call in three fragments, each sent byte by byte.
  const auto record = getattr_call(5, 1);
  // With cuts at bytes 3 and 30, the first fragment does not even hold the whole xid and the
  // second ends inside the arguments, so nothing can be parsed until all three are joined.
  const std::size_t cut1 = 3, cut2 = 30;
  std::vector<char> stream;
  // Each fragment gets a four-byte big-endian mark: its length in the low bits, with
  // kLastFragmentBit only on the last. call_record adds no mark, so these are the stream's only
  // marks; the first is 3, sent as bytes 0, 0, 0, 3.
  auto fragment = [&](std::size_t from, std::size_t to, bool last) {
    const std::uint32_t mark = static_cast<std::uint32_t>(to - from) | (last ? kLastFragmentBit : 0);
    for (int shift : {24, 16, 8, 0}) stream.push_back(static_cast<char>(mark >> shift));
    stream.insert(stream.end(), record.begin() + static_cast<std::ptrdiff_t>(from),
                  record.begin() + static_cast<std::ptrdiff_t>(to));
  };
  fragment(0, cut1, false);
  fragment(cut1, cut2, false);
  fragment(cut2, record.size(), true);
  // One send per byte means a mark or a body may reach the server split at any byte, so the reader
  // has to resume partial marks as well as partial bodies.
  for (char byte : stream) ASSERT_TRUE(client.send_bytes({byte}));
  auto reply = client.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply).xid, 5u);
  EXPECT_EQ(nfs_status(*reply), 0u);
}

// ---- READ replies, answered by a task or at once on the connection ----

struct ReadCase {
  const char* name;
  std::uint64_t offset;
  std::uint32_t count;
};

// What a READ of `c` must carry: the file's bytes in the range, end of file when short.
struct ReadExpectation {
  std::string data;
  bool eof = false;
};

// Example: in the 200003-byte file, offset 200001 with count 3 gets 2 bytes and end of file;
// offset 200000 with count 3 gets all 3 and no end of file; count 0 at offset 7 gets nothing and
// no end of file, since 0 < 0 is false.
ReadExpectation expected_read(const std::string& content, std::uint64_t offset, std::uint32_t count) {
  const std::uint32_t asked = std::min(count, kMaxReadBytes);
  ReadExpectation e;
  // substr would throw for an offset beyond the end, so such reads keep the empty data.
  if (offset < content.size()) e.data = content.substr(offset, asked);
  e.eof = e.data.size() < asked;
  return e;
}

// Checks a READ reply record (mark included) word by word: its length, status, attributes,
// count, end-of-file flag, the bytes themselves, and zero padding up to the record's end.
void expect_read_reply(const std::vector<char>& record, const ReadExpectation& want, FileId file) {
  // The unsigned char casts keep bytes of 0x80 and above from sign-extending into the upper bits
  // of the rebuilt mark.
  const std::uint32_t mark = (std::uint32_t{static_cast<unsigned char>(record[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(record[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(record[2])} << 8) |
                             static_cast<unsigned char>(record[3]);
  // With the last-fragment bit removed, the mark must equal the rest of the record, so each reply
  // is sent as one whole fragment.
  EXPECT_EQ(mark & ~kLastFragmentBit, record.size() - kRecordMarkBytes);
  auto parsed = parse_reply(record);
  // Both words must be 0, an accepted and successful reply, before the results that follow can be
  // read.
  ASSERT_EQ(parsed.reply_stat, 0u);
  ASSERT_EQ(parsed.stat, 0u);
  XdrReader r = parsed.results();
  ASSERT_EQ(r.u32(), 0u) << "status";
  ASSERT_TRUE(r.boolean()) << "attributes after the read";
  ASSERT_EQ(r.u32(), 1u) << "a regular file";
  (void)r.fixed_opaque(4 * 4 + 8 * 2 + 8);  // mode, nlink, uid, gid, size, used, rdev
  (void)r.u64();                            // fsid
  EXPECT_EQ(r.u64(), file);
  (void)r.fixed_opaque(3 * 8);  // times
  EXPECT_EQ(r.u32(), want.data.size()) << "count";
  EXPECT_EQ(r.boolean(), want.eof) << "end of file";
  // The opaque's own length word must agree with the count word read just before it.
  const std::uint32_t length = r.u32();
  ASSERT_EQ(length, want.data.size());
  // Example: two bytes of data take two zero bytes of padding, so exactly four bytes may remain
  // and no more.
  ASSERT_EQ(r.remaining(), xdr_padded(length)) << "nothing but the data and its padding follows";
  const auto rest = r.rest();
  EXPECT_TRUE(std::string(rest.data(), length) == want.data) << "the read's own bytes";
  EXPECT_EQ(std::string(rest.data() + length, rest.size() - length), std::string(rest.size() - length, '\0'));
  EXPECT_TRUE(r.ok());
}

// Bytes that differ from one offset to the next, so that a reply of the wrong range shows.
std::string patterned(std::size_t size) {
  // Example: bytes 225 and 251 are 26 apart, where the i * 7 term repeats, yet they read 'p' and
  // 'q' because i / 251 grew by one; a range shifted by a multiple of 26 stops matching once it
  // spans a multiple of 251.
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return content;
}

// Each test runs twice: with the parameter true, the filesystem answers reads of files made by
// add_file at once; with false, every read goes through a task.
class ReadReplies : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A file whose READs the filesystem answers at once, when the case asks for it.
  FileId add_file(const std::string& name, const std::string& content) {
    const FileId file = fs->add_file(1, name, content);
    if (GetParam()) fs->answer_reads_at_once(file);
    return file;
  }
  // The same call as ServerTest::read_call, but with the case's own offset and count.
  static std::vector<char> read_call(std::uint32_t xid, FileId id, std::uint64_t offset, std::uint32_t count) {
    XdrWriter args;
    args.var_opaque(make_file_handle(kInstance, id));
    args.u64(offset);
    args.u32(count);
    return call_record(CallFields{xid, 100003, 3, 6}, args.take());
  }
  // Every reply of `client` until `count` have come, by xid.
  static std::map<std::uint32_t, std::vector<char>> replies(RawClient& client, std::size_t count) {
    // Stops once `count` distinct xids have come or next_reply fails; a duplicate fails the
    // expectation and, since emplace keeps the first reply, does not count toward `count`.
    std::map<std::uint32_t, std::vector<char>> by_xid;
    while (by_xid.size() < count) {
      auto reply = client.next_reply();
      if (!reply) break;
      const std::uint32_t xid = parse_reply(*reply).xid;
      EXPECT_TRUE(by_xid.emplace(xid, std::move(*reply)).second) << "a second reply to " << xid;
    }
    return by_xid;
  }
};

// A file of an odd size, so that reads ending at its end need padding.
constexpr std::size_t kOddFileBytes = 200003;

TEST_P(ReadReplies, CarryExactlyTheirOwnBytesAtEveryEdgeOfTheFile) {
  const std::string content = patterned(kOddFileBytes);
  const FileId file = add_file("odd", content);
  const ReadCase cases[] = {
      {"start", 0, 100},
      {"unaligned", 1, 5},
      {"unaligned_large", 3, 131072},
      {"crossing_the_end", 131072, 131072},
      {"up_to_the_end", kOddFileBytes - 3, 3},
      {"one_past_the_end_asked", kOddFileBytes - 2, 3},
      {"at_the_end", kOddFileBytes, 10},
      {"far_past_the_end", 5000000, 10},
      {"nothing_asked", 7, 0},
      {"over_the_largest_read", 0, 2 * kMaxReadBytes},
  };
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  // Sent together, as a client pipelines them.
  std::vector<char> burst;
  // Xids start at 100 so that each reply maps back to its case by index; with_mark adds the record
  // mark that call_record leaves out.
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const auto record = testing::with_mark(read_call(100 + i, file, cases[i].offset, cases[i].count));
    burst.insert(burst.end(), record.begin(), record.end());
  }
  ASSERT_TRUE(client.send_bytes(burst));
  auto by_xid = replies(client, std::size(cases));
  ASSERT_EQ(by_xid.size(), std::size(cases));
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_read_reply(by_xid[100 + i], expected_read(content, cases[i].offset, cases[i].count), file);
  }
  // Every case reaches the filesystem once, including those past the end and the one asking for
  // nothing.
  EXPECT_EQ(fs->reads(), static_cast<int>(std::size(cases)));
  // With the parameter true every read must take the at-once path, and with false none may.
  EXPECT_EQ(fs->reads_answered_at_once(), GetParam() ? fs->reads() : 0);
  EXPECT_GT(fs->read_data_handed_back(), 0) << "written replies hand their data back for later READs";
}

TEST_P(ReadReplies, ManyPipelinedCallsMixedWithOthersAreEachAnsweredOnceWithTheirBytes) {
  // More replies than the client's socket takes before it reads, so replies wait for room,
  // and READs answered at once go beside READs of another file and GETATTRs that run as tasks.
  const std::string content = patterned(3 * 131072 + 5);
  const FileId at_once = add_file("at_once", content);
  const FileId by_task = fs->add_file(1, "by_task", content);
  // Of the 300 xids, the 60 multiples of 5 are getattrs; the other 240 are reads, 120 of odd xids
  // on at_once and 120 of even xids on by_task, a file added without answer_reads_at_once.
  constexpr std::uint32_t kCalls = 300;
  struct Read {
    FileId file;
    std::uint64_t offset;
    std::uint32_t count;
  };
  std::map<std::uint32_t, Read> reads;
  std::vector<char> burst;
  for (std::uint32_t xid = 1; xid <= kCalls; ++xid) {
    std::vector<char> record;
    if (xid % 5 == 0) {
      record = getattr_call(xid, at_once);
    } else {
      // Offsets step by 40009 modulo the file size, and counts grow from 66567 at xid 1 to 373805
      // at xid 299; expected_read caps any count above kMaxReadBytes.
      const Read read{xid % 2 == 0 ? by_task : at_once, (std::uint64_t{xid} * 40009) % content.size(),
                      65536 + xid * 1031};
      reads[xid] = read;
      record = read_call(xid, read.file, read.offset, read.count);
    }
    record = testing::with_mark(std::move(record));
    burst.insert(burst.end(), record.begin(), record.end());
  }
  RawClient client(port);
  ASSERT_TRUE(client.send_bytes(burst));
  auto by_xid = replies(client, kCalls);
  ASSERT_EQ(by_xid.size(), kCalls);
  for (const auto& [xid, reply] : by_xid) {
    SCOPED_TRACE("xid " + std::to_string(xid));
    auto read = reads.find(xid);
    if (read == reads.end()) {
      EXPECT_EQ(nfs_status(reply), 0u);
      continue;
    }
    expect_read_reply(reply, expected_read(content, read->second.offset, read->second.count), read->second.file);
  }
  EXPECT_EQ(fs->reads(), static_cast<int>(reads.size()));
  // Only reads of at_once can take the at-once path, so the expected count is the 120 reads on
  // that file.
  const auto of_the_first = std::count_if(reads.begin(), reads.end(), [&](const auto& r) { return r.second.file == at_once; });
  EXPECT_EQ(fs->reads_answered_at_once(), GetParam() ? static_cast<int>(of_the_first) : 0);
  EXPECT_GT(fs->read_data_handed_back(), 0) << "written replies hand their data back for later READs";
}

// The name function turns the parameter into a readable suffix on each test's name.
INSTANTIATE_TEST_SUITE_P(Paths, ReadReplies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "answered_at_once" : "answered_by_a_task"; });

struct ClosingCase {
  const char* name;
  std::vector<char> bytes;
};

class ClosingRecords : public ServerTest, public ::testing::WithParamInterface<ClosingCase> {};

// The offender completes a normal call first, so the refusal comes on a connection already in use;
// afterwards the older connection and a new one must both still be answered.
TEST_P(ClosingRecords, CloseOnlyTheirConnection) {
  RawClient other(port);
  ASSERT_TRUE(other.send_call(getattr_call(1, 1)));
  ASSERT_TRUE(other.next_reply());

  RawClient offender(port);
  ASSERT_TRUE(offender.send_call(getattr_call(2, 1)));
  ASSERT_TRUE(offender.next_reply());
  ASSERT_TRUE(offender.send_bytes(GetParam().bytes));
  EXPECT_FALSE(offender.next_reply()) << "the connection should be closed";

  ASSERT_TRUE(other.send_call(getattr_call(3, 1)));
  auto reply = other.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply).xid, 3u);
  RawClient fresh(port);
  ASSERT_TRUE(fresh.send_call(getattr_call(4, 1)));
  EXPECT_TRUE(fresh.next_reply());
}

std::vector<char> oversized_mark() { return {'\x80', '\x00', '\x10', '\x01'}; }  // 4097 bytes, cap 4096
// Each fragment alone is under the 4096-byte cap, but together they are one byte over; the stream
// stops after the second mark, so the connection has to close on the marks' total without the rest
// of the body.
std::vector<char> oversized_fragments() {
  std::vector<char> bytes = {'\x00', '\x00', '\x08', '\x00'};  // 2048, not last
  bytes.resize(bytes.size() + 2048, 'a');
  for (char c : {'\x80', '\x00', '\x08', '\x01'}) bytes.push_back(c);  // 2049 more
  return bytes;
}
// A complete record of only four bytes, too short for the rest of a call header, so it fails after
// its mark has been accepted.
std::vector<char> header_only_xid() { return testing::with_mark({0, 0, 0, 9}); }

INSTANTIATE_TEST_SUITE_P(Records, ClosingRecords,
                         ::testing::Values(ClosingCase{"oversized_record", oversized_mark()},
                                           ClosingCase{"oversized_over_fragments", oversized_fragments()},
                                           ClosingCase{"malformed_header", header_only_xid()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::nfs_server
