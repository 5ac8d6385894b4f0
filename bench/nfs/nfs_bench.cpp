// Reads and lists through a real NFS client (libnfs) from vorn-nfs-serve over the service
// emulator, each as a ratio against a baseline measured in the same run:
//   - a cold sequential read of a large file, against curl fetching the same object from the
//     emulator;
//   - the same read again (best of three), its bytes now local, so only the serving is timed;
//     shown against the same curl time, without a goal;
//   - a listing of a 10,000-entry directory (READDIRPLUS pages), against the emulator's own
//     listing call for that directory, fetched with curl.
// Needs curl and libnfs. Exit status 1 when the read misses its goal or a step fails. With
// VORN_BENCH_NFS_SERVE=BINARY it serves from that build of vorn-nfs-serve instead (to compare two
// builds with the same bench).
// Usage: nfs_bench [--size-mib N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "bench_rows.hpp"
#include "curl_service.hpp"
#include "emulator/emulator.hpp"
#include "interval/temp_file.hpp"
#include "nfs/libnfs_client.hpp"
#include "nfs_serve_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kManyEntries = 10000;
constexpr double kReadGoal = 0.5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// curl fetching the object's whole body from its signed URL.
std::optional<double> curl_fetch(vorn::emulator::Emulator& emu, std::uint64_t node_id) {
  const auto url = vorn::bench::signed_url(emu.base_url(), node_id);
  if (!url) return std::nullopt;
  return vorn::bench::timed("curl -s -f -o /dev/null '" + *url + "'");
}

// A row of the bench table whose figures are rates of `units` per second.
vorn::bench::Row rate_row(std::string measure, std::optional<double> ours, std::string baseline,
                          std::optional<double> base, double units, const char* unit, double goal,
                          vorn::bench::GoalKind kind) {
  auto row = vorn::bench::time_ratio(std::move(measure), ours, std::move(baseline), base, goal, kind);
  auto rate = [&](std::optional<double> seconds) {
    return seconds ? vorn::bench::format("%.1f ", units / *seconds) + unit : std::string("failed");
  };
  row.ours_text = rate(ours);
  row.baseline_text = rate(base);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  vorn::emulator::Options options;
  options.threads = 4;
  auto emu = vorn::emulator::Emulator::start(options);
  if (!emu) return 1;
  const std::uint64_t big_id = emu->add_generated_file("/bench/big.bin", size_mib * kMiB, 3);
  emu->add_dir("/many");
  emu->with_tree([](vorn::emulator::Tree& tree) {
    for (int i = 0; i < kManyEntries; ++i) tree.add_file("/many/f" + std::to_string(i), "x");
  });

  vorn::bench::NfsServeProcess server(*emu, VORN_NFS_SERVE_BINARY);
  if (server.port() == 0) {
    std::fprintf(stderr, "vorn-nfs-serve did not start\n");
    return 1;
  }
  std::string error;
  auto mount = vorn::nfs_server::testing::NfsMount::connect(server.port(), &error);
  if (!mount) {
    std::fprintf(stderr, "libnfs could not mount: %s\n", error.c_str());
    return 1;
  }

  std::printf("through libnfs from vorn-nfs-serve (emulator on loopback)\n");
  auto start = Clock::now();
  const auto read = mount->read("/bench/big.bin", 4 * kMiB, [](std::span<const char>) {});
  std::optional<double> read_time;
  if (read == static_cast<std::int64_t>(size_mib * kMiB)) read_time = seconds_since(start);
  const auto curl_time = curl_fetch(*emu, big_id);
  bool met = vorn::bench::report(rate_row("NFS: cold read through libnfs, " + std::to_string(size_mib) + " MiB", read_time,
                                          "curl of the same object", curl_time, static_cast<double>(size_mib),
                                          "MiB/s", kReadGoal, vorn::bench::GoalKind::at_least));
  // The server keeps the bytes it fetches, as the mount does: the same read against curl
  // fetching the download's ranges into files, the mount's cold-read baseline.
  const auto url = vorn::bench::signed_url(emu->base_url(), big_id);
  const auto into_files =
      url ? vorn::bench::curl_plan_ranges(*url, size_mib * kMiB, vorn::interval::temp_dir()) : std::nullopt;
  vorn::bench::report(rate_row("  the same against curl ranges into files", read_time, "curl ranges into files",
                               into_files, static_cast<double>(size_mib), "MiB/s", 0, vorn::bench::GoalKind::none));
  std::optional<double> warm_time;
  for (int i = 0; read_time && i < 3; ++i) {
    start = Clock::now();
    if (mount->read("/bench/big.bin", 4 * kMiB, [](std::span<const char>) {}) !=
        static_cast<std::int64_t>(size_mib * kMiB)) {
      warm_time.reset();
      break;
    }
    const double t = seconds_since(start);
    if (!warm_time || t < *warm_time) warm_time = t;
  }
  met = vorn::bench::report(rate_row("  the same read again, bytes local", warm_time, "curl of the same object",
                                     curl_time, static_cast<double>(size_mib), "MiB/s", 0,
                                     vorn::bench::GoalKind::none)) &&
        met;

  start = Clock::now();
  auto [rc, entries] = mount->list("/many");
  std::optional<double> list_time;
  if (rc == 0 && entries.size() == kManyEntries) list_time = seconds_since(start);
  met = vorn::bench::report(rate_row("NFS: cold listing of 10,000 entries", list_time, "get-subtree (curl)",
                                     vorn::bench::curl_listing(emu->base_url(), emu->remote_uri("/many")),
                                     static_cast<double>(kManyEntries), "ent/s", 0, vorn::bench::GoalKind::none)) &&
        met;

  mount.reset();
  server.stop();
  return met ? 0 : 1;
}
