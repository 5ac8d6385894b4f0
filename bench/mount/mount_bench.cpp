// The user-visible speed of a real mount of the program over the service emulator, each row a
// ratio against a baseline measured in the same run (baseline time / our time; above 1 is
// faster than the baseline), with its goal beside it:
//   - open + read to the end of a cold file (one row per size), against curl GETs of the same
//     plan ranges, as many in flight as the program keeps, each into a file in the directory of
//     the backing files; curl into /dev/null shown beside;
//   - later reads of the same open handle (passthrough when the kernel grants it; best of three), against
//     reading a local copy that sits in the page cache;
//   - the same two through a handle opened read-write, whose every read reaches the program (one
//     row per size), with the program's peak resident memory over each such open and its growth
//     from the smallest size to the largest (it must stay flat in the file's size);
//   - the resident memory of a program with more FUSE workers once many read-write readers at
//     once have read their files and gone idle, against one reader alone: what the allocator
//     keeps must follow the requests in flight (none once idle), not the threads that served them;
//   - `ls -l` of 10,000 entries, warm (the kernel's entries past their 100 ms validity), against
//     `ls -l` of a local copy;
//   - `find` of 100,000 entries, cold, against the metadata service's own listing call;
//   - writing 256 MiB and closing until the store holds it, against curl: start, the plan's
//     parts one after another over one connection, end.
// Needs root, /dev/fuse and curl. Exit status 1 when a goal is missed or a step fails.
//   mount_bench [--sizes-mib 256,1024] [--only reads|rw|listing|find|upload]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "curl_baselines.hpp"
#include "emulator/emulator.hpp"
#include "emulator/generated_body.hpp"
#include "interval/temp_file.hpp"
#include "fuse_session/memory_fs.hpp"
#include "fuse_session/mount_fixture.hpp"
#include "mounted_program.hpp"
#include "transfer/transfer_plan.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kUploadSize = 256 * kMiB;
constexpr int kListingEntries = 10'000;
constexpr int kFindEntries = 100'000;
// Cold listings cannot be repeated on one directory, so each try lists a directory of its own.
constexpr int kTries = 3;
// Longer than the 100 ms the kernel keeps the program's entries and attributes.
constexpr auto kPastValidity = std::chrono::milliseconds(150);
// MiB that the program's peak resident memory over a read-write read may gain from the smallest
// file to the largest: the buffers of the requests and transfers in flight do not grow with the
// file, so a larger file must not raise the peak by more than noise.
constexpr double kPeakGrowthGoalMiB = 16;
// The concurrent readers' mount: more FUSE workers than the default, and more readers than
// workers, so that every worker and runtime thread serves reads.
constexpr int kManyReadersWorkers = 8;
constexpr int kManyReaders = kManyReadersWorkers + 4;
constexpr std::uint64_t kManyReadersFileMiB = 32;
// MiB that the program's resident memory once idle may gain from one reader to all of them:
// the same noise allowance as the peak's growth in file size.
constexpr double kIdleGrowthGoalMiB = 16;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads `fd` from its current offset to the end in 1 MiB reads; the bytes read, or nothing.
std::optional<std::uint64_t> read_to_end(int fd) {
  std::vector<char> buffer(kMiB);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

std::optional<double> timed_read(const std::string& path, std::uint64_t size) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto got = read_to_end(fd);
  ::close(fd);
  if (got != size) return std::nullopt;
  return seconds_since(start);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, kMiB));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_generated(const std::string& path, std::uint64_t seed, std::uint64_t offset, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size; done += 4 * kMiB) {
    const std::string bytes = emulator::generated_bytes(seed, offset + done, std::min(4 * kMiB, size - done));
    ok = write_all(fd, bytes.data(), bytes.size());
  }
  ::close(fd);
  return ok;
}

std::optional<double> best(const std::vector<std::optional<double>>& tries) {
  std::optional<double> out;
  for (const auto& t : tries) {
    if (!t) return std::nullopt;
    if (!out || *t < *out) out = t;
  }
  return out;
}

std::string mib_per_s(std::uint64_t bytes, std::optional<double> seconds) {
  if (!seconds) return "failed";
  return bench::format("%.0f MiB/s", static_cast<double>(bytes) / kMiB / *seconds);
}

bench::Row throughput_row(std::string measure, std::uint64_t bytes, std::optional<double> ours, std::string baseline,
                          std::optional<double> base, double goal, bench::GoalKind kind = bench::GoalKind::at_least) {
  bench::Row row = bench::time_ratio(std::move(measure), ours, std::move(baseline), base, goal, kind);
  row.ours_text = mib_per_s(bytes, ours);
  row.baseline_text = mib_per_s(bytes, base);
  return row;
}

struct Bench {
  emulator::Emulator& emu;
  const bench::MountedProgram& mount;
  const std::string& scratch;  // local files of the baselines
  bool all_met = true;

  void report(const bench::Row& row) { all_met = bench::report(row) && all_met; }

  void reads(std::uint64_t mib, std::uint64_t node_id, std::uint64_t seed) {
    const std::uint64_t size = mib * kMiB;
    const std::string name = std::to_string(mib) + " MiB";
    const std::string path = mount.path("reads/" + std::to_string(mib) + ".bin");

    std::optional<double> cold;
    std::optional<double> second;
    {
      bench::PerfRecording perf(mount.pid(), "cold-read-" + std::to_string(mib));
      const auto start = Clock::now();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (read_to_end(fd) == size) cold = seconds_since(start);
        if (cold) second = best_later_pass(fd, size);
        ::close(fd);
      }
    }
    const auto url = bench::signed_url(emu, node_id);
    const auto into_files = url ? bench::curl_plan_ranges(*url, size, interval::temp_dir()) : std::nullopt;
    const auto into_null = url ? bench::curl_plan_ranges(*url, size, "") : std::nullopt;
    report(throughput_row("open + read to the end, " + name + ", cold", size, cold, "curl ranges into files", into_files,
                          0.9));
    report(throughput_row("  the same against curl into /dev/null", size, cold, "curl ranges into /dev/null", into_null,
                          0, bench::GoalKind::none));

    report(throughput_row("second read of the same open handle, " + name, size, second, "read of a cached local copy",
                          native_cached_read(mib, seed), 0.95));
  }

  // The best of three reads of an open handle from its start, after its first pass: the baseline
  // is the best of three too, and one pass of a cached file is short enough to swing with the
  // machine's load. Nothing when a pass comes up short.
  static std::optional<double> best_later_pass(int fd, std::uint64_t size) {
    std::optional<double> best;
    for (int i = 0; i < kTries; ++i) {
      const auto start = Clock::now();
      if (::lseek(fd, 0, SEEK_SET) != 0 || read_to_end(fd) != size) return std::nullopt;
      const double t = seconds_since(start);
      if (!best || t < *best) best = t;
    }
    return best;
  }

  // The best of three reads of a local copy of the generated bytes, from the page cache.
  std::optional<double> native_cached_read(std::uint64_t mib, std::uint64_t seed) {
    const std::uint64_t size = mib * kMiB;
    const std::string local = scratch + "/local-" + std::to_string(mib) + ".bin";
    std::optional<double> native;
    if (write_generated(local, seed, 0, size) && timed_read(local, size)) {
      for (int i = 0; i < kTries; ++i) {
        const auto t = timed_read(local, size);
        if (!t) {
          native.reset();
          break;
        }
        if (!native || *t < *native) native = t;
      }
    }
    std::filesystem::remove(local);
    return native;
  }

  // A handle opened read-write: no passthrough, so the kernel sends every read to the program,
  // and the program answers it from the backing file once the bytes are local. Returns the
  // program's peak resident memory over the open, or nothing.
  std::optional<std::uint64_t> read_write_reads(std::uint64_t mib, std::uint64_t node_id, std::uint64_t seed) {
    const std::uint64_t size = mib * kMiB;
    const std::string name = std::to_string(mib) + " MiB";
    const std::string path = mount.path("rw/" + std::to_string(mib) + ".bin");

    std::optional<double> cold;
    std::optional<double> second;
    const bool peak_reset = bench::reset_peak_resident(mount.pid());
    {
      std::optional<bench::PerfRecording> perf;
      perf.emplace(mount.pid(), "rw-cold-read-" + std::to_string(mib));
      const auto start = Clock::now();
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        if (read_to_end(fd) == size) cold = seconds_since(start);
        // The later passes apart, as they take no network traffic.
        perf.reset();
        perf.emplace(mount.pid(), "rw-second-read-" + std::to_string(mib));
        if (cold) second = best_later_pass(fd, size);
        ::close(fd);
      }
    }
    std::optional<std::uint64_t> peak = bench::peak_resident_bytes(mount.pid());
    if (!peak_reset || !cold) peak.reset();
    const auto url = bench::signed_url(emu, node_id);
    const auto into_files = url ? bench::curl_plan_ranges(*url, size, interval::temp_dir()) : std::nullopt;
    report(throughput_row("read-write handle: open + read to the end, " + name + ", cold", size, cold,
                          "curl ranges into files", into_files, 0.5));
    report(throughput_row("read-write handle: second read of the same open handle, " + name, size, second,
                          "read of a cached local copy", native_cached_read(mib, seed), 0.25));
    bench::Row row;
    row.measure = "read-write handle: peak resident memory over the open, " + name;
    row.baseline = "-";
    row.goal_kind = bench::GoalKind::none;
    if (peak) row.value = static_cast<double>(*peak) / kMiB;
    row.ours_text = peak ? bench::format("%.1f MiB", static_cast<double>(*peak) / kMiB) : "failed";
    report(row);
    return peak;
  }

  // The peak of the largest read-write read against the smallest's: flat in the file's size.
  void peak_growth(std::uint64_t small_mib, std::optional<std::uint64_t> small, std::uint64_t large_mib,
                   std::optional<std::uint64_t> large) {
    bench::Row row;
    row.measure = "read-write handle: peak resident memory growth, " + std::to_string(small_mib) + " -> " +
                  std::to_string(large_mib) + " MiB";
    row.baseline = "peak at " + std::to_string(small_mib) + " MiB";
    row.goal_kind = bench::GoalKind::at_most;
    row.goal = kPeakGrowthGoalMiB;
    if (small && large) {
      const double growth = (static_cast<double>(*large) - static_cast<double>(*small)) / kMiB;
      row.value = growth < 0 ? 0 : growth;
      row.ours_text = bench::format("%.1f MiB", static_cast<double>(*large) / kMiB);
      row.baseline_text = bench::format("%.1f MiB", static_cast<double>(*small) / kMiB);
    } else {
      row.ours_text = "failed";
      row.baseline_text = "failed";
    }
    report(row);
  }

  // Reads through a handle of its own opened read-write: the cold pass (served by runtime tasks
  // once downloaded) and a second pass of local bytes (served by the FUSE workers).
  static bool read_twice(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_to_end(fd) == size && ::lseek(fd, 0, SEEK_SET) == 0 && read_to_end(fd) == size;
    return ::close(fd) == 0 && ok;
  }

  // The program's resident memory once it has settled after the readers went: sampled until
  // three samples in a row agree (releases finish shortly after the last close).
  static std::optional<std::uint64_t> settled_resident(pid_t pid) {
    std::optional<std::uint64_t> last;
    int same = 0;
    for (int i = 0; i < 50 && same < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto now = bench::resident_bytes(pid);
      if (!now) return std::nullopt;
      same = last == now ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  struct ReadersMemory {
    std::optional<std::uint64_t> idle;
    std::optional<std::uint64_t> peak;
  };

  // `files` read at once by one reader each on `many`; its resident memory once they are idle
  // and its peak while they read.
  static ReadersMemory readers_memory(const bench::MountedProgram& many, const std::vector<std::string>& files) {
    const std::uint64_t size = kManyReadersFileMiB * kMiB;
    const bool peak_reset = bench::reset_peak_resident(many.pid());
    std::vector<char> ok(files.size(), 0);
    {
      std::latch start(static_cast<std::ptrdiff_t>(files.size()));
      std::vector<std::thread> readers;
      for (std::size_t i = 0; i < files.size(); ++i) {
        readers.emplace_back([&, i] {
          start.arrive_and_wait();
          ok[i] = read_twice(many.path(files[i]), size);
        });
      }
      for (auto& reader : readers) reader.join();
    }
    ReadersMemory out;
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return out;
    out.idle = settled_resident(many.pid());
    if (peak_reset) out.peak = bench::peak_resident_bytes(many.pid());
    return out;
  }

  // A program of its own with more FUSE workers: one reader alone, then kManyReaders at once, each
  // reading a file of its own; the resident memory once they are all idle against the one
  // reader's, and the peaks beside it.
  void many_readers_memory() {
    bench::MountedProgram many(emu, scratch + "/mnt-many", {"--fuse-threads", std::to_string(kManyReadersWorkers)});
    ReadersMemory one;
    ReadersMemory all;
    if (many.ok()) {
      one = readers_memory(many, {"many/solo.bin"});
      std::vector<std::string> files;
      for (int i = 0; i < kManyReaders; ++i) files.push_back("many/" + std::to_string(i) + ".bin");
      all = readers_memory(many, files);
    }
    const std::string readers = std::to_string(kManyReaders) + " read-write readers at once";
    const std::string workers = std::to_string(kManyReadersWorkers) + " FUSE workers";
    auto mib = [](std::optional<std::uint64_t> bytes) {
      return bytes ? bench::format("%.1f MiB", static_cast<double>(*bytes) / kMiB) : std::string("failed");
    };
    bench::Row idle;
    idle.measure = readers + " (" + workers + "): resident memory once idle";
    idle.baseline = "one reader alone, once idle";
    idle.goal_kind = bench::GoalKind::at_most;
    idle.goal = kIdleGrowthGoalMiB;
    if (one.idle && all.idle) {
      const double growth = (static_cast<double>(*all.idle) - static_cast<double>(*one.idle)) / kMiB;
      idle.value = growth < 0 ? 0 : growth;
    }
    idle.ours_text = mib(all.idle);
    idle.baseline_text = mib(one.idle);
    report(idle);
    bench::Row peak;
    peak.measure = "  the peak while they read";
    peak.baseline = "one reader alone, its peak";
    peak.goal_kind = bench::GoalKind::none;
    if (one.peak && all.peak) peak.value = static_cast<double>(*all.peak) / static_cast<double>(*one.peak);
    peak.ours_text = mib(all.peak);
    peak.baseline_text = mib(one.peak);
    report(peak);
  }

  void warm_listing() {
    const std::string local = scratch + "/listing";
    std::filesystem::create_directories(local);
    for (int i = 0; i < kListingEntries; ++i) {
      const int fd = ::open((local + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, "x", 1);
        ::close(fd);
      }
    }
    const std::string ours_command = "ls -l " + mount.path("listing") + " > /dev/null";
    const std::string native_command = "ls -l " + local + " > /dev/null";
    bench::timed(ours_command);  // cold: lists the directory through the metadata service
    bench::timed(native_command);
    std::vector<std::optional<double>> ours;
    std::vector<std::optional<double>> native;
    {
      bench::PerfRecording perf(mount.pid(), "warm-ls-l");
      for (int i = 0; i < kTries; ++i) {
        std::this_thread::sleep_for(kPastValidity);
        ours.push_back(bench::timed(ours_command));
      }
    }
    for (int i = 0; i < kTries; ++i) native.push_back(bench::timed(native_command));
    std::filesystem::remove_all(local);
    report(bench::time_ratio("ls -l of 10,000 entries, warm", best(ours), "ls -l of a local copy", best(native), 0.33));

    // The floor under any FUSE filesystem here: the same listing from a minimal in-memory
    // filesystem that answers every request on the worker that read it, its entries expiring at
    // once (one LOOKUP per entry, as ours past their validity).
    auto floor_fs = std::make_shared<fuse_session::testing::MemoryFs>();
    for (int i = 0; i < kListingEntries; ++i) floor_fs->add_file("f" + std::to_string(i), "x");
    fuse_session::testing::Mounted floor_mount(floor_fs);
    std::vector<std::optional<double>> floor;
    if (floor_mount.ok()) {
      const std::string floor_command = "ls -l " + floor_mount.mountpoint() + " > /dev/null";
      for (int i = 0; i < kTries; ++i) floor.push_back(bench::timed(floor_command));
    }
    report(bench::time_ratio("  the same against the floor", best(ours), "ls -l of a minimal FUSE filesystem",
                             best(floor), 0, bench::GoalKind::none));
  }

  void cold_find() {
    std::vector<std::optional<double>> ours;
    std::vector<std::optional<double>> listing;
    for (int i = 0; i < kTries; ++i) {
      const std::string dir = "find" + std::to_string(i);
      {
        bench::PerfRecording perf(mount.pid(), "cold-find-" + std::to_string(i));
        ours.push_back(bench::timed("find " + mount.path(dir) + " > /dev/null"));
      }
      listing.push_back(bench::curl_listing(emu, "/" + dir));
    }
    report(bench::time_ratio("find of 100,000 entries, cold", best(ours), "the listing call (curl)", best(listing),
                             0.9));
  }

  void upload() {
    const std::string data = emulator::generated_bytes(5, 0, kUploadSize);
    const transfer::UploadPlan plan = transfer::plan_upload(kUploadSize);
    std::vector<std::string> parts;
    for (std::uint64_t i = 0; i < plan.part_count; ++i) {
      const auto part = plan.part(i);
      parts.push_back(scratch + "/part-" + std::to_string(i));
      write_generated(parts.back(), 5, part.offset, part.length);
    }

    std::optional<double> ours;
    {
      bench::PerfRecording perf(mount.pid(), "write-close");
      const auto start = Clock::now();
      const int fd = ::open(mount.path("uploads/ours.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const bool written = write_all(fd, data.data(), data.size());
        if (::close(fd) == 0 && written) ours = seconds_since(start);
      }
    }
    auto held = [this](const std::string& path) {
      const auto node = emu.find(path);
      return node && node->body.size() == kUploadSize;
    };
    if (!held("/uploads/ours.bin")) ours.reset();
    auto curl = bench::curl_upload(emu, "/uploads/curl.bin", parts);
    if (!held("/uploads/curl.bin")) curl.reset();
    for (const auto& part : parts) std::filesystem::remove(part);
    report(throughput_row("write 256 MiB and close, until the store holds it", kUploadSize, ours,
                          "curl upload, parts in turn", curl, 0.9));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes{256, 1024};
  std::string only;  // one group of rows, or all of them when empty
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--sizes-mib") sizes = bench::parse_sizes(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  if (!only.empty() && only != "reads" && only != "rw" && only != "listing" && only != "find" && only != "upload") {
    std::fprintf(stderr, "--only takes reads, rw, listing, find or upload\n");
    return 1;
  }
  auto runs = [&only](std::string_view group) { return only.empty() || only == group; };
  if (!runs("reads") && !runs("rw")) sizes.clear();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "mount_bench needs root\n");
    return 1;
  }
  emulator::Options options;
  options.threads = 4;
  auto emu = emulator::Emulator::start(options);
  if (!emu) return 1;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> rw_ids;
  for (std::uint64_t i = 0; i < sizes.size(); ++i) {
    ids.push_back(emu->add_generated_file("/reads/" + std::to_string(sizes[i]) + ".bin", sizes[i] * kMiB, 10 + i));
    rw_ids.push_back(emu->add_generated_file("/rw/" + std::to_string(sizes[i]) + ".bin", sizes[i] * kMiB, 20 + i));
  }
  if (runs("rw")) {
    emu->add_generated_file("/many/solo.bin", kManyReadersFileMiB * kMiB, 40);
    for (int i = 0; i < kManyReaders; ++i) {
      emu->add_generated_file("/many/" + std::to_string(i) + ".bin", kManyReadersFileMiB * kMiB, 41 + i);
    }
  }
  emu->add_dir("/uploads");
  emu->with_tree([](emulator::Tree& tree) {
    for (int i = 0; i < kListingEntries; ++i) tree.add_file("/listing/f" + std::to_string(i), "x");
    for (int d = 0; d < kTries; ++d) {
      for (int i = 0; i < kFindEntries; ++i) tree.add_file("/find" + std::to_string(d) + "/f" + std::to_string(i), "");
    }
  });

  bench::TempDir scratch;
  bench::MountedProgram mount(*emu, scratch.path() + "/mnt");
  if (!mount.ok()) {
    std::fprintf(stderr, "the mount did not appear: %s\n", mount.err().c_str());
    return 1;
  }
  std::printf("through a mount of the program over the emulator on loopback; ratio = baseline time / our time\n");
  Bench bench{*emu, mount, scratch.path()};
  if (runs("reads")) {
    for (std::uint64_t i = 0; i < sizes.size(); ++i) bench.reads(sizes[i], ids[i], 10 + i);
  }
  if (runs("rw")) {
    std::vector<std::optional<std::uint64_t>> peaks;
    for (std::uint64_t i = 0; i < sizes.size(); ++i) peaks.push_back(bench.read_write_reads(sizes[i], rw_ids[i], 20 + i));
    if (sizes.size() > 1) bench.peak_growth(sizes.front(), peaks.front(), sizes.back(), peaks.back());
    bench.many_readers_memory();
  }
  if (runs("listing")) bench.warm_listing();
  if (runs("find")) bench.cold_find();
  if (runs("upload")) bench.upload();
  return bench.all_met ? 0 : 1;
}
