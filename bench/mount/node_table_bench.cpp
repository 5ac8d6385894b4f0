// The node table at scale, through a real mount: `find` over ten directories of 100,000 files
// lists each once (cold); the program's resident memory after it, less before, over the number
// of nodes is the memory per cached node. A warm `find` over the same tree (the kernel's entries
// past their validity, every listing served from the cache) is timed against `find` over a
// local copy in a tmpfs, in the same run.
// Needs root and /dev/fuse. Exit status 1 when the memory per node is over its goal.
//   node_table_bench [--dirs N]    (N directories of 100,000 files; 10 by default)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "curl_baselines.hpp"
#include "emulator/emulator.hpp"
#include "mounted_program.hpp"

namespace {

using namespace vorn;

constexpr int kFilesPerDir = 100'000;
constexpr int kTries = 3;
constexpr double kBytesPerNodeGoal = 300;
// Longer than the 100 ms the kernel keeps the program's entries and attributes.
constexpr auto kPastValidity = std::chrono::milliseconds(150);

std::string dir_name(int d) { return "d" + std::to_string(d); }
std::string file_name(int f) { return "file-" + std::to_string(1'000'000 + f); }

std::optional<double> best_find(const std::string& root, bool expire) {
  std::optional<double> best;
  for (int i = 0; i < kTries; ++i) {
    if (expire) std::this_thread::sleep_for(kPastValidity);
    const auto t = bench::timed("find " + root + " > /dev/null");
    if (!t) return std::nullopt;
    if (!best || *t < *best) best = t;
  }
  return best;
}

// `find` over a local copy of the tree, built in a tmpfs of its own so that it costs no disk
// and goes with one unmount.
std::optional<double> local_find(const std::string& where, int dirs) {
  std::filesystem::create_directories(where);
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4g,nr_inodes=2m") != 0) return std::nullopt;
  bool ok = true;
  for (int d = 0; ok && d < dirs; ++d) {
    const std::string dir = where + "/" + dir_name(d);
    ok = ::mkdir(dir.c_str(), 0755) == 0;
    for (int f = 0; ok && f < kFilesPerDir; ++f) {
      const int fd = ::open((dir + "/" + file_name(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ok = fd >= 0;
      if (ok) ::close(fd);
    }
  }
  std::optional<double> t;
  if (ok) {
    best_find(where, false);  // into the dentry cache, as the program's tree is in its cache
    t = best_find(where, false);
  }
  ::umount2(where.c_str(), MNT_DETACH);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int dirs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dirs") dirs = std::atoi(argv[i + 1]);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "node_table_bench needs root\n");
    return 1;
  }
  emulator::Options options;
  options.threads = 2;
  auto emu = emulator::Emulator::start(options);
  if (!emu) return 1;
  emu->with_tree([dirs](emulator::Tree& tree) {
    for (int d = 0; d < dirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) tree.add_file("/tree/" + dir_name(d) + "/" + file_name(f), "");
    }
  });
  const std::uint64_t nodes = static_cast<std::uint64_t>(dirs) * (kFilesPerDir + 1);

  bench::TempDir scratch;
  std::optional<double> cold;
  std::optional<double> warm;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
  {
    bench::MountedProgram mount(*emu, scratch.path() + "/mnt");
    if (!mount.ok()) {
      std::fprintf(stderr, "the mount did not appear: %s\n", mount.err().c_str());
      return 1;
    }
    // The root and /tree listed, so that the figure holds only the ten directories' nodes.
    bench::timed("ls " + mount.path("tree") + " > /dev/null");
    before = bench::resident_bytes(mount.pid());
    cold = bench::timed("find " + mount.path("tree") + " > /dev/null");
    after = bench::resident_bytes(mount.pid());
    bench::PerfRecording perf(mount.pid(), "warm-find");
    warm = best_find(mount.path("tree"), true);
  }
  const auto native = local_find(scratch.path() + "/local", dirs);

  const std::string count = std::to_string(nodes) + " nodes";
  std::printf("node table through a mount of the program: %s in %d directories; cold find %.2f s\n", count.c_str(),
              dirs, cold.value_or(-1));
  bench::Row memory;
  memory.measure = "memory per cached node, " + count;
  memory.baseline = "resident before";
  if (before && after && cold) {
    memory.value = static_cast<double>(*after - std::min(*after, *before)) / static_cast<double>(nodes);
    memory.ours_text = bench::format("%.0f MiB resident after", static_cast<double>(*after) / (1 << 20));
    memory.baseline_text = bench::format("%.0f MiB", static_cast<double>(*before) / (1 << 20));
  }
  memory.goal_kind = bench::GoalKind::at_most;
  memory.goal = kBytesPerNodeGoal;
  const bool met = bench::report(memory);
  bench::report(bench::time_ratio("warm find of " + count, warm, "find of a local copy (tmpfs)", native, 0,
                                  bench::GoalKind::none));
  return met ? 0 : 1;
}
