// The server against clients that try to make it hold too much or stop serving: connections
// past the connection bound and past the process's descriptors, clients that pipeline READs
// and never read the replies, listings asked with the largest byte counts, records that never
// complete, and MNT calls with every spelling of a path. In each, a well-behaved client is
// answered while the flood goes on and afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "memory_filesystem.hpp"
#include "nfs/server/file_handle.hpp"
#include "nfs/server/nfs3_program.hpp"
#include "nfs/server/nfs_server.hpp"
#include "rpc_wire.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"
#include "tracing/capture.hpp"
#include "tracing/spawn.hpp"

namespace vorn::nfs_server {
namespace {

using namespace std::chrono_literals;
using testing::call_record;
using testing::CallFields;
using testing::MemoryFilesystem;
using testing::parse_reply;
using testing::RawClient;
using testing::with_mark;
using vorn::testing::eventually;

constexpr std::uint64_t kInstance = 91;
// Only keeps a broken server from hanging a test; never a measure.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr std::uint32_t kMountProgram = 100005;

constexpr const char* kRefusedEvent = "NFS connections refused: too many open connections";
constexpr const char* kPausedEvent = "accepting NFS connections paused";
constexpr const char* kIncompleteEvent = "NFS record incomplete at its time limit, closing its connection";

std::vector<char> nfs_call(std::uint32_t xid, Nfs3Proc proc, const std::function<void(XdrWriter&)>& write) {
  XdrWriter args;
  write(args);
  return call_record(CallFields{xid, kNfsProgram, kNfsVersion, static_cast<std::uint32_t>(proc)}, args.take());
}
std::vector<char> getattr_call(std::uint32_t xid, FileId id) {
  return nfs_call(xid, Nfs3Proc::getattr, [&](XdrWriter& w) { w.var_opaque(make_file_handle(kInstance, id)); });
}
std::vector<char> read_call(std::uint32_t xid, FileId id, std::uint32_t count) {
  return nfs_call(xid, Nfs3Proc::read, [&](XdrWriter& w) {
    w.var_opaque(make_file_handle(kInstance, id));
    w.u64(0);
    w.u32(count);
  });
}
std::vector<char> mnt_call(std::uint32_t xid, const std::string& path) {
  XdrWriter args;
  args.string(path);
  return call_record(CallFields{xid, kMountProgram, 3, 1}, args.take());
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    options.instance_id = kInstance;
    auto bound = NfsListener::bind(runtime.executor(), fs, "127.0.0.1:0", options);
    ASSERT_TRUE(bound) << bound.error();
    port = bound->port();
    served = tracing::spawn(runtime.executor(), serve(std::move(*bound)), boost::asio::use_future);
  }

  std::unique_ptr<RawClient> client() { return std::make_unique<RawClient>(port, kHangGuard); }

  // The client's GETATTR of the root gets its successful reply.
  static ::testing::AssertionResult answered(RawClient& client, std::uint32_t xid) {
    if (!client.send_call(getattr_call(xid, 1))) return ::testing::AssertionFailure() << "send failed";
    auto reply = client.next_reply();
    if (!reply) return ::testing::AssertionFailure() << "no reply";
    auto parsed = parse_reply(*reply);
    if (parsed.xid != xid || parsed.stat != 0 || parsed.results().u32() != 0) {
      return ::testing::AssertionFailure() << "unexpected reply to xid " << xid;
    }
    return ::testing::AssertionSuccess();
  }

  bool serving() const { return served.wait_for(0s) != std::future_status::ready; }
  std::size_t events(const char* message) const { return capture->events_with_message(message).size(); }

  // Declared first: it outlives the runtime whose threads record into it.
  tracing::CaptureSink::Installed capture = tracing::CaptureSink::install(tracing::Level::Warn);
  vorn::testing::TestRuntime runtime{2};
  std::shared_ptr<MemoryFilesystem> fs = std::make_shared<MemoryFilesystem>();
  std::uint16_t port = 0;
  std::future<std::error_code> served;
};

TEST_F(HostileClientsTest, ConnectionsPastTheBoundAreClosedAtOnceWithOneWarningPerBurst) {
  ServerOptions options;
  options.max_connections = 4;
  start(options);
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(client());
    ASSERT_TRUE(answered(*held.back(), 2));
  }

  for (int i = 0; i < 20; ++i) {
    RawClient extra(port, std::chrono::seconds(10));
    ASSERT_TRUE(extra.connected());
    ASSERT_TRUE(extra.closed_by_server()) << "connection " << i << " past the bound";
    if (i % 5 == 0) {
      EXPECT_TRUE(answered(*good, 10 + i));
    }
  }
  EXPECT_EQ(events(kRefusedEvent), 1u);

  // A place that frees is taken again.
  held.pop_back();
  std::unique_ptr<RawClient> next;
  ASSERT_TRUE(eventually([&] {
    next = client();
    return answered(*next, 3);
  }));
  EXPECT_TRUE(answered(*good, 4));
  EXPECT_TRUE(serving());
}

// Lowers this process's descriptor limit to what is open now and `spare` more; restores it.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(HostileClientsTest, RunningOutOfDescriptorsPausesAcceptingAndServingGoesOn) {
  start();
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));
  {
    LoweredFileLimit limit(40);
    ASSERT_TRUE(limit.lowered());
    // Kept back so that, once the flood has taken every other descriptor, one more connection
    // can be queued at the listener with none left for the server to accept it with.
    std::vector<int> reserve;
    for (int i = 0; i < 4; ++i) reserve.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(reserve.back(), 0);

    // The server's accepted sockets and these share the process's descriptors.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (;;) {
      auto c = std::make_unique<RawClient>(port, kHangGuard);
      if (!c->has_socket()) break;
      ASSERT_TRUE(c->connected());
      flood.push_back(std::move(c));
      ASSERT_LT(flood.size(), 1000u);
    }
    while (!reserve.empty()) {
      ::close(reserve.back());
      reserve.pop_back();
      auto c = std::make_unique<RawClient>(port, kHangGuard);
      if (!c->has_socket()) continue;
      ASSERT_TRUE(c->connected());
      flood.push_back(std::move(c));
      break;
    }
    ASSERT_TRUE(eventually([&] { return events(kPausedEvent) > 0 || !serving(); }));
    EXPECT_TRUE(serving()) << "the serving loop ended";
    EXPECT_TRUE(answered(*good, 2));

    // Afterwards, still under the low limit: accepting has gone on.
    flood.clear();
    for (int fd : reserve) ::close(fd);
    auto fresh = client();
    ASSERT_TRUE(fresh->connected());
    EXPECT_TRUE(answered(*fresh, 3));
  }
  EXPECT_TRUE(answered(*good, 4));
  EXPECT_EQ(events(kPausedEvent), 1u);
  EXPECT_TRUE(serving());
}

TEST_F(HostileClientsTest, ClientsThatDoNotReadTheirRepliesStopBeingRead) {
  // Only the replies' bytes bound what the server takes on, not the count of calls.
  ServerOptions options;
  options.max_calls_per_connection = 1000;
  start(options);
  const ServerOptions defaults;
  constexpr std::uint32_t kReadBytes = 128 * 1024;  // as a common client asks
  const FileId file = fs->add_file(1, "big", std::string(kReadBytes, 'x'));
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));

  // Tens of clients, each pipelining READs of 128 KiB and reading nothing; the reads
  // are held at the filesystem so the calls the server has taken on stay visible there.
  constexpr int kClients = 20;
  constexpr int kReadsEach = 300;
  std::vector<char> burst;
  for (int i = 0; i < kReadsEach; ++i) {
    const auto record = with_mark(read_call(100 + i, file, kReadBytes));
    burst.insert(burst.end(), record.begin(), record.end());
  }
  fs->hold_reads();
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kClients; ++i) {
    flood.push_back(client());
    ASSERT_TRUE(flood.back()->send_bytes(burst));
  }
  // Each connection takes on only the READs whose replies fit its budget: the budget's worth
  // of such replies, less the headers.
  const int per_connection = static_cast<int>(defaults.max_reply_bytes_per_connection / kReadBytes);
  ASSERT_TRUE(eventually([&] { return fs->reads() >= kClients * (per_connection - 1); }));
  // The server has room to take on more, but does not, while the others are answered.
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(answered(*good, 2));
  EXPECT_LE(fs->reads(), kClients * per_connection);

  // Replies flow until the clients' socket buffers are full; then the connections owe their
  // budget in replies written or queued, and are read no further, while the others are still
  // answered. Counting only the calls that run, the server would take every READ.
  fs->open_reads();
  // Answered until the flood has stopped being read: the READs taken no longer grow over two
  // rounds of answers.
  for (int seen = -1, still = 0; still < 2 && fs->reads() < kClients * kReadsEach;) {
    still = seen == fs->reads() ? still + 1 : 0;
    seen = fs->reads();
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(answered(*good, 3));
  }
  EXPECT_LT(fs->reads(), kClients * kReadsEach);
  flood.clear();
  EXPECT_TRUE(answered(*good, 4));
  auto fresh = client();
  EXPECT_TRUE(answered(*fresh, 5));
}

TEST_F(HostileClientsTest, CallsPaddedToTheLargestRecordCountTheirRecords) {
  start();
  const ServerOptions defaults;
  const FileId file = fs->add_file(1, "small", "x");
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));

  // READs of one byte, each padded with trailing bytes to the largest record the server takes:
  // their replies are small, but each call holds its whole record while it runs.
  constexpr int kClients = 4;
  constexpr int kCallsEach = 80;  // more than the calls one connection may run at once
  std::vector<char> burst;
  for (int i = 0; i < kCallsEach; ++i) {
    auto record = read_call(100 + i, file, 1);
    record.resize(defaults.max_record_bytes);
    const auto marked = with_mark(std::move(record));
    burst.insert(burst.end(), marked.begin(), marked.end());
  }
  fs->hold_reads();
  std::vector<std::unique_ptr<RawClient>> flood;
  std::vector<std::thread> senders;  // a server that stops reading blocks them until the gate opens
  for (int i = 0; i < kClients; ++i) {
    flood.push_back(client());
    senders.emplace_back([&, c = flood.back().get()] { c->send_bytes(burst); });
  }
  const int per_connection = static_cast<int>(defaults.max_reply_bytes_per_connection / defaults.max_record_bytes);
  ASSERT_GE(per_connection, 2);
  const bool taken = eventually([&] { return fs->reads() >= kClients * (per_connection - 1); });
  for (std::uint32_t i = 0; taken && i < 20; ++i) EXPECT_TRUE(answered(*good, 2));
  EXPECT_LE(fs->reads(), kClients * per_connection);

  // Once the reads go on, every call is answered and the senders finish.
  fs->open_reads();
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(answered(*good, 3));
  EXPECT_TRUE(eventually([&] { return fs->reads() == kClients * kCallsEach; }));
  flood.clear();
  EXPECT_TRUE(answered(*good, 4));
}

struct ListingCase {
  const char* name;
  bool plus;
  std::uint32_t dircount;
  std::uint32_t count;  // READDIR count, READDIRPLUS maxcount
};

class CappedListings : public HostileClientsTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(CappedListings, AreAnsweredWithTheServersSizeAndResumeExactly) {
  const ListingCase& c = GetParam();
  start();
  constexpr int kEntries = 4000;
  const FileId dir = fs->add_dir(1, "many");
  auto name_of = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-name-%05d", i);
    return std::string(name);
  };
  for (int i = 0; i < kEntries; ++i) fs->add_file(dir, name_of(i), "x");

  auto lister = client();
  std::vector<std::string> seen;
  std::uint64_t cookie = 0;
  int pages = 0;
  for (bool eof = false; !eof;) {
    ASSERT_LT(++pages, kEntries) << "the listing does not end";
    const Nfs3Proc proc = c.plus ? Nfs3Proc::readdirplus : Nfs3Proc::readdir;
    ASSERT_TRUE(lister->send_call(nfs_call(static_cast<std::uint32_t>(pages), proc, [&](XdrWriter& w) {
      w.var_opaque(make_file_handle(kInstance, dir));
      w.u64(cookie);
      w.fixed_opaque(std::vector<char>(8));
      if (c.plus) w.u32(c.dircount);
      w.u32(c.count);
    })));
    auto reply = lister->next_reply();
    ASSERT_TRUE(reply);
    // The mark and the RPC reply header come before what the count measures.
    EXPECT_LE(reply->size(), kRecordMarkBytes + 24 + kMaxListingBytes);
    auto parsed = parse_reply(*reply);
    XdrReader r = parsed.results();
    ASSERT_EQ(r.u32(), 0u);
    if (r.boolean()) (void)r.fixed_opaque(84);
    (void)r.fixed_opaque(8);
    std::size_t in_page = 0;
    while (r.boolean()) {
      (void)r.u64();
      seen.push_back(r.string(255));
      cookie = r.u64();
      if (c.plus) {
        if (r.boolean()) (void)r.fixed_opaque(84);
        if (r.boolean()) (void)r.var_opaque(64);
      }
      ++in_page;
    }
    eof = r.boolean();
    ASSERT_TRUE(r.ok());
    if (!eof) {
      ASSERT_GT(in_page, 0u);
    }
  }
  EXPECT_GT(pages, 1) << "a listing this long should not fit one reply";
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], name_of(i));
  EXPECT_TRUE(answered(*lister, 1));
}

INSTANTIATE_TEST_SUITE_P(LargestCounts, CappedListings,
                         ::testing::Values(ListingCase{"readdir_largest", false, 0, 0xffffffffu},
                                           ListingCase{"readdirplus_largest", true, 0xffffffffu, 0xffffffffu},
                                           ListingCase{"readdirplus_no_dircount", true, 0, 0xffffffffu},
                                           ListingCase{"readdirplus_one_mib", true, 1u << 20, 1u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<char> mark_of(std::uint32_t length, bool last) {
  const std::uint32_t v = length | (last ? kLastFragmentBit : 0);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::vector<char> half_a_mark() { return {'\x80', '\x00'}; }
std::vector<char> part_of_a_record() {
  std::vector<char> bytes = mark_of(1000, true);
  bytes.resize(bytes.size() + 10, 'a');
  return bytes;
}
std::vector<char> a_fragment_without_the_last() {
  std::vector<char> bytes = mark_of(50, false);
  bytes.resize(bytes.size() + 50, 'a');
  return bytes;
}

TEST_F(HostileClientsTest, IncompleteRecordsCloseTheirConnectionAtTheTimeLimitIdleOnesStay) {
  ServerOptions options;
  // Far past any scheduling stall between the good client's mark and its fragment.
  options.record_timeout = 2s;
  start(options);
  auto idle = client();  // connected first, sends nothing until the end
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));
  struct Case {
    const char* name;
    std::vector<char> bytes;
  };
  const std::vector<Case> cases = {{"half_a_mark", half_a_mark()},
                                   {"part_of_a_record", part_of_a_record()},
                                   {"a_fragment_without_the_last", a_fragment_without_the_last()}};
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (const Case& c : cases) {
    stalled.push_back(std::make_unique<RawClient>(port, std::chrono::seconds(20)));
    ASSERT_TRUE(stalled.back()->send_bytes(c.bytes)) << c.name;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(stalled[i]->closed_by_server()) << cases[i].name;
    EXPECT_TRUE(answered(*good, 2 + static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(events(kIncompleteEvent), cases.size());
  // Idle longer than the time limit, but with no record begun: still served.
  EXPECT_TRUE(answered(*idle, 9));
}

TEST_F(HostileClientsTest, AFloodOfMountSpellingsKeepsTheMountListSmallAndNormal) {
  start();
  fs->add_dir(fs->add_dir(1, "a"), "b");
  auto good = client();
  ASSERT_TRUE(answered(*good, 1));

  constexpr int kClients = 4;
  constexpr int kMountsEach = 2000;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int c = 0; c < kClients; ++c) {
    std::vector<char> burst;
    for (int i = 0; i < kMountsEach; ++i) {
      const std::string path = std::string(1 + i % 9, '/') + "a" + (i % 2 ? std::string(1 + i % 5, '/') + "b" : "") +
                               std::string(i % 4, '/');
      const auto record = with_mark(mnt_call(static_cast<std::uint32_t>(i), path));
      burst.insert(burst.end(), record.begin(), record.end());
    }
    flood.push_back(client());
    ASSERT_TRUE(flood.back()->send_bytes(burst));
  }
  EXPECT_TRUE(answered(*good, 2));
  for (auto& c : flood) {
    for (int i = 0; i < kMountsEach; ++i) ASSERT_TRUE(c->next_reply());
  }
  EXPECT_TRUE(answered(*good, 3));

  ASSERT_TRUE(good->send_call(call_record(CallFields{4, kMountProgram, 3, 2})));
  auto dump = good->next_reply();
  ASSERT_TRUE(dump);
  auto parsed = parse_reply(*dump);
  XdrReader r = parsed.results();
  std::multiset<std::string> paths;
  while (r.boolean()) {
    EXPECT_EQ(r.string(255), "127.0.0.1");
    paths.insert(r.string(1024));
  }
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paths, (std::multiset<std::string>{"/a", "/a/b"}));
  EXPECT_LT(dump->size(), 128u);
}

}  // namespace
}  // namespace vorn::nfs_server
