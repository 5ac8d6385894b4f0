// Sequential read of a 1 GiB file through the test filesystem, with direct I/O (every read
// reaches the filesystem) and with passthrough (the kernel reads the backing file itself), each
// printed as a throughput ratio against reading the same backing file natively in this run.
// Exit status 1 when direct I/O misses its goal (half the native throughput) or a read fails.
// Usage: fuse_session_read_bench [size in MiB, default 1024]   (needs root and /dev/fuse)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rows.hpp"
#include "fuse_session/mount_fixture.hpp"

using namespace vorn::fuse_session;
using namespace vorn::fuse_session::testing;

namespace {

constexpr size_t kChunk = 1 << 20;

bool write_file(const std::string& path, uint64_t size) {
  vorn::OwnedFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  // Writes whole kChunk blocks until `off` reaches `size`, so the file holds exactly `size` bytes
  // only when `size` is a multiple of 1 MiB, which `main` always passes; it returns false when the
  // open fails or any write comes up short.
  if (!fd.valid()) return false;
  std::vector<char> buf(kChunk);
  for (uint64_t off = 0; off < size; off += kChunk) {
    // Each block is filled with its own index as the byte value, which memset cuts to one byte, so
    // block 256 repeats block 0's pattern.
    std::memset(buf.data(), static_cast<int>(off / kChunk), kChunk);
    if (::write(fd.get(), buf.data(), kChunk) != static_cast<ssize_t>(kChunk)) return false;
  }
  return true;
}

// Seconds to read `path` from start to end; negative when the read fails or comes up short.
double timed_read(const std::string& path, uint64_t size) {
  vorn::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  // The clock starts after the open, so only the reads are timed.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // A file that ends early or runs past `size` counts as a failure, not as a fast read.
  return total == size ? took.count() : -1;
}

// Takes the shortest of `runs` passes, and one failed pass fails the whole measure; with `runs` at
// 0 it returns -1.
double best_of(int runs, const std::string& path, uint64_t size) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    const double t = timed_read(path, size);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// Each mode gets a fresh filesystem and mount serving one backed file, "big", so its read count
// covers only that mode's three passes; a failed mount returns -1 and leaves `*reads_reaching_fs`
// as it was.
double through_mount(PassthroughMode mode, const std::string& backing, uint64_t size,
                     unsigned* reads_reaching_fs) {
  MemoryFsOptions options;
  options.passthrough = mode;
  auto fs = std::make_shared<MemoryFs>(options);
  fs->add_backed_file("big", backing);
  SessionOptions session;
  session.workers = 2;
  Mounted m(fs, session);
  if (!m.ok()) {
    std::fprintf(stderr, "mount failed: %s\n", m.mount_error().c_str());
    return -1;
  }
  const double t = best_of(3, m.path("big"), size);
  *reads_reaching_fs = fs->read_calls();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = vorn::testing::mount_unavailable()) {
    std::printf("fuse_session_read_bench skipped: %s\n", why->c_str());
    return 0;
  }
  // A non-numeric argument parses as 0 MiB.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  vorn::testing::TempDir dir;
  const std::string backing = dir.path() + "/backing.bin";
  if (!write_file(backing, size)) {
    std::fprintf(stderr, "cannot write %s\n", backing.c_str());
    return 1;
  }

  const double native = best_of(3, backing, size);
  unsigned direct_reads = 0;
  unsigned passthrough_reads = 0;
  const double direct = through_mount(PassthroughMode::off, backing, size, &direct_reads);
  const double passthrough = through_mount(PassthroughMode::on, backing, size, &passthrough_reads);
  // A negative time from any of the three measures fails the run before any ratio is printed.
  if (native <= 0 || direct <= 0 || passthrough <= 0) {
    std::fprintf(stderr, "a read failed\n");
    return 1;
  }
  // Ratios are native seconds over mounted seconds, so a mounted read taking 1.0 s against a
  // native 0.5 s prints 0.50.
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("sequential read of %llu MiB, best of 3, 1 MiB reads\n",
              static_cast<unsigned long long>(mib));
  std::printf("native        %8.0f MiB/s\n", mb / native);
  std::printf("direct I/O    %8.0f MiB/s  ratio %.2f of native  (%u reads reached the filesystem)\n",
              mb / direct, native / direct, direct_reads);
  std::printf("passthrough   %8.0f MiB/s  ratio %.2f of native  (%u reads reached the filesystem)\n",
              mb / passthrough, native / passthrough, passthrough_reads);
  // Each row compares against the native time with the given goal; the lambda returns the result
  // of `report`, which decides whether that goal was met.
  auto row = [&](const char* measure, double seconds, double goal, vorn::bench::GoalKind kind) {
    vorn::bench::Row r = vorn::bench::time_ratio(measure, seconds, "native read", native, goal, kind);
    r.ours_text = vorn::bench::format("%.0f MiB/s", mb / seconds);
    r.baseline_text = vorn::bench::format("%.0f MiB/s", mb / native);
    return vorn::bench::report(r);
  };
  const std::string size_text = " (test filesystem, " + std::to_string(mib) + " MiB)";
  const bool direct_met =
      row(("reads through a direct-I/O handle" + size_text).c_str(), direct, 0.5, vorn::bench::GoalKind::at_least);
  // The passthrough row has no goal, so only the direct-I/O row decides the exit status.
  row(("reads through a passthrough handle" + size_text).c_str(), passthrough, 0, vorn::bench::GoalKind::none);
  return direct_met ? 0 : 1;
}
