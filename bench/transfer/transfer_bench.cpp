// Downloads and uploads through the transfer layer against the service emulator, each row a
// ratio against curl moving the same bytes from and to the same emulator in the same run
// (baseline time / our time; above 1 is faster than curl), with the peak resident memory of the
// process that did the transfer:
//   - a cold download into a session's backing file (as an open of a cold file makes it), one
//     row per size, against curl GETs of the same plan ranges, as many in flight as we keep,
//     each into a file in the directory of the backing files; curl into /dev/null beside it;
//   - an upload of a file (as a close of a written file makes it), against curl: start-upload,
//     the plan's parts one after another over one connection, end-upload.
// Each measurement is the best of --tries; ours and curl's alternate. With --beside-io a child
// process keeps writing a file in the same directory, with a flush to the disk every 64 MiB,
// the whole time (as other work on a shared machine would); without it the run is quiet.
//
// Memory must stay flat in the object's size: a download keeps the peak under 64 MiB; an
// upload under the parts in flight (10 x part size) plus 64 MiB. Exit status 1 when either is
// exceeded, a transfer fails, or a ratio misses its goal.
//
//   transfer_bench [--sizes-mib 256,1024] [--upload-mib 256] [--tries 3] [--beside-io]
//                  [--only download|upload]
//
// The emulator runs in a child process and every measured transfer in a child of its own, so
// each peak belongs to that transfer alone. Needs curl on PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_rows.hpp"
#include "curl_service.hpp"
#include "emulator/emulator.hpp"
#include "emulator/generated_body.hpp"
#include "fs/backing_file.hpp"
#include "interval/temp_file.hpp"
#include "rest/remote_services.hpp"
#include "tracing/spawn.hpp"
#include "transfer/allocator_tuning.hpp"
#include "transfer/transfer_plan.hpp"
#include "transfer/upload.hpp"

namespace {

using namespace vorn;
using vorn::bench::curl_plan_ranges;
using vorn::bench::timed;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBaseBudget = 64 * kMiB;
constexpr std::uint64_t kSeed = 1;
constexpr double kGoal = 0.9;

struct Measurement {
  bool ok = false;
  double seconds = 0;
  std::uint64_t peak_rss = 0;  // bytes
};

std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs `body` in a child process and hands back what it wrote.
template <class Body>
std::string in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    write_all(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out = read_all(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A runtime with one thread per processor, as the program runs, and the services pointing at
// the emulator, for one child.
struct ChildRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  rest::RemoteServices services;

  explicit ChildRuntime(const std::string& base)
      : services{base, base, base + "/graphql", "Zarnik-SDK-Token bench", http::HttpClient(io.get_executor()), 7} {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ChildRuntime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

std::string encode(const Measurement& m) {
  return std::to_string(m.ok) + " " + std::to_string(m.seconds) + " " + std::to_string(m.peak_rss);
}

Measurement decode(const std::string& text) {
  Measurement m;
  int ok = 0;
  unsigned long long rss = 0;
  if (std::sscanf(text.c_str(), "%d %lf %llu", &ok, &m.seconds, &rss) == 3) {
    m.ok = ok != 0;
    m.peak_rss = rss;
  }
  return m;
}

Measurement our_download(const std::string& base, std::uint64_t node_id, std::uint64_t size) {
  return decode(in_child([&] {
    ChildRuntime runtime(base);
    auto session = std::make_shared<fs::SessionLock>();
    {
      auto guard = session->try_write();
      (*guard)->path = "/bench/download.bin";
      (*guard)->node_id = node_id;
      (*guard)->attr.size = size;
    }
    const auto start = Clock::now();
    auto result = tracing::run_blocking(runtime.io.get_executor(), fs::ensure_backing_file(runtime.services, session));
    Measurement m{result.has_value(), std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_bytes()};
    return encode(m);
  }));
}

Measurement our_upload(const std::string& base, const std::string& source, std::uint64_t size) {
  return decode(in_child([&] {
    ChildRuntime runtime(base);
    OwnedFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    const auto start = Clock::now();
    auto result = tracing::run_blocking(runtime.io.get_executor(),
                                        transfer::upload_file(runtime.services, "zarnik://7.account/bench/upload.bin",
                                                              size, fd.get()));
    Measurement m{result.has_value(), std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_bytes()};
    return encode(m);
  }));
}

bool write_generated(const std::string& path, std::uint64_t seed, std::uint64_t offset, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr std::uint64_t kStep = 4 * kMiB;
  for (std::uint64_t done = 0; done < size; done += kStep) {
    const std::string bytes = emulator::generated_bytes(seed, offset + done, std::min(kStep, size - done));
    write_all(fd, bytes.data(), bytes.size());
  }
  return ::close(fd) == 0;
}

// Other I/O on the machine: a child rewriting a 1 GiB file in 1 MiB writes, flushed to the disk
// every 64 MiB, until it is stopped.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& dir) : path_(dir + "/vorn-bench-other-io-" + std::to_string(::getpid())) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    const std::string block = emulator::generated_bytes(99, 0, kMiB);
    for (std::uint64_t i = 0;; ++i) {
      const auto offset = static_cast<off_t>((i % 1024) * kMiB);
      if (::pwrite(fd, block.data(), block.size(), offset) < 0) ::_exit(1);
      if (i % 64 == 63) ::fdatasync(fd);
    }
  }
  ~OtherWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(path_.c_str());
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

 private:
  std::string path_;
  pid_t pid_ = -1;
};

double mib_per_s(std::uint64_t size, double seconds) { return static_cast<double>(size) / kMiB / seconds; }

std::optional<double> best(const std::vector<std::optional<double>>& tries) {
  std::optional<double> out;
  for (const auto& t : tries) {
    if (!t) return std::nullopt;  // a failed try fails the row
    if (!out || *t < *out) out = t;
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// One row: our best time against a baseline's best; false when we failed, a goal was missed or
// the memory budget was exceeded.
bool report(const std::string& what, std::uint64_t size, std::optional<double> ours, std::uint64_t peak_rss,
            const std::string& baseline, std::optional<double> base, double goal, std::uint64_t budget) {
  if (!ours || !base) {
    std::printf("%-34s FAILED (%s)\n", what.c_str(), ours ? baseline.c_str() : "ours");
    return false;
  }
  const double ratio = *base / *ours;
  const bool met = goal <= 0 || ratio >= goal;
  const bool within = budget == 0 || peak_rss < budget;
  std::printf("%-34s %7.1f MiB/s  %-27s %7.1f MiB/s  ratio %5.2f", what.c_str(), mib_per_s(size, *ours),
              baseline.c_str(), mib_per_s(size, *base), ratio);
  if (goal > 0) std::printf(" (goal %.2f %s)", goal, met ? "met" : "MISSED");
  if (budget > 0) {
    std::printf("  peak RSS %5.1f MiB (budget %5.1f) %s", static_cast<double>(peak_rss) / kMiB,
                static_cast<double>(budget) / kMiB, within ? "ok" : "OVER");
  }
  std::printf("  load %s\n", load_average().c_str());
  std::fflush(stdout);
  return met && within;
}

struct EmulatorChild {
  pid_t pid = -1;
  int control = -1;  // closing it stops the emulator
  std::string base;
  std::vector<std::uint64_t> ids;

  ~EmulatorChild() {
    if (control >= 0) ::close(control);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// The emulator in a child process, with one generated object per download size.
bool start_emulator(const std::vector<std::uint64_t>& sizes, EmulatorChild& child) {
  int ready[2];
  int control[2];
  if (::pipe(ready) != 0 || ::pipe(control) != 0) return false;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(ready[0]);
    ::close(control[1]);
    emulator::Options options;
    options.threads = 4;
    auto emu = emulator::Emulator::start(options);
    if (!emu) ::_exit(1);
    emu->add_dir("/bench");
    std::string answer = std::to_string(emu->port());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      answer += " " + std::to_string(emu->add_generated_file("/bench/download-" + std::to_string(i) + ".bin",
                                                             sizes[i], kSeed + i));
    }
    write_all(ready[1], answer.data(), answer.size());
    ::close(ready[1]);
    char byte;
    while (::read(control[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  child.control = control[1];
  std::istringstream answer(read_all(ready[0]));
  ::close(ready[0]);
  unsigned port = 0;
  if (!(answer >> port)) return false;
  for (std::uint64_t id; answer >> id;) child.ids.push_back(id);
  child.base = "http://127.0.0.1:" + std::to_string(port);
  return child.ids.size() == sizes.size();
}

}  // namespace

int main(int argc, char** argv) {
  vorn::transfer::tune_allocator_for_transfers();  // as the program does at start
  std::vector<std::uint64_t> sizes{256 * kMiB, 1024 * kMiB};
  std::uint64_t upload_size = 256 * kMiB;
  int tries = 3;
  bool beside_io = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--beside-io") {
      beside_io = true;
      continue;
    }
    if (arg == "--sizes-mib") {
      sizes.clear();
      for (auto mib : bench::parse_sizes(value)) sizes.push_back(mib * kMiB);
    } else if (arg == "--size-mib") {  // one size, as earlier runs asked
      sizes = {std::strtoull(value, nullptr, 10) * kMiB};
    } else if (arg == "--upload-mib") {
      upload_size = std::strtoull(value, nullptr, 10) * kMiB;
    } else if (arg == "--tries") {
      tries = std::max(1, std::atoi(value));
    } else if (arg == "--only") {
      only = value;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
    ++i;
  }

  EmulatorChild emu;
  if (!start_emulator(sizes, emu)) return 1;
  const std::string dir = interval::temp_dir();
  std::optional<OtherWriter> other_io;
  if (beside_io) other_io.emplace(dir);

  std::printf("transfers through the emulator on loopback, %s, best of %d; ratio = curl time / our time\n",
              beside_io ? "beside other I/O" : "quiet", tries);
  bool ok = true;
  if (only.empty() || only == "download") {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint64_t size = sizes[i];
      const auto url = bench::signed_url(emu.base, emu.ids[i]);
      std::vector<std::optional<double>> ours;
      std::vector<std::optional<double>> into_files;
      std::vector<std::optional<double>> into_null;
      std::uint64_t peak = 0;
      for (int t = 0; t < tries; ++t) {
        const Measurement m = our_download(emu.base, emu.ids[i], size);
        ours.push_back(m.ok ? std::optional<double>(m.seconds) : std::nullopt);
        peak = std::max(peak, m.peak_rss);
        into_files.push_back(url ? curl_plan_ranges(*url, size, dir) : std::nullopt);
        into_null.push_back(url ? curl_plan_ranges(*url, size, "") : std::nullopt);
      }
      const std::string what = "download " + std::to_string(size / kMiB) + " MiB";
      ok = report(what, size, best(ours), peak, "curl ranges into files", best(into_files), kGoal, kBaseBudget) && ok;
      report("", size, best(ours), 0, "curl ranges into /dev/null", best(into_null), 0, 0);
    }
  }

  if (only.empty() || only == "upload") {
    const std::string source = dir + "/vorn-bench-upload-" + std::to_string(::getpid());
    const transfer::UploadPlan plan = transfer::plan_upload(upload_size);
    std::vector<std::string> parts;
    bool written = write_generated(source, kSeed + 100, 0, upload_size);
    for (std::uint64_t p = 0; p < plan.part_count; ++p) {
      const auto part = plan.part(p);
      parts.push_back(dir + "/vorn-bench-part-" + std::to_string(::getpid()) + "-" + std::to_string(p));
      written = write_generated(parts.back(), kSeed + 100, part.offset, part.length) && written;
    }
    std::vector<std::optional<double>> ours;
    std::vector<std::optional<double>> curl;
    std::uint64_t peak = 0;
    for (int t = 0; written && t < tries; ++t) {
      const Measurement m = our_upload(emu.base, source, upload_size);
      ours.push_back(m.ok ? std::optional<double>(m.seconds) : std::nullopt);
      peak = std::max(peak, m.peak_rss);
      curl.push_back(bench::curl_upload(emu.base, "zarnik://7.account/bench/curl.bin", parts));
    }
    ok = report("upload " + std::to_string(upload_size / kMiB) + " MiB", upload_size, best(ours), peak,
                "curl upload, parts in turn", best(curl), kGoal,
                transfer::kMaxInFlight * plan.part_size + kBaseBudget) && ok;
    std::remove(source.c_str());
    for (const auto& part : parts) std::remove(part.c_str());
  }
  return ok ? 0 : 1;
}
