// The request path alone: LOOKUP and GETATTR answered from the program's cache through a real
// mount, in requests per second with 1, 4 and 16 concurrent callers, each as a ratio of the same
// calls on a local directory in the same run (local time / our time).
//
// The kernel keeps the program's entries and attributes for 100 ms, so each pass first waits
// that out: then every stat of a name costs one LOOKUP and every fstat of a held descriptor one
// GETATTR. The directory is listed before the passes, so no pass needs the metadata service
// (the count of listing calls during the passes is printed to show it).
//
// Beside each row: the program's CPU time per request (its user and system time over the best
// pass), and the same calls through a mount of a minimal in-memory filesystem that answers on
// the worker thread that read the request: what the kernel protocol and the thread wake-ups
// alone cost on this machine, the floor under any FUSE filesystem here.
// Needs root and /dev/fuse.
//   request_path_bench [--names N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "emulator/emulator.hpp"
#include "fuse_session/memory_fs.hpp"
#include "fuse_session/mount_fixture.hpp"
#include "mounted_program.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 3;
constexpr unsigned kCallers[] = {1, 4, 16};
// Longer than the 100 ms the kernel keeps the program's entries and attributes.
constexpr auto kPastValidity = std::chrono::milliseconds(150);

// Runs `call(i)` for every i below `count`, split into `callers` threads that start together;
// the seconds from the start to the last call's end, or nothing when a call failed.
std::optional<double> pass(unsigned callers, std::size_t count, const std::function<bool(std::size_t)>& call) {
  std::latch ready(callers + 1);
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      ready.count_down();
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (std::size_t i = t; i < count; i += callers) {
        if (!call(i)) failed = true;
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  if (failed) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `kPasses` passes; with `expire`, each waits for the kernel's entries to expire.
std::optional<double> best_pass(bool expire, unsigned callers, std::size_t count,
                                const std::function<bool(std::size_t)>& call) {
  std::optional<double> best;
  for (int i = 0; i < kPasses; ++i) {
    if (expire) std::this_thread::sleep_for(kPastValidity);
    const auto t = pass(callers, count, call);
    if (!t) return std::nullopt;
    if (!best || *t < *best) best = t;
  }
  return best;
}

// A directory of `names` and a descriptor of each of its files opened with O_PATH (an fstat of
// it reaches the filesystem as a GETATTR without a file handle).
struct Directory {
  int dir = -1;
  std::vector<int> files;

  bool open(const std::string& path, const std::vector<std::string>& names) {
    dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    for (const auto& name : names) {
      files.push_back(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
      if (files.back() < 0) return false;
    }
    return true;
  }
  ~Directory() {
    for (int fd : files) {
      if (fd >= 0) ::close(fd);
    }
    if (dir >= 0) ::close(dir);
  }
};

// User and system CPU seconds that process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!stat) return 0;
  unsigned long user = 0;
  unsigned long system = 0;
  // Fields 14 and 15 (the command name, field 2, holds no spaces here).
  const int read = std::fscanf(stat, "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
  std::fclose(stat);
  return read == 2 ? static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

std::string rate(std::size_t count, std::optional<double> seconds) {
  return seconds ? bench::format("%.0f req/s", static_cast<double>(count) / *seconds) : "failed";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 8'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--names") count = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "request_path_bench needs root\n");
    return 1;
  }
  // Three descriptors per name (ours, the local one and the floor's), within the hard limit of
  // this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = 3 * count + 256;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    count = (files.rlim_max - 256) / 3;
    std::printf("at most %zu names: the descriptor limit is %llu\n", count,
                static_cast<unsigned long long>(files.rlim_max));
  }
  files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("setrlimit");
    return 1;
  }

  emulator::Options options;
  options.threads = 2;
  auto emu = emulator::Emulator::start(options);
  if (!emu) return 1;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("n" + std::to_string(i));
  emu->with_tree([&names](emulator::Tree& tree) {
    for (const auto& name : names) tree.add_file("/names/" + name, "x");
  });

  bench::TempDir scratch;
  const std::string local = scratch.path() + "/local";
  std::filesystem::create_directories(local);
  for (const auto& name : names) {
    const int fd = ::open((local + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return 1;
    ::close(fd);
  }

  bench::MountedProgram mount(*emu, scratch.path() + "/mnt");
  if (!mount.ok()) {
    std::fprintf(stderr, "the mount did not appear: %s\n", mount.err().c_str());
    return 1;
  }
  Directory ours;
  Directory native;
  if (!ours.open(mount.path("names"), names) || !native.open(local, names)) {
    std::fprintf(stderr, "cannot open the %zu names\n", count);
    return 1;
  }

  using Call = std::function<bool(std::size_t)>;
  auto lookup = [&names](const Directory& d) -> Call {
    return [&names, &d](std::size_t i) {
      struct stat st;
      return ::fstatat(d.dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
  };
  auto getattr = [](const Directory& d) -> Call {
    return [&d](std::size_t i) {
      struct stat st;
      return ::fstat(d.files[i], &st) == 0;
    };
  };

  // The floor: a minimal filesystem with the same names, answering every LOOKUP and GETATTR on
  // the worker that read it (its entries and attributes expire at once, so no wait is needed).
  fuse_session::testing::MemoryFsOptions floor_options;
  auto floor_fs = std::make_shared<fuse_session::testing::MemoryFs>(floor_options);
  for (const auto& name : names) floor_fs->add_file(name, "x");
  fuse_session::testing::Mounted floor_mount(floor_fs);
  Directory floor;
  const bool have_floor = floor_mount.ok() && floor.open(floor_mount.mountpoint(), names);
  if (!have_floor) std::printf("no floor: the minimal filesystem did not mount\n");

  std::printf("%zu names through a mount of the program; ratio = local time / our time\n", count);
  const std::uint64_t listings_before = emu->request_count(emulator::RouteKind::get_subtree);
  bool ok = true;
  for (const char* op : {"LOOKUP", "GETATTR"}) {
    const bool is_lookup = std::string(op) == "LOOKUP";
    for (unsigned callers : kCallers) {
      std::optional<double> ours_time;
      double cpu = 0;
      {
        bench::PerfRecording perf(mount.pid(), std::string("request-path-") + op + "-" + std::to_string(callers));
        const double cpu_before = cpu_seconds(mount.pid());
        ours_time = best_pass(true, callers, count, is_lookup ? lookup(ours) : getattr(ours));
        cpu = (cpu_seconds(mount.pid()) - cpu_before) / kPasses;
      }
      const auto native_time = best_pass(false, callers, count, is_lookup ? lookup(native) : getattr(native));
      const std::string what = std::to_string(callers) + " caller" + (callers > 1 ? "s" : "");
      bench::Row row = bench::time_ratio(std::string(op) + " from the cache, " + what, ours_time, "local directory",
                                         native_time, 0, bench::GoalKind::none);
      row.ours_text = rate(count, ours_time) + bench::format(", %.0f us CPU each", cpu * 1e6 / static_cast<double>(count));
      row.baseline_text = rate(count, native_time);
      ok = bench::report(row) && ok;
      if (!have_floor) continue;
      const auto floor_time = best_pass(false, callers, count, is_lookup ? lookup(floor) : getattr(floor));
      bench::Row floor_row = bench::time_ratio("  the same against the floor, " + what, ours_time,
                                               "minimal filesystem answering on the worker", floor_time, 0,
                                               bench::GoalKind::none);
      floor_row.ours_text = rate(count, ours_time);
      floor_row.baseline_text = rate(count, floor_time);
      bench::report(floor_row);
    }
  }
  std::printf("listing calls during the passes: %llu (0: every answer came from the cache)\n",
              static_cast<unsigned long long>(emu->request_count(emulator::RouteKind::get_subtree) - listings_before));
  return ok ? 0 : 1;
}
