// vorn-nfs-serve over the service emulator under floods of hostile clients on loopback, one
// after the other, while a well-behaved client asks GETATTR of the root every 10 ms:
//   - 1,000 idle connections;
//   - 60 clients each pipelining 300 READs of 128 KiB and reading nothing;
//   - 10 clients each pipelining 200 READDIRPLUS of a 5,000-entry directory with the largest
//     byte counts and reading nothing;
//   - 400 connections each sending 120,000 bytes of a 130,000-byte record and nothing more;
//   - 60,000 MNT calls with slash-padded spellings of two directories, then one DUMP;
//   - 300 idle connections against a server limited to 256 descriptors.
// For each: the server's peak resident memory during the flood and its resident memory once
// the flooding clients have gone, against the idle server's; the well-behaved client's slowest
// answer during the flood; for the MNT flood, the DUMP reply's size.
// Usage: nfs_flood_bench; with VORN_BENCH_NFS_SERVE=BINARY it floods that build of the server.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "emulator/emulator.hpp"
#include "nfs/libnfs_client.hpp"
#include "nfs/rpc_wire.hpp"
#include "nfs_serve_process.hpp"
#include "process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::bench::NfsServeProcess;
using vorn::nfs_server::XdrWriter;
using vorn::nfs_server::testing::call_record;
using vorn::nfs_server::testing::CallFields;
using vorn::nfs_server::testing::RawClient;
using vorn::nfs_server::testing::with_mark;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kManyEntries = 5000;
constexpr std::uint32_t kReadBytes = 131072;
// The server's time limit for a record to arrive whole, and a margin past it.
constexpr auto kRecordTimeLimit = 30s;
constexpr auto kSettle = 2s;
constexpr auto kHold = 3s;

// Bytes as MiB; 0 when the figure could not be read.
double mib(std::optional<std::uint64_t> bytes) { return bytes ? static_cast<double>(*bytes) / kMiB : 0; }

std::vector<char> nfs_call(std::uint32_t xid, std::uint32_t procedure, const std::function<void(XdrWriter&)>& write) {
  XdrWriter args;
  write(args);
  return call_record(CallFields{xid, 100003, 3, procedure}, args.take());
}

// The well-behaved client: GETATTR of the root every 10 ms on its own thread and connection,
// keeping the slowest answer.
class Prober {
 public:
  Prober(std::uint16_t port, std::string root) : port_(port), root_(std::move(root)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  // The slowest answer since the last call (a call still waiting counts with its wait so far),
  // and unanswered calls.
  std::pair<double, int> take() {
    double slowest = slowest_ms_.exchange(0);
    const auto started = call_started_.load();
    if (started != Clock::time_point{}) {
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    return {slowest, failures_.exchange(0)};
  }

 private:
  void run() {
    auto client = std::make_unique<RawClient>(port_, 30s);
    std::uint32_t xid = 0;
    while (!stop_) {
      const auto call = nfs_call(++xid, 1, [&](XdrWriter& w) { w.var_opaque(root_); });
      const auto start = Clock::now();
      call_started_ = start;
      const bool answered = client->send_call(call) && client->next_reply().has_value();
      call_started_ = Clock::time_point{};
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!answered) {
        ++failures_;
        client = std::make_unique<RawClient>(port_, 30s);
      }
      double seen = slowest_ms_.load();
      while (ms > seen && !slowest_ms_.compare_exchange_weak(seen, ms)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::uint16_t port_;
  const std::string root_;
  std::atomic<bool> stop_{false};
  std::atomic<double> slowest_ms_{0};
  std::atomic<Clock::time_point> call_started_{};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

std::vector<std::unique_ptr<RawClient>> connections(std::uint16_t port, int n,
                                                    std::chrono::seconds receive_limit = 30s) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<RawClient>(port, receive_limit));
  return out;
}

std::vector<char> repeated(int n, const std::function<std::vector<char>(int)>& record) {
  std::vector<char> bytes;
  for (int i = 0; i < n; ++i) {
    const auto marked = with_mark(record(i));
    bytes.insert(bytes.end(), marked.begin(), marked.end());
  }
  return bytes;
}

// Each client sends `bytes` for as long as the server keeps reading them, all at once.
void send_all_while_read(std::vector<std::unique_ptr<RawClient>>& clients, const std::vector<char>& bytes) {
  std::vector<std::thread> senders;
  for (auto& c : clients) senders.emplace_back([&c, &bytes] { c->send_while_taken(bytes, 500ms); });
  for (auto& t : senders) t.join();
}

struct Flood {
  std::string name;
  std::function<void()> start;  // begins the flood and returns while it goes on
  std::function<void()> end;    // the flooding clients go
  std::chrono::seconds hold = kHold;
};

bool all_met = true;

void report_flood(const Flood& flood, double idle_mib, double peak_mib, double after_mib, double slowest_ms,
                  int failures) {
  using vorn::bench::format;
  using vorn::bench::GoalKind;
  using vorn::bench::Row;
  const std::string idle = format("%.1f MiB", idle_mib);
  all_met &= vorn::bench::report(Row{"NFS " + flood.name + ": peak RSS (MiB)", "idle server", format("%.1f MiB", peak_mib),
                                     idle, peak_mib, GoalKind::at_most, 256});
  all_met &= vorn::bench::report(Row{"NFS " + flood.name + ": RSS after (MiB)", "idle server",
                                     format("%.1f MiB", after_mib), idle, after_mib, GoalKind::none, 0});
  all_met &= vorn::bench::report(Row{"NFS " + flood.name + ": slowest answer (ms)", "unanswered",
                                     format("%.1f ms", slowest_ms), std::to_string(failures),
                                     failures == 0 ? std::optional<double>(slowest_ms) : std::nullopt,
                                     GoalKind::at_most, 1000});
}

void run_flood(const NfsServeProcess& server, Prober& prober, double idle_mib, const Flood& flood) {
  vorn::bench::reset_peak_resident(server.pid());
  (void)prober.take();
  flood.start();
  std::this_thread::sleep_for(flood.hold);
  const double peak = mib(vorn::bench::peak_resident_bytes(server.pid()));
  flood.end();
  std::this_thread::sleep_for(kSettle);
  const auto [slowest, failures] = prober.take();
  report_flood(flood, idle_mib, peak, mib(vorn::bench::resident_bytes(server.pid())), slowest, failures);
}

}  // namespace

int main() {
  // The floods open more sockets than the default limit allows.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  vorn::emulator::Options options;
  options.threads = 4;
  auto emu = vorn::emulator::Emulator::start(options);
  if (!emu) return 1;
  emu->add_generated_file("/flood/big.bin", 16 * kMiB, 3);
  emu->add_dir("/flood/a/b");
  emu->add_dir("/many");
  emu->with_tree([](vorn::emulator::Tree& tree) {
    for (int i = 0; i < kManyEntries; ++i) tree.add_file("/many/f" + std::to_string(i), "x");
  });

  NfsServeProcess server(*emu, VORN_NFS_SERVE_BINARY);
  std::string error;
  auto raw = vorn::nfs_server::testing::RawNfs::connect(server.port(), &error);
  if (server.port() == 0 || !raw) {
    std::fprintf(stderr, "vorn-nfs-serve did not start: %s\n", error.c_str());
    server.stop();
    return 1;
  }
  const auto root = raw->mount("/");
  const auto flood_dir = root ? raw->lookup(*root, "flood") : std::nullopt;
  const auto big = flood_dir ? raw->lookup(*flood_dir, "big.bin") : std::nullopt;
  const auto many = root ? raw->lookup(*root, "many") : std::nullopt;
  if (!big || !many) {
    std::fprintf(stderr, "the flood's files were not found\n");
    server.stop();
    return 1;
  }
  // Listed and read once, so that every flood finds them in the cache.
  (void)raw->readdir(*many, 0, 4096);
  auto warm = std::make_unique<RawClient>(server.port(), 30s);
  warm->send_call(nfs_call(1, 6, [&](XdrWriter& w) {
    w.var_opaque(*big);
    w.u64(0);
    w.u32(kReadBytes);
  }));
  (void)warm->next_reply();
  warm.reset();

  std::printf("floods of hostile clients against vorn-nfs-serve (emulator on loopback)\n");
  Prober prober(server.port(), *root);
  std::this_thread::sleep_for(kSettle);
  const double idle_mib = mib(vorn::bench::resident_bytes(server.pid()));
  std::vector<std::unique_ptr<RawClient>> clients;
  auto drop_clients = [&] { clients.clear(); };

  run_flood(server, prober, idle_mib,
            {"1,000 idle connections", [&] { clients = connections(server.port(), 1000); }, drop_clients});

  const auto reads = repeated(300, [&](int i) {
    return nfs_call(static_cast<std::uint32_t>(i), 6, [&](XdrWriter& w) {
      w.var_opaque(*big);
      w.u64(static_cast<std::uint64_t>(i % 128) * kReadBytes);
      w.u32(kReadBytes);
    });
  });
  // `count` clients each sending `calls` and reading none of the replies.
  auto not_reading = [&](const char* name, int count, const std::vector<char>& calls) {
    run_flood(server, prober, idle_mib,
              {name,
               [&] {
                 clients = connections(server.port(), count);
                 send_all_while_read(clients, calls);
               },
               drop_clients});
  };
  not_reading("60 clients x 300 READs of 128 KiB, not reading", 60, reads);

  const auto listings = repeated(200, [&](int i) {
    return nfs_call(static_cast<std::uint32_t>(i), 17, [&](XdrWriter& w) {
      w.var_opaque(*many);
      w.u64(0);
      w.fixed_opaque(std::vector<char>(8));
      w.u32(0xffffffffu);
      w.u32(0xffffffffu);
    });
  });
  not_reading("10 clients x 200 READDIRPLUS of 4 GiB, not reading", 10, listings);

  std::vector<char> half_record = {static_cast<char>(0x80), 0x01, static_cast<char>(0xfb), static_cast<char>(0xd0)};
  half_record.resize(4 + 120000, 'a');  // 120,000 of the 130,000 bytes announced
  int closed_by_server = 0;
  run_flood(server, prober, idle_mib,
            {"400 records sent in part",
             [&] {
               clients = connections(server.port(), 400, 1s);
               send_all_while_read(clients, half_record);
             },
             [&] {
               // The server closes them at its time limit; count those it closed.
               std::this_thread::sleep_for(kRecordTimeLimit);
               for (auto& c : clients) closed_by_server += c->closed_by_server(false) ? 1 : 0;
               clients.clear();
             }});
  std::printf("records sent in part: %d of 400 connections closed by the server (past the connection bound, "
              "at once; the others at the time limit)\n",
              closed_by_server);

  std::vector<std::unique_ptr<RawClient>> mounters;
  const Flood mnt_flood{"60,000 MNT spellings",
                        [&] {
                          mounters = connections(server.port(), 10);
                          std::vector<std::thread> threads;
                          for (auto& c : mounters) {
                            threads.emplace_back([&c] {
                              for (int batch = 0; batch < 12; ++batch) {
                                c->send_bytes(repeated(500, [&](int i) {
                                  const int n = batch * 500 + i;
                                  XdrWriter args;
                                  args.string(std::string(1 + n % 40, '/') + "flood" + std::string(1 + n % 7, '/') +
                                              "a" + (n % 2 ? std::string(1 + n % 5, '/') + "b" : "") +
                                              std::string(n % 4, '/'));
                                  return call_record(CallFields{static_cast<std::uint32_t>(n), 100005, 3, 1},
                                                     args.take());
                                }));
                                for (int i = 0; i < 500; ++i) (void)c->next_reply();
                              }
                            });
                          }
                          for (auto& t : threads) t.join();
                        },
                        [&] { mounters.clear(); }};
  run_flood(server, prober, idle_mib, mnt_flood);
  {
    RawClient dumper(server.port(), 30s);
    const auto start = Clock::now();
    dumper.send_call(call_record(CallFields{1, 100005, 3, 2}));
    const auto dump = dumper.next_reply();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double bytes = dump ? static_cast<double>(dump->size()) : 0;
    all_met &= vorn::bench::report({"NFS DUMP reply after 60,000 MNT spellings (bytes)", "time",
                                    vorn::bench::format("%.0f bytes", bytes), vorn::bench::format("%.1f ms", ms),
                                    dump ? std::optional<double>(bytes) : std::nullopt, vorn::bench::GoalKind::at_most,
                                    4096});
  }
  server.stop();

  // Running out of descriptors: a server allowed 256 meets 300 idle connections.
  NfsServeProcess limited(*emu, VORN_NFS_SERVE_BINARY, 256);
  if (limited.port() == 0) {
    std::fprintf(stderr, "the limited vorn-nfs-serve did not start\n");
    return 1;
  }
  {
    Prober limited_prober(limited.port(), *root);
    std::this_thread::sleep_for(kSettle);
    const double limited_idle = mib(vorn::bench::resident_bytes(limited.pid()));
    std::vector<std::unique_ptr<RawClient>> idle;
    run_flood(limited, limited_prober, limited_idle,
              {"300 idle connections, 256 descriptors", [&] { idle = connections(limited.port(), 300); },
               [&] { idle.clear(); }});
    RawClient fresh(limited.port(), 30s);
    const bool answered = fresh.send_call(call_record(CallFields{1, 100003, 3, 0})) && fresh.next_reply().has_value();
    std::printf("descriptor limit: server %s, a new client %s afterwards\n",
                limited.running() ? "still serving" : "STOPPED", answered ? "answered" : "NOT answered");
    all_met &= limited.running() && answered;
  }
  limited.stop();
  return all_met ? 0 : 1;
}
