// The server over real loopback connections: binding, calls in flight together on one
// connection, calls cut into fragments and TCP segments, and the refusals that close one
// connection and leave the others served.
#include "nfs/server/nfs_server.hpp"

#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "memory_filesystem.hpp"
#include "nfs/server/file_handle.hpp"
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

constexpr std::uint64_t kInstance = 77;

class ServerTest : public ::testing::Test {
 protected:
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

  static std::vector<char> getattr_call(std::uint32_t xid, FileId id) {
    XdrWriter args;
    args.var_opaque(make_file_handle(kInstance, id));
    return call_record(CallFields{xid, 100003, 3, 1}, args.take());
  }
  static std::vector<char> read_call(std::uint32_t xid, FileId id) {
    XdrWriter args;
    args.var_opaque(make_file_handle(kInstance, id));
    args.u64(0);
    args.u32(100);
    return call_record(CallFields{xid, 100003, 3, 6}, args.take());
  }
  static std::uint32_t nfs_status(const std::vector<char>& reply) {
    auto parsed = parse_reply(reply);
    return parsed.results().u32();
  }

  vorn::testing::TestRuntime runtime{2};
  std::shared_ptr<MemoryFilesystem> fs = std::make_shared<MemoryFilesystem>();
  std::uint16_t port = 0;
  std::future<std::error_code> served;
};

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
  const std::size_t cut1 = 3, cut2 = 30;
  std::vector<char> stream;
  auto fragment = [&](std::size_t from, std::size_t to, bool last) {
    const std::uint32_t mark = static_cast<std::uint32_t>(to - from) | (last ? kLastFragmentBit : 0);
    for (int shift : {24, 16, 8, 0}) stream.push_back(static_cast<char>(mark >> shift));
    stream.insert(stream.end(), record.begin() + static_cast<std::ptrdiff_t>(from),
                  record.begin() + static_cast<std::ptrdiff_t>(to));
  };
  fragment(0, cut1, false);
  fragment(cut1, cut2, false);
  fragment(cut2, record.size(), true);
  for (char byte : stream) ASSERT_TRUE(client.send_bytes({byte}));
  auto reply = client.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply).xid, 5u);
  EXPECT_EQ(nfs_status(*reply), 0u);
}

struct ClosingCase {
  const char* name;
  std::vector<char> bytes;
};

class ClosingRecords : public ServerTest, public ::testing::WithParamInterface<ClosingCase> {};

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
std::vector<char> oversized_fragments() {
  std::vector<char> bytes = {'\x00', '\x00', '\x08', '\x00'};  // 2048, not last
  bytes.resize(bytes.size() + 2048, 'a');
  for (char c : {'\x80', '\x00', '\x08', '\x01'}) bytes.push_back(c);  // 2049 more
  return bytes;
}
std::vector<char> header_only_xid() { return testing::with_mark({0, 0, 0, 9}); }

INSTANTIATE_TEST_SUITE_P(Records, ClosingRecords,
                         ::testing::Values(ClosingCase{"oversized_record", oversized_mark()},
                                           ClosingCase{"oversized_over_fragments", oversized_fragments()},
                                           ClosingCase{"malformed_header", header_only_xid()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::nfs_server
