// Resident memory of a mounted program while the emulator's subscription announces remote
// changes of a cached file, each of which the program refreshes: after a warm-up, the growth
// over the run is printed against its bound (a few MiB, whatever the number of changes).
// Needs root and /dev/fuse. Usage: subscription_memory_bench [--changes N]
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "emulator/emulator.hpp"

namespace {

using vorn::emulator::RouteKind;

// Changes announced before the first memory reading, so the growth counted against the bound
// starts from a program that has already handled this many refreshes.
constexpr std::uint64_t kWarmUpChanges = 2'000;
// announce steps its counter by this size, so a count that is not a multiple is rounded up to
// whole batches: a step of 2,300 would push 2,500 changes.
constexpr std::uint64_t kBatch = 500;
// A memory line is printed after each step of this many changes; the last step is shorter when
// --changes is not a multiple of it.
constexpr std::uint64_t kReportEvery = 5'000;
constexpr double kBoundMiB = 4.0;

// VmRSS of `pid` in KiB, or nothing when it cannot be read.
std::optional<std::uint64_t> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   1234 kB": strtoull skips the spaces after the six-character
    // prefix and stops at the unit; a process whose status cannot be opened yields no lines and so
    // nothing.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

bool is_mounted(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The mount point must appear as a whole space-separated field, so a longer path that merely
    // begins with it does not match.
    if (line.find(" " + mountpoint + " ") != std::string::npos) return true;
  }
  return false;
}

// Polls `done` for up to `limit`.
template <class Pred>
bool wait_for(Pred done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after done() fails, so a condition that turns true at the last
    // poll still counts; polls are 5 ms apart.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Announces `count` changes of `node_id`, a batch at a time, and waits until the program has
// refreshed the path for each (one listing per change).
bool announce(vorn::emulator::Emulator& emu, std::uint64_t node_id, std::uint64_t count) {
  const std::string row = std::to_string(node_id);
  for (std::uint64_t sent = 0; sent < count; sent += kBatch) {
    // The target is taken before the pushes, so only listings caused by this batch are awaited,
    // one per change; a batch not refreshed within 120 s makes the whole call fail.
    const std::uint64_t target = emu.request_count(RouteKind::get_subtree) + kBatch;
    for (std::uint64_t i = 0; i < kBatch; ++i) emu.push_node_change({row});
    if (!wait_for([&] { return emu.request_count(RouteKind::get_subtree) >= target; }, std::chrono::seconds(120))) {
      return false;
    }
  }
  return true;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t changes = 30'000;
  // Flags are read in pairs, so a flag given last without a value is ignored; a value that is not
  // a number gives 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--changes") changes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "subscription_memory_bench needs root\n");
    return 1;
  }
  auto emu = vorn::emulator::Emulator::start();
  if (!emu) return 1;
  const std::uint64_t node_id = emu->add_file("/watched.txt", "watched");

  // mkdtemp rewrites the trailing X characters in place, so the array then names the created
  // directory.
  char pattern[] = "/tmp/vorn-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string mnt = dir + "/mnt";
  std::filesystem::create_directories(mnt);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VORN_FUSE_ENDPOINTS", emu->endpoints().c_str(), 1);
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
    // This line runs only in the child; _exit(127) is reached only when execl fails, and skips the
    // exit handlers the child inherited.
    const std::string account = std::to_string(emu->account_id());
    ::execl(VORN_FUSE_BINARY, VORN_FUSE_BINARY, "--token", "bench", "--workspace-id", account.c_str(),
            "--mountpoint", mnt.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  int result = 1;
  struct stat st {};
  // Each step gates the next: mounted, one subscription seen, then the file looked up through the
  // mount before any change is announced.
  if (!wait_for([&] { return is_mounted(mnt); }, std::chrono::seconds(30)) ||
      !emu->wait_for_subscribes(1, std::chrono::seconds(30)) || ::stat((mnt + "/watched.txt").c_str(), &st) != 0) {
    std::fprintf(stderr, "the program did not mount and subscribe\n");
  } else if (!announce(*emu, node_id, kWarmUpChanges)) {
    std::fprintf(stderr, "the program did not refresh the warm-up changes\n");
  } else {
    const auto start = resident_kib(pid);
    std::printf("resident memory over %llu remote changes of one cached file (after %llu to warm up)\n",
                static_cast<unsigned long long>(changes), static_cast<unsigned long long>(kWarmUpChanges));
    std::printf("  %6llu changes  %8.1f MiB\n", 0ull, mib(start.value_or(0)));
    bool refreshed = true;
    std::uint64_t done = 0;
    while (done < changes && refreshed) {
      const std::uint64_t step = std::min(kReportEvery, changes - done);
      refreshed = announce(*emu, node_id, step);
      done += step;
      std::printf("  %6llu changes  %8.1f MiB\n", static_cast<unsigned long long>(done),
                  mib(resident_kib(pid).value_or(0)));
    }
    const auto end = resident_kib(pid);
    // A missed refresh or an RSS figure unreadable at either end leaves the exit status at 1.
    if (!refreshed || !start || !end) {
      std::fprintf(stderr, "the program stopped refreshing the changes\n");
    } else {
      const double growth = mib(*end) - mib(*start);
      // The per-change figure spreads the growth over the measured changes only: 2 MiB over 30,000
      // changes prints about 70 bytes.
      std::printf("growth %+.1f MiB (%.0f bytes per change), bound %.1f MiB: %s\n", growth,
                  growth * 1024 * 1024 / static_cast<double>(changes), kBoundMiB,
                  growth <= kBoundMiB ? "flat" : "GROWING");
      result = growth <= kBoundMiB ? 0 : 1;
    }
  }

  ::umount2(mnt.c_str(), MNT_DETACH);
  int status = 0;
  // After the lazy unmount the child gets two seconds to exit by itself; WNOHANG returns 0 while
  // it still runs, and only then is it killed and reaped.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  // Runs after the unmount, so the mount point inside the directory is removed as an ordinary
  // empty directory.
  std::filesystem::remove_all(dir);
  return result;
}
