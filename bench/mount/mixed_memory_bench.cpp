// Resident memory of the program under a repeated mixed workload through a real mount. Each
// round works in a directory of its own, so every round brings new names: it makes directories,
// creates and writes small files and closes them, reopens half of them to append, renames a
// quarter, reads a quarter (and the files of the round before), unlinks an eighth and lists
// each directory. After each round the program's resident memory (VmRSS) is printed; its growth
// from the end of the warm-up round to the end of the last, over the new names met in between,
// is the row, against a goal per new name. The path map keeps every path the mount has met, and
// listed directories keep their children's slots, so some bytes per name must stay; much more
// is memory kept that nothing needs.
// The store's bytes of a few files are checked after each round, so a wrong run is not measured.
// Needs root and /dev/fuse. Exit status 1 when the goal is missed or a step fails.
//   mixed_memory_bench [--rounds N] [--files N] [--threads N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "emulator/emulator.hpp"
#include "mounted_program.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

// Files per directory: each creation lists its directory twice, so directories stay small.
constexpr int kFilesPerDir = 100;
constexpr double kBytesPerNameGoal = 300;
// Lets spans, uploads' last answers and the allocator's trims settle before memory is read.
constexpr auto kSettle = std::chrono::milliseconds(500);

std::string dir_of(int round, int d) { return "mixed/r" + std::to_string(round) + "/d" + std::to_string(d); }
std::string file_of(int round, int i) {
  return dir_of(round, i / kFilesPerDir) + "/f" + std::to_string(i);
}
std::string renamed_of(int round, int i) {
  return dir_of(round, i / kFilesPerDir) + "/g" + std::to_string(i);
}
std::string first_bytes(int round, int i) { return "round " + std::to_string(round) + " file " + std::to_string(i) + "\n"; }
std::string appended_bytes(int i) { return "appended to " + std::to_string(i) + "\n"; }

// What a round does to file i (the same choice every round).
bool appends(int i) { return i % 2 == 0; }
bool renames(int i) { return i % 4 == 1; }
bool reads(int i) { return i % 4 == 2; }
bool unlinks(int i) { return i % 8 == 3; }

bool write_file(const std::string& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

// The entries of a directory other than "." and "..", or -1.
int count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

// What file i of `round` holds after its round.
std::string expected_bytes(int round, int i) {
  return first_bytes(round, i) + (appends(i) ? appended_bytes(i) : "");
}

// One thread's share of a round: the directories d with d % threads == t. Returns the first
// failed step, or nothing.
std::optional<std::string> run_share(const bench::MountedProgram& mount, int round, int files, int t, int threads) {
  const int dirs = (files + kFilesPerDir - 1) / kFilesPerDir;
  for (int d = t; d < dirs; d += threads) {
    if (::mkdir(mount.path(dir_of(round, d)).c_str(), 0755) != 0) return "mkdir " + dir_of(round, d);
    const int first = d * kFilesPerDir;
    const int last = std::min(files, first + kFilesPerDir);
    for (int i = first; i < last; ++i) {
      if (!write_file(mount.path(file_of(round, i)), first_bytes(round, i), O_CREAT | O_TRUNC)) {
        return "create " + file_of(round, i);
      }
    }
    for (int i = first; i < last; ++i) {
      if (appends(i) && !write_file(mount.path(file_of(round, i)), appended_bytes(i), O_APPEND)) {
        return "append " + file_of(round, i);
      }
    }
    for (int i = first; i < last; ++i) {
      const std::string path = file_of(round, i);
      if (renames(i) && ::rename(mount.path(path).c_str(), mount.path(renamed_of(round, i)).c_str()) != 0) {
        return "rename " + path;
      }
      if (reads(i) && read_file(mount.path(path)) != expected_bytes(round, i)) return "read " + path;
      // The files of the round before, read again: sessions of files met long ago.
      if (reads(i) && round > 0 && read_file(mount.path(file_of(round - 1, i))) != expected_bytes(round - 1, i)) {
        return "read " + file_of(round - 1, i);
      }
      if (unlinks(i) && ::unlink(mount.path(path).c_str()) != 0) return "unlink " + path;
    }
    int listed = 0;
    for (int i = first; i < last; ++i) listed += unlinks(i) ? 0 : 1;
    if (count_entries(mount.path(dir_of(round, d))) != listed) return "listing of " + dir_of(round, d);
  }
  return std::nullopt;
}

// Names that a round of `files` files brings: its directory, the file directories, each file's
// name and each rename's new name.
std::uint64_t names_per_round(int files) {
  std::uint64_t names = 1 + static_cast<std::uint64_t>((files + kFilesPerDir - 1) / kFilesPerDir);
  for (int i = 0; i < files; ++i) names += renames(i) ? 2 : 1;
  return names;
}

// The store holds what the round wrote: a few files of each kind, checked in the emulator's tree.
std::optional<std::string> check_store(const emulator::Emulator& emu, int round, int files) {
  for (int i = 0; i < std::min(files, 16); ++i) {
    const std::string path = "/" + (renames(i) ? renamed_of(round, i) : file_of(round, i));
    const auto held = emu.read_file(path);
    if (unlinks(i)) {
      if (held) return "the store still holds " + path;
    } else if (held != expected_bytes(round, i)) {
      return "the store holds wrong bytes at " + path;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int files = 3000;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (option == "--files") files = std::atoi(argv[i + 1]);
    if (option == "--threads") threads = std::atoi(argv[i + 1]);
  }
  if (rounds < 2 || files < 1 || threads < 1) {
    std::fprintf(stderr, "usage: mixed_memory_bench [--rounds N>=2] [--files N] [--threads N]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "mixed_memory_bench needs root\n");
    return 1;
  }
  emulator::Options options;
  options.threads = 2;
  auto emu = emulator::Emulator::start(options);
  if (!emu) return 1;
  emu->add_dir("/mixed");

  bench::TempDir scratch;
  bench::MountedProgram mount(*emu, scratch.path() + "/mnt");
  if (!mount.ok()) {
    std::fprintf(stderr, "the mount did not appear: %s\n", mount.err().c_str());
    return 1;
  }
  const std::uint64_t names = names_per_round(files);
  std::vector<std::uint64_t> resident;
  std::optional<std::string> failure;
  for (int round = 0; round < rounds && !failure; ++round) {
    const auto start = Clock::now();
    if (::mkdir(mount.path("mixed/r" + std::to_string(round)).c_str(), 0755) != 0) {
      failure = "mkdir of round " + std::to_string(round);
      break;
    }
    std::vector<std::optional<std::string>> failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] { failures[static_cast<std::size_t>(t)] = run_share(mount, round, files, t, threads); });
    }
    for (auto& worker : workers) worker.join();
    for (auto& f : failures) {
      if (f && !failure) failure = *f;
    }
    if (!failure) failure = check_store(*emu, round, files);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    const auto rss = bench::resident_bytes(mount.pid());
    if (!rss) {
      failure = "the program's resident memory cannot be read";
      break;
    }
    const double grown =
        resident.empty() ? 0 : static_cast<double>(*rss) - static_cast<double>(resident.back());
    resident.push_back(*rss);
    std::printf("round %2d: %llu new names in %.1f s, resident %.1f MiB (%+.1f MiB, %+.0f bytes per new name)\n",
                round, static_cast<unsigned long long>(names), seconds, static_cast<double>(*rss) / (1 << 20),
                grown / (1 << 20), grown / static_cast<double>(names));
    std::fflush(stdout);
  }
  if (failure) std::fprintf(stderr, "mixed workload failed: %s\n%s\n", failure->c_str(), mount.err().c_str());

  // Round 0 warms up the runtime, the connection pool and the allocator's arenas.
  bench::Row row;
  row.measure = "resident growth per new name, mixed workload";
  row.baseline = "after warm-up";
  row.goal_kind = bench::GoalKind::at_most;
  row.goal = kBytesPerNameGoal;
  if (!failure && resident.size() >= 2) {
    const double grown = static_cast<double>(resident.back()) - static_cast<double>(resident.front());
    const double measured_rounds = static_cast<double>(resident.size() - 1);
    row.value = std::max(0.0, grown) / measured_rounds / static_cast<double>(names);
    row.ours_text = bench::format("%.2f MiB per round", grown / measured_rounds / (1 << 20));
    row.baseline_text = bench::format("%.1f MiB", static_cast<double>(resident.front()) / (1 << 20));
  }
  return bench::report(row) ? 0 : 1;
}
